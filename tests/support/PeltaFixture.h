#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "form/Surface.h"
#include "operations/ExtractImage.h"
#include "operations/LoadImage.h"
#include "operations/Session.h"
#include "pack/ImageWriter.h"
#include "support/RecordingFrontend.h"
#include "support/TempDir.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {

// A window's Pelta run without the window: a session with a program folder and its temp folder,
// the controls (of type Ui, which has a FormView named view) set for Pelta mode with a console
// at 127.0.0.1, and the console transfer on the given port. Tests change the fields they need.
template <class Ui = RecordingFrontend>
struct PeltaFixture {
    explicit PeltaFixture(uint16_t port, transfer::FtpOptions options = {})
        : console(ui.view, port, options) {
        UseProgramFolder(dir / "program");
        // A recording surface is told the choices; another one answers them itself.
        if constexpr (requires { ui.fields; }) {
            ui.mode = operations::Mode::Pelta;
            ui.fields[form::Field::XboxIPEdit] = "127.0.0.1";
            ui.fields[form::Field::LoginEdit] = "xbox";
            ui.fields[form::Field::PassEdit] = "xbox";
            ui.fields[form::Field::PartEdit] = "/";
            ui.fields[form::Field::XboxDirEdit] = "My Game";
        }
        console.SetFolderPause(std::chrono::milliseconds(0));
    }

    // The program folder (its temp folder made) where runs put their files.
    void UseProgramFolder(const std::filesystem::path& folder) {
        session.ProgramFolder = folder;
        std::filesystem::create_directories(session.TempFolder());
    }

    // Loads an image as Load does: one written from tree, or a file.
    void Load(const pack::TreeNode& tree) {
        pack::WriteImageFile(tree, dir / "game.iso");
        Load(dir / "game.iso");
    }
    void Load(const std::filesystem::path& image) {
        if (!operations::LoadImage(session, ui.view, image))
            throw std::runtime_error("image not loaded");
    }

    // The Extract button with the choices the controls hold.
    operations::ExtractOutcome Extract() {
        return ui.view.Extract(session, session.TempFolder(), &console);
    }
    bool TempIsEmpty() const { return std::filesystem::is_empty(session.TempFolder()); }

    TempDir dir;
    Ui ui;
    operations::Session session;
    transfer::ConsoleTransfer console;
};

}  // namespace pelta::testing
