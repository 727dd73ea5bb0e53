#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Cp1252.h"
#include "base/Error.h"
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
