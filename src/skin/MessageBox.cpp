/*
 * Turns each request into one call of Show, which logs it and then looks for an answer in a fixed
 * order: the queue, the default, and only then a real modal box. The log, queue and default are
 * shared by the whole process, so they carry over from one test to the next until reset.
 */
#include "skin/MessageBox.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace pelta::skin {

namespace {

// A local static is built on first use, so the order in which source files initialise doesn't
// matter.
std::deque<MessageBox::Answer>& Queue() {
    static std::deque<MessageBox::Answer> queue;
    return queue;
}

std::optional<MessageBox::Answer>& Default() {
    static std::optional<MessageBox::Answer> answer;
    return answer;
}

std::vector<MessageBox::Shown>& Log() {
    static std::vector<MessageBox::Shown> log;
    return log;
}

}  // namespace

QString MessageBox::ErrorText(const QString& text) {
    // Compares character codes: "Failed" ends above the full stop and becomes "Failed.", while
    // "Done." and "Wait!" stay as they are.
    if (!text.isEmpty() && text.back() > QChar(u'.')) return text + u'.';
    return text;
}

QString MessageBox::DisplayText(const QString& text) {
    QString shown = text;
    // Pairs go first; otherwise "\r\n" would turn into two line breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    return shown;
}

void MessageBox::Information(QWidget* parent, const QString& text) {
    Show(parent, Kind::Information, text, false);
}

bool MessageBox::OkCancel(QWidget* parent, const QString& text) {
    return Show(parent, Kind::Information, text, true) == Answer::Ok;
}

void MessageBox::Error(QWidget* parent, const QString& text) {
    Show(parent, Kind::Error, ErrorText(text), false);
}

MessageBox::Answer MessageBox::Show(QWidget* parent, Kind kind, const QString& text,
                                    bool withCancel) {
    const QString caption = QGuiApplication::applicationDisplayName();
    Log().push_back({kind, caption, text, withCancel});
    if (!Queue().empty()) {
        const Answer answer = Queue().front();
        Queue().pop_front();
        // A box with only OK still uses up a queued answer, though it reports Ok whatever that
        // was.
        return withCancel ? answer : Answer::Ok;
    }
    if (Default()) return withCancel ? *Default() : Answer::Ok;

    const QMessageBox::Icon icon = kind == Kind::Error      ? QMessageBox::Critical
                                   : kind == Kind::Question ? QMessageBox::Question
                                                            : QMessageBox::Information;
    const auto buttons = withCancel ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok;
    QMessageBox box(icon, caption, DisplayText(text), buttons, parent);
    box.setDefaultButton(QMessageBox::Ok);
    // Closing an OK/Cancel box without choosing counts as Cancel.
    return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
}

void MessageBox::SetNextAnswer(Answer answer) {
    Queue().push_back(answer);
}

void MessageBox::SetDefaultAnswer(std::optional<Answer> answer) {
    Default() = answer;
}

const std::vector<MessageBox::Shown>& MessageBox::History() {
    return Log();
}

// Drops unused queued answers as well, but leaves the default answer in force.
void MessageBox::ClearHistory() {
    Log().clear();
    Queue().clear();
}

}  // namespace pelta::skin
