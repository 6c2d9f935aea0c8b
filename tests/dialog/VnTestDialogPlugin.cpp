// A dialog plugin that adds one page between the proxy page and the information page.
#include <QLabel>

#include <cstdint>

extern "C" QWidget* VnConduvaCreatePropertyPage(std::int32_t* positionHint)
{
    *positionHint = -200;
    auto* page = new QLabel(QStringLiteral("Seite eines Zusatzmoduls"));
    page->setObjectName(QStringLiteral("pluginPage"));
    page->setWindowTitle(QStringLiteral("Zusatz"));
    return page;
}
