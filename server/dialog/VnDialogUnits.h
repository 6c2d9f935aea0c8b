// Dialog layouts are given in dialog units of the dialog font: a quarter of the average width of
// the letters A-Z and a-z horizontally, an eighth of the character height vertically.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QWidget>

inline QRect VnDialogUnitsToPixels(const QWidget& reference, int x, int y, int width, int height)
{
    const QFontMetrics metrics(reference.font());
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int unitX = (metrics.horizontalAdvance(letters) + 26) / 52;
    const int unitY = metrics.height();
    return QRect(x * unitX / 4, y * unitY / 8, width * unitX / 4, height * unitY / 8);
}

// Places child at its dialog-unit rectangle inside parent. A text that the font makes wider than
// the rectangle widens the control rather than being cut off.
inline void VnPlaceInDialogUnits(QWidget& child, const QWidget& parent, int x, int y, int width, int height,
                                 bool growToText = false)
{
    QRect place = VnDialogUnitsToPixels(parent, x, y, width, height);
    if (growToText) {
        place.setWidth(qMax(place.width(), child.sizeHint().width()));
    }
    child.setGeometry(place);
}
