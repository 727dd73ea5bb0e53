#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

namespace pelta::cli {

// What a run of the command line talks through. A test gives strings and says "no terminal"; the
// program gives its own standard streams and what each of them is.
struct Streams {
    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    // The descriptor behind In, or -1 when In reads no file (a test's text). A password is read
    // from the descriptor itself, so that a signal ends the wait and a terminal can hide it.
    int InFd = -1;
    // Whether In is a terminal: a password is then asked for, typed without echo.
    bool InTerminal = false;
    // Whether Err is a terminal: progress lines are drawn only there.
    bool ErrTerminal = false;
};

// Runs xisopelta-cli with args (the words after the program's name) and returns its exit code.
// Every command prints through io, its failures too (on io.Err).
int RunCli(std::span<const std::string> args, const Streams& io);

}  // namespace pelta::cli
