#pragma once

#include <QLabel>

namespace pelta::skin {

// A label that sizes itself to its text, never narrower than its design width and, when a
// limit is set, never wider than the limit (the text is cut there).
class Label : public QLabel {
public:
    Label(const QString& text, const QRect& design, QWidget* parent, int maximumWidth = 0);

    void SetCaption(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void Fit();

    int m_designWidth;
    int m_maximumWidth;
};

}  // namespace pelta::skin
