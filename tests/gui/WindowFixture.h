/*
 * Gives each test a real main window and sends it mouse events without a user. SetUp sets the
 * environment and clears the box history before it builds the window, because the constructor
 * already looks for the settings and may show a box. A test may replace m_form to play another
 * start in the same folders.
 */
#pragma once

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "Unit1.h"
#include "skin/MessageBox.h"
#include "support/TempDir.h"

namespace pelta::testing {

// A fresh window per test, with its program folder and configuration folder in temporary
// folders, so no test reads or writes the real settings.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XISOPELTA_PROGRAM_FOLDER", m_program.Path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", m_config.Path().c_str(), 1);
        skin::MessageBox::ClearHistory();
        m_form = std::make_unique<TForm1>();
        Form1 = m_form.get();
    }

    void TearDown() override {
        // Done here because members are destroyed in reverse order: without it the temporary
        // folders would go before the window.
        m_form.reset();
        skin::MessageBox::ClearHistory();
    }

    TForm1& Form() { return *m_form; }
    const TempDir& ProgramDir() const { return m_program; }
    const TempDir& Files() const { return m_files; }

    // The point is in the widget's own coordinates. The release names no button as still held,
    // since that field gives the state after the event.
    static void SendClick(QWidget* widget, QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
    }

    std::unique_ptr<TForm1> m_form;

private:
    TempDir m_program;
    TempDir m_config;
    TempDir m_files;
};

}  // namespace pelta::testing

// Readable rectangles, points and texts in failure messages.
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << "(" << r.x() << ", " << r.y() << ") " << r.width() << " x " << r.height();
}
// GoogleTest finds these functions through the namespace of the argument, so they have to be
// global like the Qt types.
inline void PrintTo(const QPoint& p, std::ostream* os) {
    *os << "(" << p.x() << ", " << p.y() << ")";
}
inline void PrintTo(const QSize& s, std::ostream* os) {
    *os << s.width() << " x " << s.height();
}
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
