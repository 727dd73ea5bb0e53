/*
 * Paints a decorative bevel in white and grey, sized to the widget at each paint, and lets mouse
 * events pass through to what lies beneath.
 */
#include "skin/Bevel.h"

#include <QPainter>

namespace pelta::skin {

Bevel::Bevel(Shape shape, QWidget* parent) : QWidget(parent), m_shape(shape) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Bevel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor light = Qt::white;
    const QColor shadow(160, 160, 160);
    const int w = width();
    const int h = height();
    if (m_shape == Shape::TopLine) {
        painter.setPen(light);
        painter.drawLine(0, 0, w - 1, 0);
        painter.setPen(shadow);
        painter.drawLine(0, 1, w - 1, 1);
        return;
    }
    // Raised frame: light outer top-left, shadow inner, as a double line.
    painter.setPen(light);
    // At width 100 the white outline covers columns 1 to 99 and the grey one 0 to 98; grey, drawn
    // last, wins where they cross.
    painter.drawRect(1, 1, w - 2, h - 2);
    painter.setPen(shadow);
    painter.drawRect(0, 0, w - 2, h - 2);
}

}  // namespace pelta::skin
