/*
 * Reads the same command line twice with one shared option set. The first pass works on raw argv
 * before an application object exists, answers the information options and forgives what it cannot
 * parse. The second pass is strict and yields one absolute image path, an empty path, or an error
 * text for the caller to print. The load is then queued on the window rather than run directly.
 */
#include "StartArguments.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>

#include "Unit1.h"

namespace pelta::window {

namespace {

void Describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        "Loads, checks and scans an Xbox xISO image, and unpacks it locally or onto the "
        "console over FTP.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        "image", "An xISO image (or a CCI, CSO or ZSO image) to load at start, as Load would.",
        "[image]");
}

}  // namespace

void AnswerInfoOptions(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    Describe(parser);
    // The toolkit's own options (-platform and the like) are not known yet: ignore what fails.
    parser.parse(arguments);
    // showVersion() ends the process itself and prints the version main() set beforehand.
    if (parser.isSet("version")) parser.showVersion();
    if (parser.isSet("help") || parser.isSet("help-all")) {
        // Without an application object the parser cannot know the program's name.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("xisopelta"));
        std::fputs(qPrintable(text), stdout);
        std::exit(0);
    }
}

std::filesystem::path ImageArgument(const QStringList& arguments, QString& error) {
    QCommandLineParser parser;
    Describe(parser);
    // Unlike process(), parse() returns on failure, so the caller chooses the exit code.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return {};
    }
    const QStringList images = parser.positionalArguments();
    if (images.size() > 1) {
        error = QStringLiteral("Give at most one image.");
        return {};
    }
    if (images.isEmpty() || images.front().isEmpty()) return {};
    const QString absolute = QFileInfo(images.front()).absoluteFilePath();
    return std::filesystem::path(QFile::encodeName(absolute).toStdString());
}

void LoadAtStart(TForm1& window, const std::filesystem::path& image) {
    if (image.empty()) return;
    // The path is captured by value because the call runs after this function has returned.
    QMetaObject::invokeMethod(
        &window, [&window, image] { window.LoadFile(image); }, Qt::QueuedConnection);
}

}  // namespace pelta::window
