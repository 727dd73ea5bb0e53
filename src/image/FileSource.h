#pragma once

#include <filesystem>
#include <memory>

#include "base/UniqueFd.h"
#include "image/BlockSource.h"

namespace pelta::image {

// An image file opened read-only and held with an exclusive advisory lock while open.
class FileSource : public BlockSource {
public:
    // Throws pelta::Error naming the file and the system's reason when it cannot be opened or
    // locked.
    static std::unique_ptr<FileSource> Open(const std::filesystem::path& path);

    int64_t Size() const override { return m_size; }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override;
    std::optional<bool> InMemory(int64_t pos, int64_t size) override;
    void FetchAhead(int64_t pos, int64_t size) override;
    void SetReadPattern(ReadPattern pattern) override;
    int Fd() const override { return m_fd.Get(); }
    const std::filesystem::path& Path() const { return m_path; }

private:
    FileSource(base::UniqueFd fd, int64_t size, std::filesystem::path path)
        : m_fd(std::move(fd)), m_size(size), m_path(std::move(path)) {}

    struct Unmap {
        size_t Length;
        void operator()(void* map) const;
    };

    base::UniqueFd m_fd;
    int64_t m_size = 0;
    std::filesystem::path m_path;
    // The whole file mapped, only to ask the system which of its pages are in memory; made at
    // the first question. Null when the file cannot be mapped or the system will not tell.
    std::unique_ptr<void, Unmap> m_map;
    bool m_mapTried = false;
};

}  // namespace pelta::image
