#include "image/FileSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/TestData.h"

namespace pelta::testing {
namespace {

// Read without waiting, the bytes are those of the file, whether they were in memory or had to
// be fetched first (the file is pushed out of memory where the file system allows it), and the
// end of the file reads as 0 bytes. What was read is in memory; what lies outside the file is
// not.
TEST(FileSource, ReadsWithoutWaitingGiveTheFileBytesOnceThereAndNothingAtTheEnd) {
    TempDir dir;
    const std::string bytes = Pattern(size_t{4} << 20, 3);
    std::ofstream(dir / "image", std::ios::binary) << bytes;
    for (const bool evicted : {false, true}) {
        SCOPED_TRACE(evicted ? "pushed out of memory" : "in memory");
        if (evicted) {
            const int fd = ::open((dir / "image").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        auto source = image::FileSource::Open(dir / "image");
        const int64_t pos = (int64_t{3} << 20) + 5;
        std::vector<std::byte> out(256 << 10);
        const int64_t size = static_cast<int64_t>(out.size());
        EXPECT_TRUE(evicted || source->InMemory(pos, size));
        size_t got = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < out.size() && std::chrono::steady_clock::now() < giveUp) {
            const std::optional<size_t> n = source->ReadAtWithoutWait(
                pos + static_cast<int64_t>(got), std::span(out).subspan(got));
            if (n) {
                ASSERT_GT(*n, 0U);
                got += *n;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_EQ(got, out.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()),
                  bytes.substr(static_cast<size_t>(pos), out.size()));
        EXPECT_EQ(source->ReadAtWithoutWait(source->Size(), out), std::optional<size_t>(0));
        EXPECT_TRUE(source->InMemory(pos, size));
        EXPECT_FALSE(source->InMemory(source->Size() - 10, 11));
    }
}

}  // namespace
}  // namespace pelta::testing
