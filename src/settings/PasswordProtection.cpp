/*
 * Encrypts a password with libsodium's secret box under a random key kept in a file of its own,
 * and decrypts it again. ProtectPassword prepares the folder, reads the key or creates it, and
 * returns the marker followed by base64 of nonce, tag and ciphertext. OpenPassword undoes this
 * with the same key file but never creates one, since a new key could not open an old line. Saving
 * reports trouble by throwing Error, while opening turns it into an OpenedPassword marked
 * Unreadable.
 */
#include "settings/PasswordProtection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <sodium.h>

#include "base/AtomicOutput.h"
#include "base/Error.h"
#include "base/PosixIo.h"
#include "base/ScopeExit.h"
#include "base/SystemError.h"
#include "base/UniqueFd.h"

namespace pelta::settings {

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

constexpr const char* kProgramFolderName = "xisopelta";
constexpr const char* kKeyFileName = "password.key";

// Wipes the key when the scope ends, whichever way it ends.
auto WipedAtExit(Key& key) {
    // The key is captured by reference, so the guard must be declared after the key it wipes:
    // locals are destroyed in reverse order.
    return base::ScopeExit([&key] { sodium_memzero(key.data(), key.size()); });
}

void InitSodium() {
    // The static makes sodium_init run once per process; a failure is remembered too, so every
    // later call throws as well.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw Error("Cannot start the password protection (libsodium failed to initialise)");
}

// Makes the folder and any missing parents; new folders get mode 0700.
void MakePrivateFolder(const std::filesystem::path& folder) {
    if (const int err = base::MakeFolders(folder, S_IRWXU))
        throw base::SystemError("create the folder", folder, err);
    // An existing folder may have a wider mode than a new one, so it is looked at again: 0755
    // owned by this user becomes 0700, while another owner's folder keeps its mode.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) throw base::SystemError("open the folder", folder, errno);
    // The folder is this program's own: others have no business looking into it.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && st.st_uid == ::geteuid() &&
        ::chmod(folder.c_str(), S_IRWXU) != 0)
        throw base::SystemError("make private the folder", folder, errno);
}

// Reads the key; false when there is no key file.
bool ReadKey(const std::filesystem::path& file, Key& key) {
    const int fd = base::OpenFile(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Saved at once, because the calls below may change errno.
        const int err = errno;
        if (err == ENOENT) return false;
        std::error_code ec;
        // ELOOP can also come from a loop of links among the parent folders, so the link message
        // is given only when the file itself is one.
        if (err == ELOOP && std::filesystem::is_symlink(file, ec)) {
            throw Error("The password key " + file.string() +
                        " is a symbolic link, which is never followed: remove it and save the "
                        "password again");
        }
        throw base::SystemError("open the password key", file, err);
    }
    base::UniqueFd in(fd);
    struct stat st {};
    // Asking the open descriptor rather than the path ties the checks to the very file the key is
    // read from.
    if (::fstat(in.Get(), &st) != 0) throw base::SystemError("read the password key", file, errno);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.size()))
        throw Error("The password key " + file.string() + " is damaged");
    // A key others can read may already have been copied: using it quietly, or quietly making it
    // private, would hide that the saved password is no longer a secret.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The mask leaves at most four octal digits, so text such as "0644" and its NUL fit.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw Error("The password key " + file.string() + " is open to other users (mode " + mode +
                    "), so it is not used: make it private with \"chmod 600 " + file.string() +
                    "\", or remove it and save the password again");
    }
    const ssize_t got = base::ReadFull(in.Get(), key.data(), key.size());
    if (got < 0) throw base::SystemError("read the password key", file, errno);
    // The size was right a moment ago, but the file can shrink before the read; a partly filled
    // key must not be used.
    if (static_cast<std::size_t>(got) != key.size())
        throw Error("The password key " + file.string() + " is damaged");
    return true;
}

