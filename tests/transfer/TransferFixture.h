/*
 * Sets up what a console transfer test needs and takes it down again: the server starts first, the
 * client is built on its port, and the front end's fields supply the settings. Nothing connects
 * until Open, which reads the fields at that moment, so a test may change them beforehand.
 */
#pragma once

#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ScriptedFtpServer.h"
#include "operations/Session.h"
#include "support/RecordingFrontend.h"
#include "support/TestData.h"
#include "transfer/ConsoleTransfer.h"

namespace pelta::testing {

// A console transfer wired to a scripted server, a recording front end and a scratch folder.
struct TransferFixture {
    explicit TransferFixture(ScriptedFtpServer::Script script = {}) : server(std::move(script)) {
        ui.fields[form::Field::XboxIPEdit] = "127.0.0.1";
        ui.fields[form::Field::LoginEdit] = "xbox";
        ui.fields[form::Field::PassEdit] = "s3cret";
        ui.fields[form::Field::PartEdit] = "/F";
        ui.fields[form::Field::XboxDirEdit] = "Game";
        transfer::FtpOptions options;
        options.ReplyTimeout = std::chrono::milliseconds(2000);
        options.DataTimeout = std::chrono::milliseconds(2000);
        console = std::make_unique<transfer::ConsoleTransfer>(ui.view, server.Port(), options);
        console->SetFolderPause(std::chrono::milliseconds(0));
        // The process id keeps test programs running side by side apart, and the counter does so
        // for fixtures within one: process 4242 starts with "xp-transfer-4242-1".
        folder = std::filesystem::temp_directory_path() /
                 ("xp-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(folder);
    }
    ~TransferFixture() {
        // The overload taking an error code doesn't throw on a failed removal; an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Step 1 with the settings the fields hold.
    void Open() { console->Open(ui.view.FieldSettings(), {}); }

    // The lines the server got after the opening (USER .. PWD).
    std::vector<std::string> LinesAfterOpening() const {
        // Cuts after the first PWD: USER, PASS, PWD, CWD /F gives just CWD /F. Without a PWD the
        // lines come back whole, so an opening that failed stays visible.
        auto lines = server.Lines();
        auto pwd = std::find(lines.begin(), lines.end(), "PWD");
        return pwd == lines.end() ? lines : std::vector<std::string>(pwd + 1, lines.end());
    }

    inline static int counter = 0;
    ScriptedFtpServer server;
    RecordingFrontend ui;
    operations::Session session;
    std::unique_ptr<transfer::ConsoleTransfer> console;
    std::filesystem::path folder;
};

}  // namespace pelta::testing
