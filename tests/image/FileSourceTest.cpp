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

// What was just written is in memory; pushed out of memory (where the file system allows it)
// it is not, until it is asked for and has arrived; the bytes read are the file's either way.
// A range outside the file is never in memory.
TEST(FileSource, TellsWhatIsInMemoryAndFetchesWhatIsNot) {
    TempDir dir;
    const std::string bytes = Pattern(size_t{4} << 20, 3);
    std::ofstream(dir / "image", std::ios::binary) << bytes;
    const int64_t pos = (int64_t{3} << 20) + 5, size = 256 << 10;
    for (const bool evicted : {false, true}) {
        SCOPED_TRACE(evicted ? "pushed out of memory" : "just written");
        if (evicted) {
            const int fd = ::open((dir / "image").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        auto source = image::FileSource::Open(dir / "image");
        ASSERT_TRUE(source->InMemory(pos, size).has_value());  // the test owns the file
        EXPECT_TRUE(evicted || *source->InMemory(pos, size));
        source->FetchAhead(pos, size);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!*source->InMemory(pos, size) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(*source->InMemory(pos, size));
        std::vector<std::byte> out(static_cast<size_t>(size));
        ASSERT_EQ(source->ReadAt(pos, out), out.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()),
                  bytes.substr(static_cast<size_t>(pos), out.size()));
        EXPECT_FALSE(*source->InMemory(source->Size() - 10, 11));
    }
}

}  // namespace
}  // namespace pelta::testing
