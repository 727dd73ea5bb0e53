#pragma once

#include <QColor>
#include <QFont>
#include <QString>

namespace pelta::skin {

// The skin's colours.
inline const QColor kBlue{2, 70, 207};
inline const QColor kBody{232, 232, 232};
inline const QColor kDeepBlue{2, 34, 120};

// The window font: 8 points at 96 dpi (11 pixels). The families the window was designed for are
// Windows fonts; where they are missing, fonts of the same metrics stand in.
QFont WindowFont();
// The label font of the image lines.
QFont LabelFont();
// The caption of the title bar: bold, 8 points.
QFont CaptionFont();

// The application-wide base style and the window's style sheet (from the resources).
void InstallStyle();
QString StyleSheet();

}  // namespace pelta::skin
