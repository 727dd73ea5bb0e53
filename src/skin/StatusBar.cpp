/*
 * Draws a row of sunken text panels whose widths scale with the bar. Widths are worked out again
 * at each paint from the design widths, so repeated resizing adds no rounding error.
 */
#include "skin/StatusBar.h"

#include <QPainter>

#include <algorithm>
#include <cstdint>

#include "skin/Style.h"

namespace pelta::skin {

StatusBar::StatusBar(std::vector<int> panelWidths, int designWidth, QWidget* parent)
    : QWidget(parent), m_designWidth(std::max(1, designWidth)) {
    for (int w : panelWidths) m_panels.push_back({w, QString()});
    // Lets Frame's event filter see moves over the bar with no button held, so the resize cursors
    // can appear at its edges.
    setMouseTracking(true);
}

// A panel of 50 in a design width of 300, shown at 400, gives (50 * 400 * 2 + 300) / 600 = 67,
// where the exact value is 66.67.
int StatusBar::PanelWidth(int index) const {
    const int design = m_panels.at(index).width;
    // Rounded to the nearest pixel; at the design width this is the design width itself.
    return static_cast<int>((static_cast<int64_t>(design) * width() * 2 + m_designWidth) /
                            (2 * static_cast<int64_t>(m_designWidth)));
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
    for (int i = 0; i < PanelCount(); ++i) {
        const Panel& panel = m_panels[static_cast<size_t>(i)];
        const int panelWidth = PanelWidth(i);
        // Two pixels short of the panel's width, which leaves a gap before the next one.
        const QRect box(x, 2, panelWidth - 2, height() - 2);
        painter.setPen(shadow);
        painter.drawLine(box.topLeft(), box.topRight());
        painter.drawLine(box.topLeft(), box.bottomLeft());
        // White below and to the right, against the shadow above and to the left, makes the panel
        // look sunken.
        painter.setPen(Qt::white);
        painter.drawLine(box.bottomLeft(), box.bottomRight());
        painter.drawLine(box.topRight(), box.bottomRight());
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect textBox = box.adjusted(3, 1, -2, 0);
        painter.drawText(
            textBox, Qt::AlignLeft | Qt::AlignVCenter,
            painter.fontMetrics().elidedText(panel.text, Qt::ElideNone, textBox.width()));
        // Advances by the rounded width, so neighbouring panels neither overlap nor drift apart.
        x += panelWidth;
    }
}

}  // namespace pelta::skin
