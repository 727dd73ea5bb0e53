// The window program: start-up and the message loop.
#include <QApplication>

#include "Unit1.h"
#include "skin/Style.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("xisopelta");
    // Shown on the task bar and as the caption of every message box.
    QApplication::setApplicationDisplayName("..:: xISO Pelta v0.4b ::..");
    pelta::skin::InstallStyle();

    // Creating the window runs FormCreate, so its boxes come before the window shows.
    TForm1 window;
    Form1 = &window;
    window.show();
    return QApplication::exec();
}