// Writes a fresh key and names it only once it is whole, never over a key that is there: a key
// file is either whole or absent, and when two runs race, both end up with the one that got
// there first.
void CreateKey(const std::filesystem::path& file, Key& key) {
    // The new key stays in its own buffer until the file is committed, so the caller's key never
    // holds one that was not stored.
    Key fresh;
    const auto wipeFresh = WipedAtExit(fresh);
    randombytes_buf(fresh.data(), fresh.size());
    try {
        // Replace is not requested here, unlike for the settings: overwriting a key would make
        // every password saved under it unreadable.
        base::AtomicOutput out(file, {.Mode = S_IRUSR | S_IWUSR, .Durable = true});
        out.Write(fresh.data(), fresh.size());
        out.Commit();
        key = fresh;
        return;
    } catch (const base::SystemError& e) {
        // EEXIST means another run named its key first; that key is then read below. Any other
        // failure goes to the caller.
        if (e.ErrorNumber() != EEXIST) throw;
    }
    if (!ReadKey(file, key))
        throw Error("The password key " + file.string() + " vanished while it was made");
}

}  // namespace

std::filesystem::path DefaultKeyFolder() {
    // An empty or relative value fails the slash test and is treated like an unset one.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / kProgramFolderName;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        // Without a usable HOME, the account entry of the effective user supplies the home folder.
        const passwd* user = ::getpwuid(::geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        throw Error(
            "Cannot find the configuration folder for the password key (neither XDG_CONFIG_HOME "
            "nor HOME is set)");
    return std::filesystem::path(home) / ".config" / kProgramFolderName;
}

std::filesystem::path KeyFilePath(const std::filesystem::path& keyFolder) {
    return keyFolder / kKeyFileName;
}

bool IsProtectedLine(std::string_view line) {
    return line.starts_with(kProtectedMarker);
}

std::string ProtectPassword(std::string_view password, const std::filesystem::path& keyFolder) {
    // Returning here means that saving an empty password creates neither folder nor key.
    if (password.empty()) return {};
    InitSodium();
    MakePrivateFolder(keyFolder);
    const std::filesystem::path file = KeyFilePath(keyFolder);
    Key key;
    const auto wipe = WipedAtExit(key);
    // False means only that the file is absent. A damaged or exposed key makes ReadKey throw, so
    // it is not silently replaced.
    if (!ReadKey(file, key)) CreateKey(file, key);

    std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    password.size());
    // The nonce must be new for each encryption under the same key. It is not secret and goes in
    // front of the box, where OpenPassword finds it.
    randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          blob.data(), key.data());

    // The length macro counts the NUL: an 8-byte password gives a blob of 24 + 16 + 8 = 48 bytes,
    // thus 64 characters and a size of 65, cut to 64 below.
    std::string encoded(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), blob.data(), blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating NUL
    return std::string(kProtectedMarker) + encoded;
}

OpenedPassword OpenPassword(std::string_view line, const std::filesystem::path& keyFolder) {
    if (!IsProtectedLine(line)) return {std::string(line), false, {}};
    const OpenedPassword unreadable{{}, true, {}};
    try {
        InitSodium();
        const std::string_view encoded = line.substr(kProtectedMarker.size());
        // An upper bound for the decoded size: 64 characters reserve 51 bytes, of which 48 are
        // used. The extra 3 cover an incomplete last group.
        std::vector<unsigned char> blob(encoded.size() / 4 * 3 + 3);
        std::size_t size = 0;
        const char* end = nullptr;
        // Given an end pointer, the decoder succeeds even if it stops early, so the end is
        // compared to reject trailing characters. The minimum of 40 bytes keeps the subtractions
        // below from wrapping around.
        if (sodium_base642bin(blob.data(), blob.size(), encoded.data(), encoded.size(), nullptr,
                              &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != encoded.data() + encoded.size() ||
            size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return unreadable;

        Key key;
        const auto wipe = WipedAtExit(key);
        if (!ReadKey(KeyFilePath(keyFolder), key)) return unreadable;

        const std::size_t cipherSize = size - crypto_secretbox_NONCEBYTES;
        std::vector<unsigned char> plain(cipherSize - crypto_secretbox_MACBYTES);
        // The tag is verified first, so a wrong key or a single changed byte fails here instead of
        // yielding a garbled password.
        if (crypto_secretbox_open_easy(plain.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                       cipherSize, blob.data(), key.data()) != 0)
            return unreadable;
        OpenedPassword opened{std::string(plain.begin(), plain.end()), false, {}};
        sodium_memzero(plain.data(), plain.size());
        return opened;
    } catch (const Error& e) {
        // Errors thrown by InitSodium or ReadKey end up here, and their text becomes the Reason;
        // the plain unreadable results above leave it empty.
        return {{}, true, e.what()};
    }
}

}  // namespace pelta::settings
