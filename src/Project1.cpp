// The window program: start-up and the message loop.
#include <QApplication>

#include <cstdio>

#include "StartArguments.h"
#include "Unit1.h"
#include "Version.h"
#include "skin/Style.h"

int main(int argc, char** argv) {
    QApplication::setApplicationName("xisopelta");
    QApplication::setApplicationVersion(QStringLiteral(XP_VERSION));
    pelta::window::AnswerInfoOptions(argc, argv);

    QApplication application(argc, argv);
    // Shown on the task bar and as the caption of every message box.
    QApplication::setApplicationDisplayName("..:: xISO Pelta v0.4b ::..");
    QString error;
    const std::filesystem::path image =
        pelta::window::ImageArgument(QApplication::arguments(), error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "xisopelta: %s\n", qPrintable(error));
        return 2;
    }
    pelta::skin::InstallStyle();

    // Creating the window runs FormCreate, so its boxes come before the window shows.
    TForm1 window;
    Form1 = &window;
    window.show();
    pelta::window::LoadAtStart(window, image);
    return QApplication::exec();
}
