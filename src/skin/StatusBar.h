#pragma once

#include <QString>
#include <QWidget>

#include <vector>

namespace pelta::skin {

// A status bar of fixed-width text panels, without a size grip.
class StatusBar : public QWidget {
public:
    StatusBar(std::vector<int> panelWidths, QWidget* parent);

    int PanelCount() const { return static_cast<int>(m_panels.size()); }
    int PanelWidth(int index) const { return m_panels.at(index).width; }
    QString PanelText(int index) const { return m_panels.at(index).text; }
    void SetPanelText(int index, const QString& text);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    struct Panel {
        int width;
        QString text;
    };
    std::vector<Panel> m_panels;
};

}  // namespace pelta::skin
