/*
 * Keeps a one-line label as wide as its caption: setting the text and changing the font both end
 * in Fit, which alters the width only.
 */
#include "skin/Label.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace pelta::skin {

Label::Label(const QString& text, const QRect& design, QWidget* parent, int maximumWidth)
    : QLabel(parent), m_designWidth(design.width()), m_maximumWidth(maximumWidth) {
    // Markup characters in a caption are shown as typed.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setWordWrap(false);
    setGeometry(design);
    QLabel::setText(text);
    Fit();
}

void Label::SetCaption(const QString& text) {
    QLabel::setText(text);
    Fit();
}

void Label::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) Fit();
}

void Label::Fit() {
    // horizontalAdvance keeps trailing blanks, which are part of these captions.
    int wanted = std::max(m_designWidth, QFontMetrics(font()).horizontalAdvance(text()) + 1);
    // The limit comes last, so it wins even over a larger design width: design 100 with limit 80
    // gives 80.
    if (m_maximumWidth > 0) wanted = std::min(wanted, m_maximumWidth);
    if (wanted != width()) resize(wanted, height());
}

}  // namespace pelta::skin
