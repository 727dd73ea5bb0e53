#pragma once

#include <QButtonGroup>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace pelta::skin {

// A captioned group of radio items in one column. Clicked() is raised by a click on an item
// (after it is chosen) and by a click on the group's own area, which chooses nothing.
class RadioGroup : public QWidget {
    Q_OBJECT

public:
    RadioGroup(const QString& caption, const QStringList& items, int topMargin, QWidget* parent);

    QString Caption() const { return m_caption; }
    // -1 when no item is chosen.
    int ItemIndex() const;
    void SetItemIndex(int index);
    QRadioButton* Item(int index) const { return m_items.at(index); }
    int ItemCount() const { return static_cast<int>(m_items.size()); }

    // Lays the items out in the group's present size.
    void Arrange();

signals:
    void Clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    int CaptionHeight() const;

    QString m_caption;
    int m_topMargin;
    QButtonGroup m_group;
    std::vector<QRadioButton*> m_items;
    bool m_pressed = false;
};

}  // namespace pelta::skin
