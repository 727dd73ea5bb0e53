#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Cp1252.h"
#include "base/Error.h"
#include "image/ImagePath.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/ScanImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"
#include "support/RecordingFrontend.h"
#include "support/ResourceCounters.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "transfer/ConsoleSteps.h"

namespace pelta::testing {

namespace fs = std::filesystem;

inline std::string TitleBytes(const fs::path& xbe) {
    const std::string all = ReadAll(xbe);
    return all.size() >= 492 ? all.substr(412, 80) : std::string();
}

// The local tree below folder holds exactly node's children, byte for byte.
inline void ExpectTreeEquals(const pack::TreeNode& node, const fs::path& folder) {
    std::set<std::string> expected;
    for (const pack::TreeNode& child : node.Children) {
        const std::string name = base::Cp1252ToUtf8(child.Name);
        expected.insert(name);
        const fs::path path = folder / name;
        SCOPED_TRACE(path.string());
        if (child.Folder) {
            ASSERT_TRUE(fs::is_directory(fs::symlink_status(path)));
            ExpectTreeEquals(child, path);
        } else {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            const std::string data = child.HostFile.empty() ? child.Data : ReadAll(child.HostFile);
            EXPECT_EQ(fs::file_size(path), data.size());
            EXPECT_TRUE(ReadAll(path) == data);
        }
    }
    std::set<std::string> actual;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        actual.insert(e.path().filename().string());
    EXPECT_EQ(actual, expected);
}

// Holds the reads of one stretch of an image until the test lets them go on, so that a worker
// can be kept in the middle of a file's copy. A wait ends by itself after ten seconds, noted as
// timed out, so a test that never lets go fails instead of hanging. It outlives the image (a
// completed run closes it).
class ReadGate {
public:
    // Set before the run starts, so its workers see it.
    void HoldFrom(int64_t from, int64_t to) {
        m_from = from;
        m_to = to;
    }

    void Pass(int64_t pos) {
        if (pos < m_from || pos >= m_to) return;
        std::unique_lock lock(m_mutex);
        m_held = true;
        if (!m_open.wait_for(lock, std::chrono::seconds(10), [&] { return m_released; }))
            m_timedOut = true;
    }
    // A read is waiting (or has waited) at the gate.
    bool Held() {
        const std::lock_guard lock(m_mutex);
        return m_held;
    }
    void Release() {
        {
            const std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_open.notify_all();
    }
    bool TimedOut() {
        const std::lock_guard lock(m_mutex);
        return m_timedOut;
    }

private:
    int64_t m_from = -1, m_to = -1;
    std::mutex m_mutex;
    std::condition_variable m_open;
    bool m_held = false, m_released = false, m_timedOut = false;
};

// An image in memory whose reads pass a gate first.
class GatedSource : public image::BlockSource {
public:
    GatedSource(std::vector<std::byte> bytes, std::shared_ptr<ReadGate> gate)
        : m_image(std::move(bytes)), m_gate(std::move(gate)) {}
    int64_t Size() const override { return m_image.Size(); }
    size_t ReadAt(int64_t pos, std::span<std::byte> out) override {
        m_gate->Pass(pos);
        return m_image.ReadAt(pos, out);
    }

private:
    image::MemorySource m_image;
    std::shared_ptr<ReadGate> m_gate;
};

// A front end that also notes where the extraction bar stood, and what status panel 0 read,
// when the completion box came.
struct ExtractUi : RecordingFrontend {
    int32_t barAtInfo = -1;
    std::optional<std::string> statusAtInfo;
    void Info(std::string_view text) override {
        barAtInfo = bars[form::Bar::ProgressBar1].position;
        statusAtInfo = TextOf(form::Text::Status0);
        RecordingFrontend::Info(text);
    }
};

enum class SourceKind { File, Memory };

class ExtractFixture : public ::testing::Test {
protected:
    void SetUp() override {
        session.ProgramFolder = dir.Path() / "program";
        fs::create_directories(session.ProgramFolder);
        ui.mode = operations::Mode::Local;
    }

    fs::path Temp() const { return session.TempFolder(); }

    // The Extract button, with the choices the controls hold, into the temp folder.
    operations::ExtractOutcome Extract() { return ui.view.Extract(session, Temp(), console); }

    // Extract, when it is expected to fail: its message, and whether it left a descriptor open.
    std::string ExtractError() {
        const int before = OpenDescriptors();
        std::string message = "(no error)";
        try {
            Extract();
        } catch (const Error& e) {
            message = e.what();
        }
        leakedDescriptors = OpenDescriptors() - before;
        return message;
    }

    // Opens the image the way the Load command does (a file: the in-kernel copy runs).
    void LoadFile(const pack::TreeNode& tree) {
        LoadBytes(pack::BuildImage(tree), SourceKind::File);
    }

    void LoadBytes(std::vector<std::byte> bytes, SourceKind kind) {
        if (kind == SourceKind::File) {
            imagePath = dir.Path() / "game.iso";
            {
                std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()));
            }
            const auto loaded = operations::LoadImage(session, ui.view, imagePath);
            ASSERT_TRUE(loaded && loaded->Scan);
        } else {
            session.ImageFile = std::make_unique<image::MemorySource>(std::move(bytes));
            operations::ScanImage(session, ui.view);
        }
    }

    void Load(const pack::TreeNode& tree, SourceKind kind) {
        LoadBytes(pack::BuildImage(tree), kind);
    }

    // Loads tree from memory, the reads of the file at path (in the image) from its byte from
    // on held at the gate returned.
    std::shared_ptr<ReadGate> LoadGated(const pack::TreeNode& tree, const std::string& path,
                                        int64_t from) {
        auto gate = std::make_shared<ReadGate>();
        auto source = std::make_unique<GatedSource>(pack::BuildImage(tree), gate);
        const image::DirEntry entry = image::ImagePath(path).LookUp(*source)->back();
        const int64_t start = entry.StartSector * int64_t{2048};
        gate->HoldFrom(start + from, start + entry.FileSize);
        session.ImageFile = std::move(source);
        operations::ScanImage(session, ui.view);
        return gate;
    }

    int64_t KilobyteSum(const pack::TreeNode& node) const {
        int64_t sum = 0;
        for (const pack::TreeNode& child : node.Children) {
            sum +=
                child.Folder ? KilobyteSum(child) : static_cast<int64_t>(child.Data.size()) / 1024;
        }
        return sum;
    }

    TempDir dir;
    fs::path imagePath;
    operations::Session session;
    ExtractUi ui;
    // The console steps of Pelta mode, where a test gives some.
    transfer::ConsoleSteps* console = nullptr;
    int leakedDescriptors = 0;
};

}  // namespace pelta::testing
