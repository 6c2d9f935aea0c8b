// Dialog layouts are given in dialog units of the dialog font: a quarter of the average character
// width horizontally, an eighth of the character height vertically.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QWidget>

inline QRect VnDialogUnitsToPixels(const QWidget& reference, int x, int y, int width, int height)
{
    const QFontMetrics metrics(reference.font());
    const int unitX = metrics.averageCharWidth();
    const int unitY = metrics.height();
    return QRect(x * unitX / 4, y * unitY / 8, width * unitX / 4, height * unitY / 8);
}

// Places child at its dialog-unit rectangle inside parent.
inline void VnPlaceInDialogUnits(QWidget& child, const QWidget& parent, int x, int y, int width, int height)
{
    child.setGeometry(VnDialogUnitsToPixels(parent, x, y, width, height));
}
