#include "skin/StatusBar.h"

#include <QPainter>

#include "skin/Style.h"

namespace pelta::skin {

StatusBar::StatusBar(std::vector<int> panelWidths, QWidget* parent) : QWidget(parent) {
    for (int w : panelWidths) m_panels.push_back({w, QString()});
    setMouseTracking(true);
}

void StatusBar::SetPanelText(int index, const QString& text) {
    m_panels.at(index).text = text;
    update();
}

void StatusBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kBody);
    painter.setFont(font());
    const QColor shadow(160, 160, 160);
    int x = 0;
    for (const Panel& panel : m_panels) {
        const QRect box(x, 2, panel.width - 2, height() - 2);
        painter.setPen(shadow);
        painter.drawLine(box.topLeft(), box.topRight());
        painter.drawLine(box.topLeft(), box.bottomLeft());
        painter.setPen(Qt::white);
        painter.drawLine(box.bottomLeft(), box.bottomRight());
        painter.drawLine(box.topRight(), box.bottomRight());
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textBox = box.adjusted(3, 1, -2, 0);
        painter.drawText(
            textBox, Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(panel.text, Qt::ElideNone, textBox.width()));
        x += panel.width;
    }
}

}  // namespace pelta::skin
