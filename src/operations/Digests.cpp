/*
 * Computes CRC32 through zlib and MD5 and SHA-1 through libcrypto behind one running interface,
 * and converts digests to and from hex text. The kind given at construction picks the back end,
 * and Update and Finish branch on it again: a CRC32 lives in m_crc with no context, the other two
 * in the libcrypto context. Bytes go to Update in order, then Finish is called once. A failing
 * libcrypto step ends in ThrowCrypto.
 */
#include "operations/Digests.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>

#include <fmt/core.h>

#include "base/Error.h"

namespace pelta::operations {

namespace {

[[noreturn]] void ThrowCrypto(DigestKind kind, const char* step) {
    const unsigned long code = ::ERR_get_error();
    // With a null buffer the text lands in a static buffer of libcrypto's, so it is copied into
    // the string at once.
    std::string reason = code != 0 ? ::ERR_error_string(code, nullptr) : "no reason given";
    throw Error(fmt::format("Cannot {} {} in libcrypto: {}", step, DigestName(kind), reason));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view DigestName(DigestKind kind) {
    switch (kind) {
        case DigestKind::Crc32:
            return "CRC32";
        case DigestKind::Md5:
            return "MD5";
        case DigestKind::Sha1:
            break;
    }
    return "SHA-1";
}

std::string Hex(std::span<const unsigned char> bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::string Crc32Hex(uint32_t crc) {
    return fmt::format("{:08x}", crc);
}

// On a bad digit, out keeps the bytes parsed before it. "3f" gives 3 << 4 | 15 = 63.
bool ParseHex(std::string_view text, std::span<unsigned char> out) {
    if (text.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

uint32_t CombineCrc32(uint32_t first, uint32_t second, int64_t secondLength) {
    // A narrower z_off_t would cut the length of a run of 2 GiB or more in the cast below, giving
    // a wrong CRC32.
    static_assert(sizeof(z_off_t) >= sizeof(int64_t), "zlib's offsets must hold any file size");
    return static_cast<uint32_t>(
        ::crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

void RunningDigest::FreeContext::operator()(evp_md_ctx_st* context) const {
    ::EVP_MD_CTX_free(context);
}

RunningDigest::RunningDigest(DigestKind kind) : m_kind(kind) {
    if (kind == DigestKind::Crc32) {
        m_crc = static_cast<uint32_t>(::crc32_z(0, nullptr, 0));
        return;
    }
    m_context.reset(::EVP_MD_CTX_new());
    if (!m_context) ThrowCrypto(kind, "start");
    const EVP_MD* md = kind == DigestKind::Md5 ? ::EVP_md5() : ::EVP_sha1();
    if (::EVP_DigestInit_ex(m_context.get(), md, nullptr) != 1) ThrowCrypto(kind, "start");
}

RunningDigest::~RunningDigest() = default;
RunningDigest::RunningDigest(RunningDigest&&) noexcept = default;
RunningDigest& RunningDigest::operator=(RunningDigest&&) noexcept = default;

void RunningDigest::Update(std::span<const std::byte> bytes) {
    // An empty span may have a null pointer, for which crc32_z returns its start value: the CRC32
    // so far would be lost.
    if (bytes.empty()) return;
    if (m_kind == DigestKind::Crc32) {
        m_crc = static_cast<uint32_t>(
            ::crc32_z(m_crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
        return;
    }
    if (::EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1)
        ThrowCrypto(m_kind, "compute");
}

void RunningDigest::Finish(Digests& digests) {
    if (m_kind == DigestKind::Crc32) {
        digests.Crc32 = m_crc;
        return;
    }
    // libcrypto writes 16 bytes for MD5 and 20 for SHA-1, exactly the size of each array.
    unsigned char* out = m_kind == DigestKind::Md5 ? digests.Md5.data() : digests.Sha1.data();
    unsigned int length = 0;
    if (::EVP_DigestFinal_ex(m_context.get(), out, &length) != 1) ThrowCrypto(m_kind, "finish");
}

}  // namespace pelta::operations
