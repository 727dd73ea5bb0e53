/*
 * Draws the share of position to maximum as a picture tiled inside a one-pixel border; the setters
 * keep the position between 0 and the maximum.
 */
#include "skin/ProgressBar.h"

#include <QPainter>

#include <algorithm>

#include "skin/Style.h"

namespace pelta::skin {

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent), m_fill(":/skin/bar.png") {}

void ProgressBar::SetMaximum(int maximum) {
    m_maximum = std::max(maximum, 0);
    // Lowering the maximum from 100 to 40 pulls a position of 70 down to 40.
    m_position = std::clamp(m_position, 0, m_maximum);
    update();
}

void ProgressBar::SetPosition(int position) {
    m_position = std::clamp(position, 0, m_maximum);
    update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect outer = rect();
    painter.fillRect(outer, kBody);
    painter.setPen(isEnabled() ? kBlue : QColor(150, 150, 150));
    painter.drawRect(outer.adjusted(0, 0, -1, -1));
    if (m_maximum <= 0 || m_position <= 0) return;
    const QRect inner = outer.adjusted(1, 1, -1, -1);
    // The product is taken in 64 bits so large counts can't overflow; 198 pixels at 1 of 3 fills
    // 66.
    const int filled =
        static_cast<int>(static_cast<qint64>(inner.width()) * m_position / m_maximum);
    if (filled <= 0) return;
    const QRect bar(inner.left(), inner.top(), filled, inner.height());
    if (m_fill.isNull()) {
        painter.fillRect(bar, kBlue);
    } else {
        // Scaled to the inner height, the picture repeats sideways only.
        painter.drawTiledPixmap(bar, m_fill.scaled(m_fill.width(), inner.height()));
    }
}

}  // namespace pelta::skin
