/*
 * Lets the user edit connection settings on tabbed pages and keeps two records: the working copy,
 * which the proxy page writes as the user edits, and the saved copy, which changes only on a
 * successful Apply or OK. A page's change signal marks the sheet as changed and enables the Apply
 * button. SetRecord fills both copies before DoModal runs the sheet, and the caller then reads the
 * saved copy.
 */
#include "server/dialog/VnConduvaPropertySheet.h"

#include "server/dialog/VnConduvaPropertySheet_About.h"
#include "server/dialog/VnConduvaPropertySheet_Proxy.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

const QString CVnConduvaPropertySheet::Title = QStringLiteral("Varnel Internetoptionen");

namespace {

// The state the working copy has before the caller's record is copied in.
CConfigData InitialWorkingCopy()
{
    // Port 1 is the lowest value the proxy page accepts, so an untouched sheet can be applied; 0
    // would be refused.
    CConfigData record;
    record.m_UseSystemProxy = false;
    record.m_ProxyMode = ProxyNone;
    record.m_ProxyPort = 1;
    record.m_ProxyNoLocal = false;
    record.m_UseSystemConnection = false;
    record.m_DialMode = DialRequired;
    record.m_SessionFlags = 0;
    return record;
}

}  // namespace

// The saved copy is initialised from the working copy, which relies on the working copy being
// declared first in the class.
CVnConduvaPropertySheet::CVnConduvaPropertySheet(QWidget* parent)
    : QDialog(parent), m_workingCopy(InitialWorkingCopy()), m_savedCopy(m_workingCopy)
{
    setWindowTitle(Title);
    m_tabs = new QTabWidget(this);

    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    m_apply = buttons->addButton(QStringLiteral("&Übernehmen"), QDialogButtonBox::ApplyRole);
    m_ok->setDefault(true);
    m_apply->setEnabled(false);
    // OK goes through _onOk and not straight to accept, so the sheet stays open when a page
    // refuses its input.
    connect(m_ok, &QPushButton::clicked, this, &CVnConduvaPropertySheet::_onOk);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, &CVnConduvaPropertySheet::Apply);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);

    // The page keeps a reference to the working copy, so that member has to be assigned to and
    // never replaced.
    m_proxyPage = new CVnConduvaPropertySheet_Proxy(m_workingCopy);
    connect(m_proxyPage, &CVnConduvaPropertySheet_Proxy::Changed, this, &CVnConduvaPropertySheet::SetChanged);
    InsertPage(ProxyPageHint, m_proxyPage);
    m_aboutPage = new CVnConduvaPropertySheet_About;
    InsertPage(AboutPageHint, m_aboutPage);
}

CVnConduvaPropertySheet::~CVnConduvaPropertySheet()
{
    // Pages off the tab widget are still ours.
    for (auto& [hint, page] : m_pages) {
        // Pages with a parent are deleted by Qt together with the widget that holds them; deleting
        // them here too would free them twice.
        if (page->parent() == nullptr) {
            delete page;
        }
    }
}

void CVnConduvaPropertySheet::SetRecord(const CConfigData& record)
{
    // The records must be set before Load, which reads the working copy. Filling the controls does
    // not raise the change signal, so Apply stays disabled.
    m_workingCopy = record;
    m_savedCopy = record;
    m_proxyPage->Load();
    m_proxyPage->UpdateEnabling();
}

bool CVnConduvaPropertySheet::InsertPage(std::int32_t hint, QWidget* page)
{
    if (page == nullptr) {
        return false;
    }
    // emplace leaves an existing entry alone. A second page at -300 is deleted and the proxy page
    // stays, so the caller must not use its pointer after false.
    if (!m_pages.emplace(hint, page).second) {
        delete page;
        return false;
    }
    _rebuildTabs();
    return true;
}

void CVnConduvaPropertySheet::_rebuildTabs()
{
    // clear() removes the tabs without deleting the pages, but loses the selection, hence the
    // saved pointer. The map iterates in ascending order, so -300 comes before -100.
    QWidget* current = m_tabs->currentWidget();
    m_tabs->clear();
    for (const auto& [hint, page] : m_pages) {
        m_tabs->addTab(page, page->windowTitle());
    }
    if (current != nullptr) {
        m_tabs->setCurrentWidget(current);
    }
}

void CVnConduvaPropertySheet::SetChanged()
{
    m_changed = true;
    m_apply->setEnabled(true);
}

bool CVnConduvaPropertySheet::Apply()
{
    // The page writes its fields into the working copy first; only then is that copied to the
    // saved one.
    if (!m_proxyPage->OnApply()) {
        m_tabs->setCurrentWidget(m_proxyPage);
        // The port is the one field that can make the proxy page refuse.
        m_proxyPage->Control(CVnConduvaPropertySheet_Proxy::IdPort)->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // Without a reported change the saved copy and m_saved stay as they are, so OK on an untouched
    // sheet makes DoModal return 0.
    if (m_changed) {
        m_savedCopy = m_workingCopy;
        m_saved = true;
        m_changed = false;
    }
    m_apply->setEnabled(false);
    return true;
}

void CVnConduvaPropertySheet::_onOk()
{
    if (Apply()) {
        accept();
    }
}

int CVnConduvaPropertySheet::DoModal()
{
    _rebuildTabs();
    m_tabs->setCurrentIndex(0);
    // The result of exec is not used: Apply followed by Cancel still returns 1, because the
    // applied record counts.
    exec();
    return m_saved ? 1 : 0;
}
