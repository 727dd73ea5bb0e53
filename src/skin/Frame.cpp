/*
 * Paints the window's title bar and body, and does the moving and resizing that a frameless window
 * lacks. An event filter on the whole application sees mouse events for the window and its
 * children. A left press goes through EdgesAt to StartDrag, which first offers the drag to the
 * window manager. If that declines, m_dragging stays set until release, and each move goes to
 * DragTo. Showing the window or changing its screen refreshes the maximum size that DragTo clamps
 * to.
 */
#include "skin/Frame.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolButton>
#include <QWindow>

#include <algorithm>

#include "skin/Style.h"

namespace pelta::skin {

namespace {

// None draws the plain coloured box with no mark on it.
enum class Glyph { Close, Minimize, None };

// A title-bar button that draws its own glyph.
class TitleButton : public QToolButton {
public:
    TitleButton(Glyph glyph, const QString& name, QWidget* parent)
        : QToolButton(parent), m_glyph(glyph) {
        setObjectName(name);
        // A click on a title button must not take the keyboard focus from the field being edited.
        setFocusPolicy(Qt::NoFocus);
        setAutoRaise(true);
        setFixedSize(21, 19);
        // Hover makes Qt repaint the button when the pointer enters or leaves, which paintEvent
        // needs because its colour depends on underMouse().
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half a pixel inwards puts the one-pixel outline on pixel centres, so antialiasing
        // doesn't smear it over two rows.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QColor fill = m_glyph == Glyph::Close ? QColor(215, 70, 40) : QColor(40, 100, 230);
        if (underMouse()) fill = fill.lighter(125);
        if (isDown()) fill = fill.darker(120);
        painter.setPen(QPen(Qt::white, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(QPen(Qt::white, 2));
        const QPointF c = box.center();
        if (m_glyph == Glyph::Close) {
            painter.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
            painter.drawLine(c + QPointF(-4, 4), c + QPointF(4, -4));
        } else if (m_glyph == Glyph::Minimize) {
            painter.drawLine(c + QPointF(-4, 4), c + QPointF(3, 4));
        }
    }

private:
    Glyph m_glyph;
};

}  // namespace

// The frame is a child of the window it serves and changes that window's flags, minimum size and
// icon. The buttons are children of the frame, so Qt deletes them with it.
Frame::Frame(QWidget* window)
    : QWidget(window),
      m_window(window),
      m_left(":/skin/title_left.png"),
      m_middle(":/skin/title_middle.png"),
      m_right(":/skin/title_right.png"),
      m_icon(":/skin/icon.png") {
    // Without tracking, moves arrive only while a button is held, and the resize cursors would not
    // appear on hover.
    setMouseTracking(true);
    setAutoFillBackground(false);
    m_close = new TitleButton(Glyph::Close, "CloseButton", this);
    m_minimize = new TitleButton(Glyph::Minimize, "MinimizeButton", this);
    // The custom button has neither a picture nor an action.
    m_custom = new TitleButton(Glyph::None, "CustomButton", this);
    connect(m_close, &QToolButton::clicked, m_window, &QWidget::close);
    connect(m_minimize, &QToolButton::clicked, m_window, &QWidget::showMinimized);
    // Changing the flags of a visible window hides it, so the frame should be built before the
    // window is shown.
    m_window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                             Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
    m_window->setMinimumSize(kMinimumSize);
    m_window->setWindowIcon(QIcon(m_icon));
    // Mouse events go to the child under the pointer, so a filter on the frame alone would miss
    // the parts of the edge band that other widgets cover.
    qApp->installEventFilter(this);
    PlaceButtons();
}

// The filter comes off first, while the members it reads still exist.
Frame::~Frame() {
    qApp->removeEventFilter(this);
}

void Frame::SetCaption(const QString& caption) {
    m_caption = caption;
    update();
}

// A corner gives two flags. In a window 400 wide, x from 0 to 4 is the left edge and 395 to 399
// the right; the point (2, 3) gives left and top together.
Qt::Edges Frame::EdgesAt(QPoint p) const {
    Qt::Edges edges;
    if (p.x() < kBand) edges |= Qt::LeftEdge;
    if (p.x() >= m_window->width() - kBand) edges |= Qt::RightEdge;
    if (p.y() < kBand) edges |= Qt::TopEdge;
    if (p.y() >= m_window->height() - kBand) edges |= Qt::BottomEdge;
    return edges;
}

QSize Frame::MaximumWindowSize() const {
    const QScreen* screen =
        m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    // With no screen at all, Qt's own largest widget size stands for no limit.
    return screen ? screen->availableGeometry().size() : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void Frame::UpdateLimits() {
    // A work area smaller than kMinimumSize must not push the maximum below the minimum, since
    // std::clamp in DragTo needs its bounds in order.
    const QSize most = MaximumWindowSize().expandedTo(kMinimumSize);
    m_window->setMaximumSize(most);
}

// Works from the right edge leftwards. At a width of 400 the 21-pixel buttons land at x = 372, 349
// and 326, all at y = (30 - 19) / 2 = 5, just below the resize band.
void Frame::PlaceButtons() {
    const int y = (kTitleHeight - m_close->height()) / 2;
    int x = width() - 7 - m_close->width();
    for (QToolButton* button : {m_close, m_minimize, m_custom}) {
        button->move(x, y);
        x -= button->width() + 2;
    }
}

void Frame::resizeEvent(QResizeEvent*) {
    PlaceButtons();
}

void Frame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int w = width();
    const int h = height();
    painter.fillRect(QRect(0, kTitleHeight, w, h - kTitleHeight), kBody);
    // Title bar: the middle piece stretched, the two end pieces at their own width on top.
    painter.fillRect(QRect(0, 0, w, kTitleHeight), kDeepBlue);
    // Under 194 pixels (twice kPieceWidth) no room is left between the end pieces, and the width
    // stops at 0 instead of going negative.
    painter.drawPixmap(QRect(kPieceWidth, 0, std::max(0, w - 2 * kPieceWidth), kTitleHeight),
                       m_middle);
    // Source and target get the same width, so a very narrow frame cuts the piece off rather than
    // squeezing it.
    painter.drawPixmap(QRect(0, 0, std::min(kPieceWidth, w), kTitleHeight), m_left,
                       QRect(0, 0, std::min(kPieceWidth, w), m_left.height()));
    if (w > kPieceWidth) painter.drawPixmap(w - kPieceWidth, 0, m_right);
    painter.drawPixmap(7, (kTitleHeight - 16) / 2, m_icon);
    painter.setFont(CaptionFont());
    painter.setPen(Qt::white);
    // The custom button is the leftmost of the three, so the caption must end before it.
    const int captionRight = m_custom->x() - 4;
    painter.drawText(QRect(28, 0, std::max(0, captionRight - 28), kTitleHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, m_caption);
    painter.setPen(kBlue);
    // A one-pixel pen draws one pixel beyond the given width and height, so the rectangle is one
    // short to keep its right and bottom lines inside the widget.
    painter.drawRect(QRect(0, kTitleHeight - 1, w - 1, h - kTitleHeight));
}

// Returns true on both paths, so the press is consumed. When the window manager takes the drag,
// m_dragging stays false and later moves are left alone.
bool Frame::StartDrag(QPoint globalPos, Qt::Edges edges) {
    QWindow* handle = m_window->windowHandle();
    // The window manager's own move and resize feel native and respect its rules.
    if (handle) {
        const bool started = edges ? handle->startSystemResize(edges) : handle->startSystemMove();
        if (started) return true;
    }
    // DragTo measures from this starting point, not from the previous move, so clamping at a size
    // limit leaves no lasting offset.
    m_dragging = true;
    m_dragEdges = edges;
    m_dragStart = globalPos;
    m_startGeometry = m_window->geometry();
    return true;
}

void Frame::DragTo(QPoint globalPos) {
    const QPoint delta = globalPos - m_dragStart;
    QRect g = m_startGeometry;
    if (!m_dragEdges) {
        m_window->move(g.topLeft() + delta);
        return;
    }
    const QSize least = m_window->minimumSize();
    const QSize most = m_window->maximumSize();
    // The size is clamped first and the left edge derived from it, so the right edge stays put.
    // QRect::right() is left + width - 1: from left 100 and width 400, a drag of 50 gives width
    // 350 and left 499 + 1 - 350 = 150.
    if (m_dragEdges & Qt::LeftEdge) {
        const int wanted = std::clamp(g.width() - delta.x(), least.width(), most.width());
        g.setLeft(g.right() + 1 - wanted);
    }
    if (m_dragEdges & Qt::RightEdge)
        g.setWidth(std::clamp(g.width() + delta.x(), least.width(), most.width()));
    if (m_dragEdges & Qt::TopEdge) {
        const int wanted = std::clamp(g.height() - delta.y(), least.height(), most.height());
        g.setTop(g.bottom() + 1 - wanted);
    }
    if (m_dragEdges & Qt::BottomEdge)
        g.setHeight(std::clamp(g.height() + delta.y(), least.height(), most.height()));
    m_window->setGeometry(g);
}

bool Frame::eventFilter(QObject* watched, QEvent* event) {
    // An application filter also receives events for objects that are not widgets, so this test
    // must come before the cast.
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Dialogs and other top-level windows keep their normal mouse handling.
    if (widget->window() != m_window) return false;
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::ScreenChangeInternal:
            // Children get Show events too; only the window's own matter here.
            if (widget == m_window) UpdateLimits();
            return false;
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return false;
            const QPoint inWindow = widget->mapTo(m_window, mouse->position().toPoint());
            const Qt::Edges edges = EdgesAt(inWindow);
            // A press on a title button has the button as its widget, so it stays a click. The
            // edge band takes precedence: the top five rows of the title bar resize rather than
            // move.
            const bool onTitle = widget == this && mouse->position().y() < kTitleHeight;
            if (!edges && !onTitle) return false;
            return StartDrag(mouse->globalPosition().toPoint(), edges);
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (m_dragging) {
                DragTo(mouse->globalPosition().toPoint());
                return true;
            }
            if (mouse->buttons() == Qt::NoButton &&
                (widget == this || widget == m_window || widget->hasMouseTracking())) {
                const Qt::Edges edges =
                    EdgesAt(widget->mapTo(m_window, mouse->position().toPoint()));
                Qt::CursorShape shape = Qt::ArrowCursor;
                // Corners are compared exactly and first, because the single-edge tests below
                // would match them too.
                if (edges == (Qt::LeftEdge | Qt::TopEdge) ||
                    edges == (Qt::RightEdge | Qt::BottomEdge))
                    shape = Qt::SizeFDiagCursor;
                else if (edges == (Qt::RightEdge | Qt::TopEdge) ||
                         edges == (Qt::LeftEdge | Qt::BottomEdge))
                    shape = Qt::SizeBDiagCursor;
                else if (edges & (Qt::LeftEdge | Qt::RightEdge))
                    shape = Qt::SizeHorCursor;
                else if (edges)
                    shape = Qt::SizeVerCursor;
                // Set on the window, the shape also shows over children that have no cursor of
                // their own.
                m_window->setCursor(shape);
            }
            return false;
        }
        case QEvent::MouseButtonRelease:
            if (m_dragging && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                m_dragging = false;
                return true;
            }
            return false;
        case QEvent::MouseButtonDblClick:
            // No maximise: a double click on the title bar does nothing.
            return widget == this &&
                   static_cast<QMouseEvent*>(event)->position().y() < kTitleHeight;
        default:
            return false;
    }
}

}  // namespace pelta::skin
