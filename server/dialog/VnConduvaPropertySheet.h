// The modal property sheet on which the user edits a working copy of the connection settings.
#pragma once

#include "server/settings/VnConfigData.h"

#include <QDialog>

#include <cstdint>
#include <map>

class QPushButton;
class QTabWidget;
class CVnConduvaPropertySheet_Proxy;
class CVnConduvaPropertySheet_About;

class CVnConduvaPropertySheet : public QDialog {
    Q_OBJECT

public:
    static constexpr std::int32_t ProxyPageHint = -300;
    static constexpr std::int32_t AboutPageHint = -100;
    static const QString Title;

    explicit CVnConduvaPropertySheet(QWidget* parent = nullptr);
    ~CVnConduvaPropertySheet() override;

    // The record the pages edit.
    CConfigData& WorkingCopy() { return m_workingCopy; }
    // The record as the last successful Apply or OK left it: what the caller takes over.
    const CConfigData& SavedCopy() const { return m_savedCopy; }
    // Sets both the working copy and the saved copy, before the sheet is shown.
    void SetRecord(const CConfigData& record);

    // Adds page at hint (ascending hints give the tab order); the tab text is the page's window
    // title. The sheet owns the page; when the hint is taken the page is destroyed and false
    // comes back.
    bool InsertPage(std::int32_t hint, QWidget* page);
    int PageCount() const { return static_cast<int>(m_pages.size()); }

    // Shows the sheet modally: 1 when the user saved changes (OK or Apply), 0 otherwise.
    int DoModal();

    // Apply: every page saves; false when a page refused, which then becomes the current one.
    bool Apply();

    CVnConduvaPropertySheet_Proxy& ProxyPage() { return *m_proxyPage; }
    CVnConduvaPropertySheet_About& AboutPage() { return *m_aboutPage; }
    QTabWidget& Tabs() { return *m_tabs; }
    QPushButton& OkButton() { return *m_ok; }
    QPushButton& CancelButton() { return *m_cancel; }
    QPushButton& ApplyButton() { return *m_apply; }

    void SetChanged();
    bool IsChanged() const { return m_changed; }
    bool WasSaved() const { return m_saved; }

private:
    void _rebuildTabs();
    void _onOk();

    CConfigData m_workingCopy;
    CConfigData m_savedCopy;
    std::map<std::int32_t, QWidget*> m_pages;
    QTabWidget* m_tabs = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_apply = nullptr;
    CVnConduvaPropertySheet_Proxy* m_proxyPage = nullptr;
    CVnConduvaPropertySheet_About* m_aboutPage = nullptr;
    bool m_changed = false;
    bool m_saved = false;
};
