#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

class QToolButton;

namespace pelta::skin {

// The skinned frame that takes the place of the system's border and title bar: it draws our
// title bar (icon, caption, close, minimise and a custom button without an action), moves
// the window when the title bar is dragged and resizes it from a band along the edges.
class Frame : public QWidget {
    Q_OBJECT

public:
    static constexpr int kTitleHeight = 30;
    static constexpr int kBand = 5;
    static constexpr int kPieceWidth = 97;
    static constexpr QSize kMinimumSize{125, 50};

    explicit Frame(QWidget* window);
    ~Frame() override;

    QString Caption() const { return m_caption; }
    void SetCaption(const QString& caption);

    QToolButton* CloseButton() const { return m_close; }
    QToolButton* MinimizeButton() const { return m_minimize; }
    QToolButton* CustomButton() const { return m_custom; }

    // Which window edges lie under a point given in the window's coordinates.
    Qt::Edges EdgesAt(QPoint windowPos) const;
    // The largest size the window may take: the work area of its screen.
    QSize MaximumWindowSize() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PlaceButtons();
    void UpdateLimits();
    bool StartDrag(QPoint globalPos, Qt::Edges edges);
    void DragTo(QPoint globalPos);

    QWidget* m_window;
    QString m_caption;
    QPixmap m_left;
    QPixmap m_middle;
    QPixmap m_right;
    QPixmap m_icon;
    QToolButton* m_close;
    QToolButton* m_minimize;
    QToolButton* m_custom;

    // Our own move and resize, used where the window manager offers none.
    bool m_dragging = false;
    Qt::Edges m_dragEdges;
    QPoint m_dragStart;
    QRect m_startGeometry;
};

}  // namespace pelta::skin
