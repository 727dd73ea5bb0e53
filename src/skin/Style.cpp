#include "skin/Style.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QStyleFactory>

namespace pelta::skin {

namespace {

// The Windows fonts the window was drawn with; 8 points at 96 dpi are 11 pixels.
const QStringList kDesignFamilies{"MS Sans Serif", "Microsoft Sans Serif", "Tahoma"};

QFont MakeFont(const QStringList& families, bool bold) {
    QFont font;
    font.setFamilies(families);
    // The stand-ins run wider than the bitmap fonts of the design: one pixel less makes every
    // text fit the room it was given.
    const QStringList installed = QFontDatabase::families();
    int pixels = 10;
    for (const QString& family : families) {
        if (!installed.contains(family, Qt::CaseInsensitive)) continue;
        if (kDesignFamilies.contains(family, Qt::CaseInsensitive)) pixels = 11;
        break;
    }
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

// Liberation Sans has Arial's metrics, the nearest free match to these Windows fonts.
QFont WindowFont() {
    return MakeFont({"MS Sans Serif", "Microsoft Sans Serif", "Tahoma", "Liberation Sans", "Arial",
                     "DejaVu Sans"},
                    false);
}

QFont LabelFont() {
    return MakeFont({"Microsoft Sans Serif", "MS Sans Serif", "Tahoma", "Liberation Sans", "Arial",
                     "DejaVu Sans"},
                    false);
}

QFont CaptionFont() {
    return MakeFont({"Tahoma", "Microsoft Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans"},
                    true);
}

void InstallStyle() {
    // Fusion draws the same on every platform, so the style sheet looks the same everywhere.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
}

QString StyleSheet() {
    QFile file(":/skin/pelta.qss");
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace pelta::skin
