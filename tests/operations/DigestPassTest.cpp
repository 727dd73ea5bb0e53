/*
 * Checks DigestPass, which reads a byte range of a source in blocks and gives CRC-32, MD5 and
 * SHA-1 for the whole range and for a tail that begins at a chosen position. Each test runs under
 * both thread settings, which Options takes from the test parameter. A tiny input is held against
 * fixed digests; longer ones are held against another pass over the same bytes, which shows
 * agreement between the ways of reading, not that the digests are right. The rest pins down
 * progress counts, stopping, a read that throws and a source that ends early.
 */
#include "operations/DigestPass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "image/MemorySource.h"
#include "support/TestData.h"

namespace pelta::operations {
namespace {

using testing::ErrorOf;
using testing::Pattern;

std::vector<std::byte> Bytes(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// A source that fails its reads from byte failAt on.
class FailingSource : public image::MemorySource {
public:
    FailingSource(std::vector<std::byte> bytes, int64_t failAt)
        : MemorySource(std::move(bytes)), m_failAt(failAt) {}
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        // The end of the read is what counts, so a read crossing m_failAt fails whole and delivers
        // nothing. With 50000 and blocks of 1000, the read at 49000 still succeeds and the one at
        // 50000 throws.
        if (pos + static_cast<int64_t>(out.size()) > m_failAt) throw Error("read failed here");
        return MemorySource::ReadAt(pos, out);
    }

private:
    int64_t m_failAt;
};

// Every path runs with one thread and side by side, and both must give the same bytes.
class DigestPassTest : public ::testing::TestWithParam<DigestThreads> {
protected:
    DigestOptions Options(size_t blockSize = kDigestBlock) const {
        DigestOptions options;
        options.Threads = GetParam();
        options.BlockSize = blockSize;
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(Threads, DigestPassTest,
                         ::testing::Values(DigestThreads::One, DigestThreads::SideBySide),
                         [](const auto& info) {
                             return info.param == DigestThreads::One ? "One" : "SideBySide";
                         });

TEST_P(DigestPassTest, KnownDigestsOfAWholeAndOfItsTail) {
    // "abc" and its tail "bc" as the digest tools give them; the tail starts inside a block.
    image::MemorySource source(Bytes("abc"));
    // The range is begin, end, tailBegin. Blocks of 2 split the input into "ab" and "c", so the
    // tail takes only the "b" of the first block and then "c".
    const auto d = DigestPass(source, {0, 3, 1}, Options(2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Read, 3);
    EXPECT_EQ(Crc32Hex(d->Whole.Crc32), "352441c2");
    EXPECT_EQ(Hex(d->Whole.Md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex(d->Whole.Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Crc32Hex(d->Tail.Crc32), "c2a92b38");
    EXPECT_EQ(Hex(d->Tail.Md5), "5360af35bde9ebd8f01f492dc059593c");
    EXPECT_EQ(Hex(d->Tail.Sha1), "5b2505039ac5af9e197f5dad04113906a9cf9a2a");
}

TEST_P(DigestPassTest, SameDigestsWhateverTheBlocksAndThreads) {
    struct Case {
        const char* name;
        int64_t begin, end, tailBegin;
        size_t blockSize;
    };
    constexpr int64_t kSize = 300000;
    // Positions count from the start of the source, not of the range, with begin <= tailBegin <=
    // end. In the fourth case 300000 bytes in blocks of 1000 make 300 blocks.
    const std::array<Case, 8> cases{{
        {"no tail", 0, kSize, 0, 4096},
        {"tail inside a block", 0, kSize, 10001, 4096},
        {"tail on a block's edge", 0, kSize, 40960, 4096},
        {"more blocks than the ring holds", 0, kSize, 123457, 1000},
        {"one block", 0, kSize, 777, kSize},
        {"range inside the source", 5000, 250001, 5000, 3000},
        {"empty tail", 0, kSize, kSize, 4096},
        {"empty range", 1000, 1000, 1000, 4096},
    }};
    const std::string data = Pattern(kSize, 3);
    image::MemorySource source(Bytes(data));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = DigestPass(source, {c.begin, c.end, c.tailBegin}, Options(c.blockSize));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Read, c.end - c.begin);
        // Against each part read on its own in one block on one thread.
        auto alone = [&](int64_t begin) {
            // The part starts at byte 0, so its range is shifted: 5000 to 250001 becomes 0 to
            // 245001.
            image::MemorySource part(Bytes(data.substr(begin, c.end - begin)));
            DigestOptions one;
            one.Threads = DigestThreads::One;
            return DigestPass(part, {0, c.end - begin, 0}, one)->Whole;
        };
        EXPECT_EQ(d->Whole, alone(c.begin));
        EXPECT_EQ(d->Tail, alone(c.tailBegin));
    }
}

TEST_P(DigestPassTest, CountsProgressUpToTheWhole) {
    image::MemorySource source(Bytes(Pattern(10000, 4)));
    DigestOptions options = Options(1024);
    std::vector<int64_t> done;
    // The vector has no lock, so this relies on progress calls never overlapping, even with
    // threads side by side.
    options.Progress = [&](int64_t d, int64_t total) {
        EXPECT_EQ(total, 9000);
        done.push_back(d);
    };
    ASSERT_TRUE(DigestPass(source, {1000, 10000, 1000}, options));
    // 9000 bytes in blocks of 1024 are eight full blocks and one of 808, with one call for each.
    ASSERT_EQ(done.size(), 9u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), 9000);
}

TEST_P(DigestPassTest, StopEndsThePassBetweenBlocks) {
    image::MemorySource source(Bytes(Pattern(100000, 5)));
    DigestOptions options = Options(1000);
    int tests = 0;
    int64_t lastDone = 0;
    // True on the fourth call only: three blocks are done by then, hence 3000, and a pass that
    // asked again would raise the count above 4.
    options.Stop = [&] { return ++tests == 4; };
    options.Progress = [&](int64_t done, int64_t) { lastDone = done; };
    EXPECT_FALSE(DigestPass(source, {0, 100000, 500}, options));
    EXPECT_EQ(tests, 4);
    EXPECT_EQ(lastDone, 3000);
}

TEST_P(DigestPassTest, AFailedReadIsThrownAndEndsEveryThread) {
    FailingSource source(Bytes(Pattern(100000, 6)), 50000);
    EXPECT_EQ(ErrorOf([&] {
                  DigestPass(source, {0, 100000, 30000}, Options(1000));
              }),
              "read failed here");
}

TEST_P(DigestPassTest, ASourceEndingEarlyGivesTheDigestsOfWhatItHeld) {
    const std::string data = Pattern(2500, 7);
    image::MemorySource shorter(Bytes(data));
    image::MemorySource whole(Bytes(data));
    // The source runs out in the third block, after 1000, 1000 and 500 bytes; that counts as a
    // shorter result, not as an error or a stop.
    const auto cut = DigestPass(shorter, {0, 6000, 0}, Options(1000));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->Read, 2500);
    EXPECT_EQ(cut->Whole, DigestPass(whole, {0, 2500, 0}, Options())->Whole);
}

}  // namespace
}  // namespace pelta::operations
