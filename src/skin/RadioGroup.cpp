/*
 * Builds a column of exclusive radio buttons and draws a captioned border around them. Clicks on
 * the items are forwarded as Clicked, and the press and release handlers raise the same signal for
 * the group's own area. Button ids equal positions in m_items, so the button group alone holds the
 * choice.
 */
#include "skin/RadioGroup.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include "skin/Style.h"

namespace pelta::skin {

RadioGroup::RadioGroup(const QString& caption, const QStringList& items, int topMargin,
                       QWidget* parent)
    : QWidget(parent), m_caption(caption), m_topMargin(topMargin) {
    m_group.setExclusive(true);
    int id = 0;
    for (const QString& text : items) {
        auto* item = new QRadioButton(text, this);
        item->setObjectName(QStringLiteral("Item%1").arg(id));
        item->setFocusPolicy(Qt::StrongFocus);
        m_group.addButton(item, id++);
        m_items.push_back(item);
        // Connected to clicked rather than toggled, so SetItemIndex changes the choice without
        // raising Clicked.
        connect(item, &QRadioButton::clicked, this, &RadioGroup::Clicked);
    }
    Arrange();
}

int RadioGroup::ItemIndex() const {
    return m_group.checkedId();
}

void RadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < ItemCount()) {
        m_items[static_cast<size_t>(index)]->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button.
    m_group.setExclusive(false);
    for (QRadioButton* item : m_items) item->setChecked(false);
    // Must be restored, or several items could be chosen at once.
    m_group.setExclusive(true);
}

int RadioGroup::CaptionHeight() const {
    return QFontMetrics(font()).height();
}

void RadioGroup::Arrange() {
    // Also guards the division by the item count below.
    if (m_items.empty()) return;
    // Items share the room below the caption evenly, as a one-column group lays them out.
    const int top = CaptionHeight() / 2 + m_topMargin;
    // With height 100, caption height 16 and top margin 6, top is 14 and room 82; three items get
    // 27 each and start at 14, 41 and 68, centred in their share.
    const int room = height() - top - 4;
    const int each = room / ItemCount();
    int y = top;
    for (QRadioButton* item : m_items) {
        item->setGeometry(8, y + (each - item->sizeHint().height()) / 2, width() - 12,
                          item->sizeHint().height());
        y += each;
    }
}

void RadioGroup::resizeEvent(QResizeEvent*) {
    Arrange();
}

void RadioGroup::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics metrics(font());
    const int half = metrics.height() / 2;
    // The top line starts half a caption down, so it runs through the middle of the text.
    const QRect border = rect().adjusted(0, half, -1, -1);
    painter.setPen(isEnabled() ? kBlue : QColor(150, 150, 150));
    painter.drawRoundedRect(border, 3, 3);
    const QRect captionBox(8, 0, metrics.horizontalAdvance(m_caption) + 4, metrics.height());
    // Painted after the border to cut a gap in its line, and before the text that fills the gap.
    painter.fillRect(captionBox, palette().color(QPalette::Window));
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(captionBox.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, m_caption);
}

// Items handle their own presses, so one that arrives here is on the group's area. Accepting it
// keeps it from reaching the parent.
void RadioGroup::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void RadioGroup::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the group cancels the click, as with a button.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) emit Clicked();
}

}  // namespace pelta::skin
