/*
 * Checks what is read from the volume descriptor, which files can be opened as images and how
 * Windows-1252 text converts to UTF-8 and back. The descriptor tests patch bytes in memory and
 * read them through MemorySource, so no file is involved. The FileSource tests need real files,
 * links and a FIFO in a temporary folder, since the outcome depends on the file system; they
 * compare whole error messages, so a change of wording there breaks them.
 */
#include "image/Volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/FileSource.h"
#include "image/MemorySource.h"
#include "pack/ImageWriter.h"
#include "support/ImageBytes.h"
#include "support/TempDir.h"

namespace pelta::image {
namespace {

// Zeros apart from the 20 identifier bytes at 65536, so the tail never matches. size must be at
// least 65556, and header must hold 20 characters; its terminating zero is not copied.
std::vector<std::byte> WithHeader(size_t size, const char* header) {
    std::vector<std::byte> bytes(size, std::byte{0});
    std::memcpy(bytes.data() + 65536, header, 20);
    return bytes;
}

TEST(CheckVolume, AppliesTheSizeHeaderAndTailRules) {
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        bool sizeOk, headerOk, tailOk;
    };
    auto damagedTail = pack::BuildImage(pack::TreeNode::Dir(""));
    // Changes the fourth byte of the closing identifier, which starts at 65536 + 2028 = 67564, and
    // nothing else.
    damagedTail[65536 + 2028 + 3] = std::byte{'x'};
    // The three results are independent. A size passes only above 67528 bytes, so 67529 is the
    // smallest that does; such an image ends before the tail at 67564, yet its header still
    // passes. The identifier is compared with case, so the lower-case one fails although its size
    // is fine.
    const std::array<Case, 6> cases = {{
        {"exactly 67528 bytes", std::vector<std::byte>(67528), false, false, false},
        {"67529 bytes, good header, tail cut off", WithHeader(67529, "MICROSOFT*XBOX*MEDIA"), true,
         true, false},
        {"lower-case header", WithHeader(70000, "microsoft*xbox*media"), true, false, false},
        {"damaged tail", damagedTail, true, true, false},
        {"written image", BuildImage(pack::TreeNode::Dir("")), true, true, true},
        {"empty file", {}, false, false, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.bytes);
        const VolumeInfo info = CheckVolume(source);
        EXPECT_EQ(info.Size, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(info.SizeOk, c.sizeOk);
        EXPECT_EQ(info.HeaderOk, c.headerOk);
        EXPECT_EQ(info.TailOk, c.tailOk);
    }
}

TEST(CheckVolume, TakesTheRootTableFromTheDescriptor) {
    auto bytes = pack::BuildImage(pack::TreeNode::Dir("", {pack::TreeNode::File("A", "a")}));
    // Four different bytes, so a wrong byte order would show. The sector lies far past the end of
    // this small image, and CheckVolume must still report it as stored: whether a table is there
    // is found out when it is read.
    testing::PutLe32(bytes, testing::kRootSectorAt, 0x12345678);
    MemorySource source(bytes);
    const VolumeInfo info = CheckVolume(source);
    EXPECT_EQ(info.RootSector, 0x12345678u);
    // The single short entry still takes a whole sector, as the table's size is rounded up.
    EXPECT_EQ(info.RootSize, 2048u);
    EXPECT_EQ(ReadRootLocation(source).Sector, 0x12345678);
}

TEST(FileSource, NamesTheFileAndTheReason) {
    testing::TempDir dir;
    try {
        FileSource::Open(dir / "missing.iso");
        FAIL() << "opened a missing file";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file " + (dir / "missing.iso").string() +
                                             ": No such file or directory");
    }
    // A directory must be refused too, although open(2) with O_RDONLY accepts one.
    EXPECT_THROW(FileSource::Open(dir.Path()), Error);
}

// Only a regular file or a block device is an image; anything else is refused at once, a FIFO
// without a writer included (it would block an ordinary open forever).
TEST(FileSource, OpensOnlyRegularFilesAndBlockDevices) {
    testing::TempDir dir;
    testing::WriteBytes(dir / "plain.iso", std::vector<std::byte>(100, std::byte{7}));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "plain.iso", dir / "link.iso");
    // The target is never created, so following the link fails with the same reason as a missing
    // file.
    std::filesystem::create_symlink(dir / "gone.iso", dir / "dangling.iso");
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* reason;  // empty: opens
    };
    const std::array<Case, 7> cases{{
        {"regular file", dir / "plain.iso", ""},
        {"symbolic link to a regular file", dir / "link.iso", ""},
        {"FIFO without a writer", dir / "fifo", "not a regular file"},
        {"directory", dir.Path(), "Is a directory"},
        {"character device", "/dev/null", "not a regular file"},
        {"another character device", "/dev/zero", "not a regular file"},
        {"dangling symbolic link", dir / "dangling.iso", "No such file or directory"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reason[0] == '\0') {
            auto source = FileSource::Open(c.path);
            // For the symbolic link too this is the size of the target, not of the link.
            EXPECT_EQ(source->Size(), 100);
            std::array<std::byte, 4> buf{};
            // 96 + 4 = 100: the read ends exactly at the end of the file and is still full.
            EXPECT_EQ(source->ReadAt(96, buf), 4u);
            // Reads block as usual again: the descriptor was opened without waiting only.
            EXPECT_EQ(::fcntl(source->Fd(), F_GETFL) & O_NONBLOCK, 0);
            continue;
        }
        try {
            FileSource::Open(c.path);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "opened " << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot open file " + c.path.string() + ": " + c.reason);
        }
    }
}

TEST(FileSource, HoldsTheFileExclusivelyWhileOpen) {
    testing::TempDir dir;
    const auto path = dir / "a.iso";
    testing::WriteBytes(path, std::vector<std::byte>(100, std::byte{7}));
    {
        // The end of this block destroys first and gives up its hold, which the open after the
        // block depends on. The second open comes from the same process and is refused all the
        // same, so the hold belongs to the open source and not to the process.
        auto first = FileSource::Open(path);
        EXPECT_EQ(first->Size(), 100);
        try {
            FileSource::Open(path);
            FAIL() << "a second open succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open file " + path.string() +
                                                 ": the file is in use by another program");
        }
        std::array<std::byte, 10> buf{};
        // Reading past the end is no error: of 10 bytes asked for at 95, the 5 up to byte 100
        // arrive, and from 1000 none do.
        EXPECT_EQ(first->ReadAt(95, buf), 5u);
        EXPECT_EQ(first->ReadAt(1000, buf), 0u);
    }
    EXPECT_NO_THROW(FileSource::Open(path));
}

TEST(Cp1252, ConvertsBothWays) {
    // 0x80 and 0x9F become characters with other numbers, while 0xE9 keeps its own. Windows-1252
    // has no character for 0x81; it passes through as U+0081, so the way back restores each byte.
    const std::string bytes = "A\x80\xe9\x9f\x81";
    EXPECT_EQ(base::Cp1252ToUtf8(bytes), "A\u20ac\u00e9\u0178\u0081");
    EXPECT_EQ(base::Utf8ToCp1252(base::Cp1252ToUtf8(bytes)), bytes);
    // One question mark for each character that cannot be converted, not for each byte: U+4E2D
    // takes three bytes in UTF-8 and gives one, and the invalid byte 0xFF gives the other.
    EXPECT_EQ(base::Utf8ToCp1252("\u4e2d\xff"), "??");
}

}  // namespace
}  // namespace pelta::image
