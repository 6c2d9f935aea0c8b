/*
 * Lays out a static information page with a drawn logo, the product name and a version line, all
 * created in the constructor. Positions are given in dialog units relative to the page, and the
 * window title serves as the tab text in the property sheet.
 */
#include "server/dialog/VnConduvaPropertySheet_About.h"

#include "server/dialog/VnDialogUnits.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>

const QString CVnConduvaPropertySheet_About::ProductName = QStringLiteral("Varnel Conduva");
const QString CVnConduvaPropertySheet_About::Version = QStringLiteral("1.73.02.0125");

namespace {

// The maker's word mark, drawn rather than shipped as a picture file.
QPixmap DrawLogo(const QSize& size)
{
    QPixmap logo(size);
    logo.fill(QColor(0x00, 0x4b, 0x8d));
    QPainter painter(&logo);
    QFont font = painter.font();
    font.setBold(true);
    // The text is 6 pixels lower than the picture but at least 8: a height of 20 gives 14, a
    // height of 10 gives 8.
    font.setPixelSize(qMax(8, size.height() - 6));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(logo.rect(), Qt::AlignCenter, QStringLiteral("VARNEL"));
    return logo;
}

}  // namespace

CVnConduvaPropertySheet_About::CVnConduvaPropertySheet_About(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("About"));

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("ctl204"));
    VnPlaceInDialogUnits(*logo, *this, 7, 7, 81, 13);
    // The label must be placed first, because the picture is drawn at the label's size.
    logo->setPixmap(DrawLogo(logo->size()));

    auto* product = new QLabel(ProductName, this);
    product->setObjectName(QStringLiteral("productName"));
    // Only the position is taken from dialog units; adjustSize then fits the label to its text.
    product->move(VnDialogUnitsToPixels(*this, 7, 45, 0, 0).topLeft());
    product->adjustSize();

    // Set when the page is initialised.
    auto* version = new QLabel(this);
    // Gives the object name "ctl1022".
    version->setObjectName(QStringLiteral("ctl%1").arg(IdVersion));
    VnPlaceInDialogUnits(*version, *this, 7, 63, 175, 8);
    version->setText(QStringLiteral("Version ") + Version);
}
