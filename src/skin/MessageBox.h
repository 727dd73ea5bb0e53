#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <vector>

class QWidget;

namespace pelta::skin {

// The program's message boxes. Every box goes through here, so tests can answer them
// without a modal loop: queue answers with SetNextAnswer, read what was shown in History.
class MessageBox {
public:
    enum class Kind { Information, Question, Error };
    enum class Answer { Ok, Cancel };

    struct Shown {
        Kind kind;
        QString caption;
        QString text;  // as given, with "\r" as the line break
        bool withCancel;
    };

    // An information box with one OK button.
    static void Information(QWidget* parent, const QString& text);
    // An information box with OK and Cancel; true when the answer was OK.
    static bool OkCancel(QWidget* parent, const QString& text);
    // The error box: error icon, one OK button, a full stop added by ErrorText.
    static void Error(QWidget* parent, const QString& text);

    // The text the error box shows: a full stop is added when the last character sorts after it.
    static QString ErrorText(const QString& text);
    // Boxes break lines at a lone carriage return; Qt wants line feeds.
    static QString DisplayText(const QString& text);

    // Test seams.
    static void SetNextAnswer(Answer answer);
    // Used when no answer is queued; without one the box is shown for real.
    static void SetDefaultAnswer(std::optional<Answer> answer);
    static const std::vector<Shown>& History();
    static void ClearHistory();

private:
    static Answer Show(QWidget* parent, Kind kind, const QString& text, bool withCancel);
};

}  // namespace pelta::skin
