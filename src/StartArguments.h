#pragma once

#include <QStringList>

#include <filesystem>

class TForm1;

// The window program's command line: an optional image to load at start, plus --help and
// --version.
namespace pelta::window {

// Answers --help and --version and exits, before anything needs a display. Other arguments are
// left for the application object and ImageArgument().
void AnswerInfoOptions(int argc, char** argv);

// The image named on the command line (made absolute), or an empty path when there is none.
// Sets `error` and returns empty for an unknown option or more than one image.
std::filesystem::path ImageArgument(const QStringList& arguments, QString& error);

// Loads the image once the event loop runs, so the window is on screen while it is scanned.
void LoadAtStart(TForm1& window, const std::filesystem::path& image);

}  // namespace pelta::window
