#pragma once

#include <QWidget>

namespace pelta::skin {

// A raised bevel: a line along the top of its rectangle, or a frame around it.
class Bevel : public QWidget {
public:
    enum class Shape { TopLine, Frame };

    Bevel(Shape shape, QWidget* parent);
    Shape GetShape() const { return m_shape; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Shape m_shape;
};

}  // namespace pelta::skin
