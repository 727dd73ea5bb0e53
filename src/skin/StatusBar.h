#pragma once

#include <QString>
#include <QWidget>

#include <vector>

namespace pelta::skin {

// A status bar of text panels, without a size grip. At the bar's design width each panel has its
// design width; when the bar is resized, the panels keep their shares of it.
class StatusBar : public QWidget {
public:
    StatusBar(std::vector<int> panelWidths, int designWidth, QWidget* parent);

    int PanelCount() const { return static_cast<int>(m_panels.size()); }
    int PanelWidth(int index) const;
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
    int m_designWidth;
};

}  // namespace pelta::skin
