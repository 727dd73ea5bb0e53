// The window tests: a QApplication on the offscreen platform, then every test.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "skin/MessageBox.h"
#include "skin/Style.h"

int main(int argc, char** argv) {
    // Test discovery runs the program without the test environment, so set the platform here.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QApplication::setApplicationName("xisopelta");
    QApplication::setApplicationDisplayName("..:: xISO Pelta v0.4b ::..");
    pelta::skin::InstallStyle();
    // No test may ever wait on a box: unanswered boxes answer OK.
    pelta::skin::MessageBox::SetDefaultAnswer(pelta::skin::MessageBox::Answer::Ok);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
