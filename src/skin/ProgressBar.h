#pragma once

#include <QPixmap>
#include <QWidget>

namespace pelta::skin {

// A horizontal bar with a blue border on the light body, filled with the skin's bar picture.
// A maximum of 0 is a valid, empty bar (not a busy indicator).
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent);

    int Maximum() const { return m_maximum; }
    int Position() const { return m_position; }
    void SetMaximum(int maximum);
    void SetPosition(int position);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int m_maximum = 100;
    int m_position = 0;
    QPixmap m_fill;
};

}  // namespace pelta::skin
