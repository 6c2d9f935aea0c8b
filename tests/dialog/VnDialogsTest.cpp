// The dialogs on Qt's offscreen platform: the property sheet's rules, the questions, plugins,
// and the C entry points called from a worker thread as the server calls them.
#include "server/dialog/VnCertificateDialog.h"
#include "server/dialog/VnConduvaPropertySheet.h"
#include "server/dialog/VnConduvaPropertySheet_About.h"
#include "server/dialog/VnConduvaPropertySheet_Proxy.h"
#include "server/dialog/VnCredentialsDialog.h"
#include "server/dialog/VnDesktopProxySettings.h"
#include "server/dialog/VnDialogPluginLoader.h"
#include "server/dialog/VnDialogsModule.h"
#include "server/dialog/VnDialupChooserDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <future>
#include <memory>

using Proxy = CVnConduvaPropertySheet_Proxy;

Q_DECLARE_METATYPE(CConfigData)

namespace {

// In the order of the mode numbers 0 to 3 that the data rows below use.
const int RadioIds[] = {Proxy::IdModeNone, Proxy::IdModeAuto, Proxy::IdModeManual, Proxy::IdModeScript};
// Captions are listed along with the fields because they must go grey together: 208, 210 and 211
// are captions, 212 is the example text and 1017 the check box for local addresses. In the script
// group 213 is the caption.
const int ManualIds[] = {208, 1013, 210, 1014, 211, 1015, 212, 1017};
const int ScriptIds[] = {213, 1016};

// The sheet shown (not modal) so that its pages receive their show events.
class ShownSheet {
public:
    // The record is set before show(), so the page's first show event already finds it. A counter
    // takes the place of the beep, so tests can check how often the sheet complained.
    explicit ShownSheet(const CConfigData& record)
    {
        sheet.SetRecord(record);
        sheet.ProxyPage().SetBeep([this] { ++beeps; });
        sheet.show();
    }

    Proxy& Page() { return sheet.ProxyPage(); }
    QWidget* Control(int id) { return Page().Control(id); }
    // Null when the control is some other kind of widget; the tests use the result directly, so
    // pass only the id of a line edit.
    QLineEdit* Edit(int id) { return qobject_cast<QLineEdit*>(Control(id)); }
    QAbstractButton* Button(int id) { return qobject_cast<QAbstractButton*>(Control(id)); }

    // Replaces a field's text the way a user does: select all, type.
    void Type(int id, const QString& text)
    {
        QLineEdit* edit = Edit(id);
        edit->selectAll();
        // Typing over a selection replaces it, but an empty text would send no key at all and
        // leave the old contents standing, so it becomes a press of Delete.
        if (text.isEmpty()) {
            QTest::keyClick(edit, Qt::Key_Delete);
        } else {
            // Key presses go through the field's validator, which setText() would bypass; the
            // digits-only rule can be tested only this way.
            QTest::keyClicks(edit, text);
        }
    }

    // True only if every listed control has the wanted state. With enabled = false it means that
    // all are grey, so it is not the opposite of the call with true: a half enabled group fails
    // both.
    bool AllEnabled(const int* ids, std::size_t count, bool enabled)
    {
        for (std::size_t index = 0; index < count; ++index) {
            if (Control(ids[index])->isEnabled() != enabled) {
                return false;
            }
        }
        return true;
    }
    // Takes the length from the array type, so the id tables above can be passed by name without a
    // count that might go stale.
    template <std::size_t N>
    bool AllEnabled(const int (&ids)[N], bool enabled)
    {
        return AllEnabled(ids, N, enabled);
    }

    CVnConduvaPropertySheet sheet;
    int beeps = 0;
};

// The fields not set here keep their defaults, and tests rely on two of them: the port 8080 and
// the exclusion list "localhost".
CConfigData ManualRecord()
{
    CConfigData record = CConfigData::Defaults();
    record.m_UseSystemProxy = false;
    record.m_ProxyMode = ProxyManual;
    return record;
}

// Answers the worker's dialog once it is up. The dialog runs its own loop on this thread, inside
// whatever wait this thread is in, so the answer comes from a timer that fires in that loop.
template <typename Dialog, typename Action>
void AnswerWhenShown(Action action)
{
    // The timer has no parent and deletes itself after the answer. Until a fitting dialog shows up
    // it keeps asking every 10 milliseconds.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        // The cast leaves a modal window of another class alone, so an answer can't go to the
        // wrong kind of dialog.
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible()) {
            // Stopped before the action runs, because the action may close the dialog or process
            // events, and a further tick could then answer a second time.
            timer->stop();
            timer->deleteLater();
            action(*dialog);
        }
    });
    timer->start();
}

// Calling get() straight away would block this thread, and with it the event loop the dialog
// needs, so both threads would wait for each other. qWaitFor gives up after its own time limit,
// hence the loop around it; there is no overall limit, so a dialog that is never answered hangs
// the test.
template <typename Result>
Result WaitForWorker(std::future<Result>& result)
{
    // The worker ends once its dialog is answered; the events it waits for run here meanwhile.
    while (!QTest::qWaitFor([&result] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    }
    // The future is ready by now, so this doesn't block; an exception thrown in the worker comes
    // out here. A future can be read this way only once.
    return result.get();
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration, with initTestCase once before
// the others. A slot whose name ends in _data fills the table for the slot of the same name, which
// then runs once per row.
class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void defaultRecordDisablesEveryGroup();
    void enablingFollowsSystemProxyAndMode_data();
    void enablingFollowsSystemProxyAndMode();
    void clickingThroughTheModes();
    void loadShowsTheRecord();
    void editsReachTheWorkingCopyAndOkSavesThem();
    void portRule_data();
    void portRule();
    void portFieldTakesFiveCharacters();
    void pageReloadsWhenItBecomesActive();
    void keyboardOrderFollowsThePage();
    void cancelKeepsTheRecord();
    void applyThenCancelKeepsWhatWasApplied();
    void okWithoutChangesSavesNothing();
    void titleTabsAndVersionLine();
    void pluginPagesGoByTheirHints();
    void untrustedPluginsAreSkipped();
    void desktopSettingsCommand_data();
    void desktopSettingsCommand();

    void proxyCredentialsDialog();
    void serverCredentialsDialog();
    void certificateDialogDefaultsToRefusal();
    void dialupChooser();

    void entryPointsFromAWorkerThread();
    void screenshots();

private:
    QTemporaryDir m_home;
};

// Both folders are redirected before the first sheet is built, so the user's own settings and
// plugins stay out of the tests. The plugin tests further down count on the data folder being this
// one.
void TestDialogs::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("data"))));
}

// The default record uses the system's proxy, which greys out all three groups, while the button
// that opens the system's settings stays usable. Apply is off because loading a record doesn't
// count as a change.
void TestDialogs::defaultRecordDisablesEveryGroup()
{
    ShownSheet shown(CConfigData::Defaults());
    QVERIFY(shown.Button(Proxy::IdUseSystemProxy)->isChecked());
    QVERIFY(shown.AllEnabled(RadioIds, false));
    QVERIFY(shown.AllEnabled(ManualIds, false));
    QVERIFY(shown.AllEnabled(ScriptIds, false));
    QVERIFY(shown.Control(Proxy::IdSystemSettings)->isEnabled());
    QVERIFY(!shown.sheet.ApplyButton().isEnabled());
}

void TestDialogs::enablingFollowsSystemProxyAndMode_data()
{
    QTest::addColumn<bool>("useSystem");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("radios");
    QTest::addColumn<bool>("manual");
    QTest::addColumn<bool>("script");
    // The first two rows store a mode that would enable a group by itself; the ticked system box
    // must win over it.
    QTest::newRow("system, manual") << true << 2 << false << false << false;
    QTest::newRow("system, script") << true << 3 << false << false << false;
    QTest::newRow("none") << false << 0 << true << false << false;
    QTest::newRow("auto") << false << 1 << true << false << false;
    QTest::newRow("manual") << false << 2 << true << true << false;
    QTest::newRow("script") << false << 3 << true << false << true;
}

void TestDialogs::enablingFollowsSystemProxyAndMode()
{
    QFETCH(bool, useSystem);
    QFETCH(int, mode);
    QFETCH(bool, radios);
    QFETCH(bool, manual);
    QFETCH(bool, script);
    CConfigData record = CConfigData::Defaults();
    record.m_UseSystemProxy = useSystem;
    record.m_ProxyMode = mode;
    ShownSheet shown(record);
    QVERIFY(shown.AllEnabled(RadioIds, radios));
    QVERIFY(shown.AllEnabled(ManualIds, manual));
    QVERIFY(shown.AllEnabled(ScriptIds, script));
}

// Manual mode is stored under a ticked system box from the start. Unticking the box must therefore
// enable the radio buttons and the manual group in one go, with no click on a mode.
void TestDialogs::clickingThroughTheModes()
{
    CConfigData record = CConfigData::Defaults();
    record.m_ProxyMode = ProxyManual;
    ShownSheet shown(record);
    QVERIFY(shown.AllEnabled(ManualIds, false));

    shown.Button(Proxy::IdUseSystemProxy)->click();
    QVERIFY(!shown.sheet.WorkingCopy().m_UseSystemProxy);
    QVERIFY(shown.AllEnabled(RadioIds, true));
    QVERIFY(shown.AllEnabled(ManualIds, true));
    QVERIFY(shown.AllEnabled(ScriptIds, false));
    QVERIFY(shown.sheet.ApplyButton().isEnabled());

    shown.Button(Proxy::IdModeScript)->click();
    // QCOMPARE wants the same type on both sides, so the enumerator is converted to the field's
    // std::int32_t.
    QCOMPARE(shown.sheet.WorkingCopy().m_ProxyMode, std::int32_t(ProxyScript));
    QVERIFY(shown.AllEnabled(ManualIds, false));
    QVERIFY(shown.AllEnabled(ScriptIds, true));

    // Back to the system's settings: everything below the check box goes grey again.
    shown.Button(Proxy::IdUseSystemProxy)->click();
    QVERIFY(shown.AllEnabled(RadioIds, false));
    QVERIFY(shown.AllEnabled(ScriptIds, false));
}

void TestDialogs::loadShowsTheRecord()
{
    CConfigData record = ManualRecord();
    record.m_ProxyAddress = "cache.intern";
    record.m_ProxyPort = 3128;
    record.m_ProxyExclude = "localhost;*.intern";
    record.m_ProxyNoLocal = false;
    record.m_ProxyScript = "http://wpad/wpad.dat";
    ShownSheet shown(record);
    QVERIFY(!shown.Button(Proxy::IdUseSystemProxy)->isChecked());
    QVERIFY(shown.Button(Proxy::IdModeManual)->isChecked());
    QCOMPARE(shown.Edit(Proxy::IdAddress)->text(), QStringLiteral("cache.intern"));
    QCOMPARE(shown.Edit(Proxy::IdPort)->text(), QStringLiteral("3128"));
    QCOMPARE(shown.Edit(Proxy::IdExclude)->text(), QStringLiteral("localhost;*.intern"));
    QVERIFY(!shown.Button(Proxy::IdNoLocal)->isChecked());
    QCOMPARE(shown.Edit(Proxy::IdScript)->text(), QStringLiteral("http://wpad/wpad.dat"));

    // A mode outside the four checks no button; the groups keep the state they had.
    record.m_ProxyMode = 7;
    ShownSheet unknown(record);
    for (const int id : RadioIds) {
        QVERIFY(!unknown.Button(id)->isChecked());
    }
    QVERIFY(unknown.AllEnabled(RadioIds, true));
    // With no button checked Save() writes -1, so the unknown 7 is not carried through to the
    // working copy.
    unknown.Page().Save();
    QCOMPARE(unknown.sheet.WorkingCopy().m_ProxyMode, std::int32_t(-1));
}

void TestDialogs::editsReachTheWorkingCopyAndOkSavesThem()
{
    CConfigData record = ManualRecord();
    record.m_UseSystemConnection = false;
    record.m_DialMode = DialAlways;
    record.m_DefaultConnection = "Firmen-VPN";
    ShownSheet shown(record);

    shown.Type(Proxy::IdAddress, QStringLiteral("proxy.varnel.de"));
    // An edit is in the working copy at once, without Apply or OK; the saved copy is a separate
    // record that follows only when one of them is pressed.
    QCOMPARE(shown.sheet.WorkingCopy().m_ProxyAddress, std::string("proxy.varnel.de"));
    shown.Type(Proxy::IdPort, QStringLiteral("3128"));
    shown.Type(Proxy::IdExclude, QStringLiteral("*.intern"));
    shown.Button(Proxy::IdNoLocal)->click();
    shown.Button(Proxy::IdModeScript)->click();  // the script field takes input only in its mode
    shown.Type(Proxy::IdScript, QStringLiteral("http://wpad/x.pac"));
    QVERIFY(shown.sheet.ApplyButton().isEnabled());

    shown.sheet.OkButton().click();
    QVERIFY(!shown.sheet.isVisible());
    QVERIFY(shown.sheet.WasSaved());
    // Built from the record that went in, with just the edited fields changed, so a side effect on
    // another compared field fails the test too. The check box was clicked once, which is why its
    // value is the negated one.
    CConfigData expected = record;
    expected.m_ProxyAddress = "proxy.varnel.de";
    expected.m_ProxyPort = 3128;
    expected.m_ProxyExclude = "*.intern";
    expected.m_ProxyNoLocal = !record.m_ProxyNoLocal;
    expected.m_ProxyMode = ProxyScript;
    expected.m_ProxyScript = "http://wpad/x.pac";
    QCOMPARE(shown.sheet.SavedCopy(), expected);  // the dial-up part passes through untouched
}

// The valid range is 1 to 65535 and both ends are tested from either side: 0 and 65536 are
// refused, 1 and 65535 accepted. "00080" fills the five characters and is saved as 80. The saved
// column is read only for accepted rows.
void TestDialogs::portRule_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("saved");
    QTest::newRow("70000") << QStringLiteral("70000") << false << 0;
    QTest::newRow("65536") << QStringLiteral("65536") << false << 0;
    QTest::newRow("0") << QStringLiteral("0") << false << 0;
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("8080") << QStringLiteral("8080") << true << 8080;
    QTest::newRow("65535") << QStringLiteral("65535") << true << 65535;
    QTest::newRow("1") << QStringLiteral("1") << true << 1;
    QTest::newRow("leading zeros") << QStringLiteral("00080") << true << 80;
}

void TestDialogs::portRule()
{
    QFETCH(QString, port);
    QFETCH(bool, accepted);
    QFETCH(int, saved);
    ShownSheet shown(ManualRecord());
    shown.sheet.activateWindow();
    // A widget gets the keyboard focus only in an active window, and the hasFocus() check below
    // depends on it.
    QVERIFY(QTest::qWaitForWindowActive(&shown.sheet));
    shown.Type(Proxy::IdPort, port);
    // Typed before the bad port, but exchanged after it: stays unsaved when the port fails.
    shown.Edit(Proxy::IdExclude)->setText(QStringLiteral("late.example"));
    // Takes the focus off the port field. Leaving it must not beep, and a focus found there after
    // OK can then only have been put back by the failed save.
    shown.Edit(Proxy::IdAddress)->setFocus();
    QCOMPARE(shown.beeps, 0);  // typing alone never beeps

    shown.sheet.OkButton().click();
    // With 65535 the sheet closes silently; with 65536 it stays open after exactly one beep.
    QCOMPARE(shown.sheet.isVisible(), !accepted);
    QCOMPARE(shown.beeps, accepted ? 0 : 1);
    if (accepted) {
        QCOMPARE(shown.sheet.SavedCopy().m_ProxyPort, std::int32_t(saved));
        QCOMPARE(shown.sheet.SavedCopy().m_ProxyExclude, std::string("late.example"));
    } else {
        QVERIFY(shown.Edit(Proxy::IdPort)->hasFocus());
        // "localhost" is the default list. The exchange stops at the bad port, so the exclusion
        // field that comes after it is not taken over.
        QCOMPARE(shown.sheet.WorkingCopy().m_ProxyExclude, std::string("localhost"));
        QVERIFY(!shown.sheet.WasSaved());
    }
}

// The limit cuts what is typed, so "1234567" leaves "12345". The second text replaces the first,
// and its letters are dropped one by one, so "8a0b" leaves "80".
void TestDialogs::portFieldTakesFiveCharacters()
{
    ShownSheet shown(ManualRecord());
    QCOMPARE(shown.Edit(Proxy::IdPort)->maxLength(), 5);
    shown.Type(Proxy::IdPort, QStringLiteral("1234567"));
    QCOMPARE(shown.Edit(Proxy::IdPort)->text(), QStringLiteral("12345"));
    shown.Type(Proxy::IdPort, QStringLiteral("8a0b"));  // digits only
    QCOMPARE(shown.Edit(Proxy::IdPort)->text(), QStringLiteral("80"));
}

// The bad port 0 is only in the field, while the working copy still holds the default 8080. Going
// to the other tab and back reloads the page from the copy, so 8080 returns. The mode is changed
// in the copy while the page is hidden, which shows that the buttons and groups are refreshed as
// well.
void TestDialogs::pageReloadsWhenItBecomesActive()
{
    ShownSheet shown(ManualRecord());
    shown.Type(Proxy::IdPort, QStringLiteral("0"));  // not saved: the port is bad
    shown.sheet.Tabs().setCurrentIndex(1);
    shown.sheet.WorkingCopy().m_ProxyMode = ProxyScript;
    shown.sheet.Tabs().setCurrentIndex(0);
    QCOMPARE(shown.Edit(Proxy::IdPort)->text(), QStringLiteral("8080"));
    QVERIFY(shown.Button(Proxy::IdModeScript)->isChecked());
    QVERIFY(shown.AllEnabled(ScriptIds, true));
    QVERIFY(shown.AllEnabled(ManualIds, false));
}

// nextInFocusChain() gives the direct neighbour, whether or not it accepts the focus, so even a
// caption between two of these controls would fail the test. The script button 1012 comes after
// the whole manual group, as it does on the page.
void TestDialogs::keyboardOrderFollowsThePage()
{
    ShownSheet shown(ManualRecord());
    const int order[] = {206, 1001, 1009, 1010, 1011, 1013, 1014, 1015, 1017, 1012, 1016};
    // Starts at 1 because each step compares a control with the one before it; the eleven ids make
    // ten pairs.
    for (std::size_t index = 1; index < std::size(order); ++index) {
        QWidget* next = shown.Control(order[index - 1])->nextInFocusChain();
        QCOMPARE(next, shown.Control(order[index]));
    }
}

void TestDialogs::cancelKeepsTheRecord()
{
    const CConfigData record = ManualRecord();
    ShownSheet shown(record);
    shown.Type(Proxy::IdAddress, QStringLiteral("other"));
    shown.Button(Proxy::IdModeNone)->click();
    shown.sheet.CancelButton().click();
    QVERIFY(!shown.sheet.isVisible());
    QVERIFY(!shown.sheet.WasSaved());
    // The saved copy starts out as the record given to SetRecord(), so after Cancel it still
    // equals that record although the working copy was edited.
    QCOMPARE(shown.sheet.SavedCopy(), record);
}

void TestDialogs::applyThenCancelKeepsWhatWasApplied()
{
    ShownSheet shown(ManualRecord());
    shown.Type(Proxy::IdAddress, QStringLiteral("applied"));
    shown.sheet.ApplyButton().click();
    QVERIFY(shown.sheet.isVisible());
    // Apply goes grey again once its changes are saved, and the sheet stays open for more.
    QVERIFY(!shown.sheet.ApplyButton().isEnabled());
    shown.Type(Proxy::IdAddress, QStringLiteral("typed after apply"));
    shown.sheet.CancelButton().click();
    // Cancel drops only what was typed after Apply. The earlier save still counts, so WasSaved()
    // stays true and the saved copy holds "applied".
    QVERIFY(shown.sheet.WasSaved());
    QCOMPARE(shown.sheet.SavedCopy().m_ProxyAddress, std::string("applied"));
}

void TestDialogs::okWithoutChangesSavesNothing()
{
    CVnConduvaPropertySheet sheet;
    sheet.SetRecord(CConfigData::Defaults());
    // DoModal() returns only when the sheet is closed, so the click is queued beforehand and fires
    // inside the sheet's own event loop.
    QTimer::singleShot(0, &sheet, [&sheet] { sheet.OkButton().click(); });
    QCOMPARE(sheet.DoModal(), 0);

    CVnConduvaPropertySheet changed;
    changed.SetRecord(CConfigData::Defaults());
    QTimer::singleShot(0, &changed, [&changed] {
        qobject_cast<QAbstractButton*>(changed.ProxyPage().Control(Proxy::IdUseSystemProxy))->click();
        changed.OkButton().click();
    });
    // The result tells whether anything was saved: 1 after a change, 0 above, where OK was pressed
    // on an untouched record.
    QCOMPARE(changed.DoModal(), 1);
    QVERIFY(!changed.SavedCopy().m_UseSystemProxy);
}

void TestDialogs::titleTabsAndVersionLine()
{
    ShownSheet shown(CConfigData::Defaults());
    QCOMPARE(shown.sheet.windowTitle(), QStringLiteral("Varnel Internetoptionen"));
    QCOMPARE(shown.sheet.Tabs().count(), 2);
    QCOMPARE(shown.sheet.Tabs().tabText(0), QStringLiteral("Proxyeinstellungen"));
    QCOMPARE(shown.sheet.Tabs().tabText(1), QStringLiteral("About"));
    auto* version = shown.sheet.AboutPage().findChild<QLabel*>(QStringLiteral("ctl1022"));
    QVERIFY(version != nullptr);
    QCOMPARE(version->text(), QStringLiteral("Version 1.73.02.0125"));
    QCOMPARE(shown.sheet.AboutPage().findChild<QLabel*>(QStringLiteral("productName"))->text(),
             QStringLiteral("Varnel Conduva"));

    // The ampersands belong to the expected texts, since they mark the letters that reach a
    // control with Alt.
    const struct {
        int id;
        const char* text;
    } texts[] = {
        {206, "&Standard Proxyeinstellungen verwenden"}, {1001, "&Einstellungen..."},
        {1009, "&Kein Proxy verwenden"}, {1010, "&Automatische Suche der Einstellungen"},
        {1011, "&Manuelle Einstellungen"}, {1012, "A&utomatisches Konfigurationsskript verwenden"},
        {208, "&HTTP Proxy"}, {210, "&Port"}, {211, "Kei&n Proxy fur "}, {1017, "&Lokale Adressen"},
        {213, "A&dresse"},
    };
    for (const auto& expected : texts) {
        QWidget* control = shown.Control(expected.id);
        QVERIFY(control != nullptr);
        // QWidget has no text(), so the kind of control decides the cast: check boxes, radio
        // buttons and push buttons are QAbstractButton, the captions are QLabel.
        const QString text = qobject_cast<QAbstractButton*>(control) != nullptr
                                 ? qobject_cast<QAbstractButton*>(control)->text()
                                 : qobject_cast<QLabel*>(control)->text();
        QCOMPARE(text, QString::fromUtf8(expected.text));
    }
    QVERIFY(qobject_cast<QLabel*>(shown.Control(212))->text().startsWith(QStringLiteral("Beispiel:")));
}

void TestDialogs::pluginPagesGoByTheirHints()
{
    QTemporaryDir folder;
    // The same plugin under two file names brings two pages with an equal hint, which is how the
    // duplicate case comes about.
    QVERIFY(QFile::copy(QStringLiteral(VN_TEST_PLUGIN), folder.filePath(QStringLiteral("a-page.so"))));
    QVERIFY(QFile::copy(QStringLiteral(VN_TEST_PLUGIN), folder.filePath(QStringLiteral("b-same-hint.so"))));
    // Set explicitly, because a folder that the group may write to is passed over, as
    // untrustedPluginsAreSkipped() shows.
    QFile(folder.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    CVnConduvaPropertySheet sheet;
    QCOMPARE(CVnDialogPluginLoader::LoadInto(sheet, folder.path()), 1);  // the second finds -200 taken
    QCOMPARE(sheet.Tabs().count(), 3);
    QCOMPARE(sheet.Tabs().tabText(0), QStringLiteral("Proxyeinstellungen"));
    // The plugin's page is added after the two built-in ones and still lands between them: the
    // hints order the tabs, not the time of insertion.
    QCOMPARE(sheet.Tabs().tabText(1), QStringLiteral("Zusatz"));
    QCOMPARE(sheet.Tabs().tabText(2), QStringLiteral("About"));

    // A page at a built-in page's hint is refused.
    QVERIFY(!sheet.InsertPage(CVnConduvaPropertySheet::AboutPageHint, new QWidget));
    QCOMPARE(sheet.PageCount(), 3);

    QCOMPARE(CVnDialogPluginLoader::PluginFolder(), m_home.filePath(QStringLiteral("data/Varnel/VnConduva/plugins")));
}

// Tests one bad permission at a time: first a file that others may write to in a private folder,
// then a private file in a folder that the group may write to. Either one is enough for nothing to
// be loaded.
void TestDialogs::untrustedPluginsAreSkipped()
{
    QTemporaryDir folder;
    const QString plugin = folder.filePath(QStringLiteral("page.so"));
    QVERIFY(QFile::copy(QStringLiteral(VN_TEST_PLUGIN), plugin));
    QFile(folder.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile(plugin).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    CVnConduvaPropertySheet sheet;
    QCOMPARE(CVnDialogPluginLoader::LoadInto(sheet, folder.path()), 0);

    // The file is made private again so that only the folder's permissions are left to stop the
    // load.
    QFile(plugin).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QFile(folder.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteGroup);
    QCOMPARE(CVnDialogPluginLoader::LoadInto(sheet, folder.path()), 0);
    // A folder that doesn't exist gives 0 like the refused ones, so a user without plugins needs
    // no folder.
    QCOMPARE(CVnDialogPluginLoader::LoadInto(sheet, folder.filePath(QStringLiteral("missing"))), 0);
    QCOMPARE(sheet.Tabs().count(), 2);
}

void TestDialogs::desktopSettingsCommand_data()
{
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<bool>("kcmshell6");
    QTest::addColumn<QStringList>("command");
    const QStringList gnome{QStringLiteral("gnome-control-center"), QStringLiteral("network")};
    QTest::newRow("GNOME") << QStringLiteral("GNOME") << false << gnome;
    // The desktop may be a list separated by colons; one fitting entry is enough.
    QTest::newRow("ubuntu:GNOME") << QStringLiteral("ubuntu:GNOME") << false << gnome;
    QTest::newRow("KDE 6") << QStringLiteral("KDE") << true
                           << QStringList{QStringLiteral("kcmshell6"), QStringLiteral("kcm_proxy")};
    // kcmshell5 is the fallback and isn't looked up: the test's lookup denies it, and the command
    // is returned all the same.
    QTest::newRow("KDE 5") << QStringLiteral("KDE") << false
                           << QStringList{QStringLiteral("kcmshell5"), QStringLiteral("proxy")};
    // kcmshell6 is reported as installed in these two rows to show that the desktop decides and
    // not the tool. An empty list means there is no command to run.
    QTest::newRow("XFCE") << QStringLiteral("XFCE") << true << QStringList{};
    QTest::newRow("unset") << QString() << true << QStringList{};
}

void TestDialogs::desktopSettingsCommand()
{
    QFETCH(QString, desktop);
    QFETCH(bool, kcmshell6);
    QFETCH(QStringList, command);
    // The lookup is handed in as a function, so the result doesn't depend on what the machine has
    // installed. It knows no program but kcmshell6, and that one only when the row says so.
    const auto installed = [kcmshell6](const QString& program) {
        return kcmshell6 && program == QLatin1String("kcmshell6");
    };
    QCOMPARE(CVnDesktopProxySettings::Command(desktop, installed), command);
}

void TestDialogs::proxyCredentialsDialog()
{
    auto dialog = CVnCredentialsDialog::ForProxy(QStringLiteral("proxy.intern:3128"), QStringLiteral("anna"), true, true);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Varnel Conduva"));
    QCOMPARE(dialog->Message().text(), QStringLiteral("Bitte geben Sie das Passwort für den Proxy proxy.intern:3128 an."));
    QVERIFY(!dialog->SaveBox().isHidden());
    QVERIFY(dialog->SaveChecked());
    QCOMPARE(dialog->UserNameField().maxLength(), 513);
    QCOMPARE(dialog->PasswordField().maxLength(), 256);
    QCOMPARE(dialog->PasswordField().echoMode(), QLineEdit::Password);
    // The password is still empty here, so OK depends on the user name alone.
    QVERIFY(dialog->OkButton().isEnabled());
    dialog->UserNameField().clear();
    QVERIFY(!dialog->OkButton().isEnabled());

    // The save box is not offered but asked to start ticked. It must then be hidden and also
    // report unticked, or a password would be stored without the user having seen the choice.
    auto withoutSave = CVnCredentialsDialog::ForProxy(QStringLiteral("<b>p</b>"), QString(), false, true,
                                                      QStringLiteral("Zentrale"));
    QCOMPARE(withoutSave->Message().text(),
             QStringLiteral("Bitte geben Sie das Passwort für den Proxy <b>p</b> an.\nBereich: Zentrale"));
    QVERIFY(withoutSave->SaveBox().isHidden());
    QVERIFY(!withoutSave->SaveChecked());
    // A QLabel guesses the format by default and would show <b>p</b> as a bold p. Plain text keeps
    // a name or realm that comes from outside exactly as it was sent.
    QCOMPARE(withoutSave->Message().textFormat(), Qt::PlainText);
}

void TestDialogs::serverCredentialsDialog()
{
    auto dialog = CVnCredentialsDialog::ForServer(QStringLiteral("www.example.org"), QStringLiteral("Intranet"), QString());
    QVERIFY(dialog->Message().text().contains(QStringLiteral("www.example.org")));
    QVERIFY(dialog->Message().text().contains(QStringLiteral("Intranet")));
    // Server credentials are not offered for saving, and AskServerCredentials() has no save
    // argument either.
    QVERIFY(dialog->SaveBox().isHidden());
}

void TestDialogs::certificateDialogDefaultsToRefusal()
{
    CVnCertificateDialog dialog({QStringLiteral("secure.example"), QStringLiteral("CN=secure.example"),
                                 QStringLiteral("CN=Test CA"), QStringLiteral("01.01.2020"),
                                 QStringLiteral("01.01.2021"), QStringLiteral("Das Zertifikat ist abgelaufen.")});
    for (const char* name : {"subject", "issuer", "validFrom", "validTo", "error"}) {
        QVERIFY2(dialog.findChild<QLabel*>(QString::fromLatin1(name)) != nullptr, name);
    }
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("issuer"))->text(), QStringLiteral("CN=Test CA"));
    QVERIFY(dialog.RefuseButton().isDefault());
    QVERIFY(!dialog.AcceptButton().isDefault());
    // Return presses the default button, so a user who confirms without reading refuses the
    // certificate. The key press is queued because exec() blocks until the dialog ends.
    QTimer::singleShot(0, &dialog, [&dialog] { QTest::keyClick(&dialog, Qt::Key_Return); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
}

void TestDialogs::dialupChooser()
{
    CVnDialupChooserDialog dialog({QStringLiteral("Modem"), QStringLiteral("Firmen-VPN")}, QStringLiteral("Firmen-VPN"));
    QCOMPARE(dialog.Chosen(), QStringLiteral("Firmen-VPN"));
    // With no profiles there is nothing to connect to: the button is off and Chosen() gives an
    // empty text.
    CVnDialupChooserDialog empty({}, QString());
    QVERIFY(!empty.ConnectButton().isEnabled());
    QVERIFY(empty.Chosen().isEmpty());
}

// In each block a worker asks the question while this thread, which owns the application, answers
// the dialog. The steps keep one order: start the worker, set up the timer, then wait. Dialog and
// timer come to life only during the wait, since nothing else here runs the event loop.
void TestDialogs::entryPointsFromAWorkerThread()
{
    CVnDialogsModule& module = CVnDialogsModule::Instance();
    QVERIFY(module.IsAvailable());

    {  // proxy credentials, save box unticked by the user
        // The worker keeps the arguments as its own locals and returns them with the answer, so
        // this thread sees them only once the worker is done and neither thread touches the
        // other's strings.
        auto answer = std::async(std::launch::async, [&module] {
            std::string user = "anna";
            std::string password;
            bool save = true;
            const auto result = module.AskProxyCredentials(0, "proxy:8080", user, password, true, save);
            return std::make_tuple(result, user, password, save);
        });
        AnswerWhenShown<CVnCredentialsDialog>([](CVnCredentialsDialog& dialog) {
            dialog.UserNameField().setText(QStringLiteral("bernd"));
            // The accented letter shows that the text gets from the field to the caller's
            // std::string as UTF-8.
            dialog.PasswordField().setText(QStringLiteral("gehéim"));
            dialog.SaveBox().setChecked(false);
            dialog.OkButton().click();
        });
        const auto [result, user, password, save] = WaitForWorker(answer);
        QVERIFY(result == VnDialogAnswer::Confirmed);
        QCOMPARE(user, std::string("bernd"));
        QCOMPARE(password, std::string("gehéim"));
        QVERIFY(!save);
    }
    {  // server credentials cancelled: nothing changes
        auto answer = std::async(std::launch::async, [&module] {
            std::string user = "anna";
            std::string password = "alt";
            const auto result = module.AskServerCredentials(0, "www.example.org", "", user, password);
            return std::make_tuple(result, user, password);
        });
        AnswerWhenShown<CVnCredentialsDialog>([](CVnCredentialsDialog& dialog) { dialog.reject(); });
        const auto [result, user, password] = WaitForWorker(answer);
        QVERIFY(result == VnDialogAnswer::Refused);
        QCOMPARE(user, std::string("anna"));
        QCOMPARE(password, std::string("alt"));
    }
    // Both buttons are tried, so a mix-up of Confirmed and Refused can't go unnoticed.
    for (const bool accept : {true, false}) {  // certificate
        auto answer = std::async(std::launch::async, [&module] {
            return module.AskCertificate(0, {"host", "CN=host", "CN=ca", "gestern", "heute", "abgelaufen"});
        });
        AnswerWhenShown<CVnCertificateDialog>([accept](CVnCertificateDialog& dialog) {
            (accept ? dialog.AcceptButton() : dialog.RefuseButton()).click();
        });
        QVERIFY(WaitForWorker(answer) == (accept ? VnDialogAnswer::Confirmed : VnDialogAnswer::Refused));
    }
    {  // dial-up profile
        auto answer = std::async(std::launch::async, [&module] {
            std::string chosen;
            const auto result = module.ChooseDialupProfile(0, {"Modem", "Firmen-VPN"}, "", chosen);
            return std::make_pair(result, chosen);
        });
        AnswerWhenShown<CVnDialupChooserDialog>([](CVnDialupChooserDialog& dialog) {
            // Rows count from 0, so 1 is "Firmen-VPN". Nothing was preselected by name, so the
            // answer has to come from the list.
            dialog.List().setCurrentRow(1);
            dialog.ConnectButton().click();
        });
        const auto [result, chosen] = WaitForWorker(answer);
        QVERIFY(result == VnDialogAnswer::Confirmed);
        QCOMPARE(chosen, std::string("Firmen-VPN"));
    }
    {  // property sheet with a plugin from the plugin folder: the caller's record changes on OK
        const QString plugins = CVnDialogPluginLoader::PluginFolder();
        QVERIFY(QDir().mkpath(plugins));
        // QFile::copy() doesn't overwrite, so a file left at this place would make the next line
        // fail.
        QFile::remove(plugins + QStringLiteral("/page.so"));
        QVERIFY(QFile::copy(QStringLiteral(VN_TEST_PLUGIN), plugins + QStringLiteral("/page.so")));
        // The titles are gathered while the sheet is up and compared after the worker has ended,
        // when the sheet may be gone. The pointer is shared because the action is copied into the
        // timer's connection.
        auto tabs = std::make_shared<QStringList>();
        auto answer = std::async(std::launch::async, [&module] {
            CConfigData record = CConfigData::Defaults();
            const auto result = module.ShowPropertySheet(record, 0);
            return std::make_pair(result, record);
        });
        AnswerWhenShown<CVnConduvaPropertySheet>([tabs](CVnConduvaPropertySheet& sheet) {
            for (int index = 0; index < sheet.Tabs().count(); ++index) {
                tabs->append(sheet.Tabs().tabText(index));
            }
            // This click has to come first: the mode buttons are disabled until then, and click()
            // does nothing on a disabled button.
            qobject_cast<QAbstractButton*>(sheet.ProxyPage().Control(Proxy::IdUseSystemProxy))->click();
            qobject_cast<QAbstractButton*>(sheet.ProxyPage().Control(Proxy::IdModeManual))->click();
            sheet.OkButton().click();
        });
        const auto [result, record] = WaitForWorker(answer);
        QVERIFY(result == VnDialogAnswer::Confirmed);
        // Only the two clicked settings may differ from the defaults the worker passed in.
        CConfigData expected = CConfigData::Defaults();
        expected.m_UseSystemProxy = false;
        expected.m_ProxyMode = ProxyManual;
        QCOMPARE(record, expected);
        QCOMPARE(*tabs, (QStringList{QStringLiteral("Proxyeinstellungen"), QStringLiteral("Zusatz"),
                                     QStringLiteral("About")}));
        QFile::remove(plugins + QStringLiteral("/page.so"));
    }
}

void TestDialogs::screenshots()
{
    const QByteArray folder = qgetenv("VN_DIALOG_SCREENSHOTS");
    if (folder.isEmpty()) {
        QSKIP("set VN_DIALOG_SCREENSHOTS to a folder to get pictures of the dialogs");
    }
    QDir().mkpath(QString::fromLocal8Bit(folder));
    // QVERIFY returns from the lambda only, so one picture that fails marks the test as failed and
    // the remaining ones are still taken.
    auto save = [&folder](QWidget& widget, const char* name) {
        widget.show();
        // Waits until the window is really up, so that grab() finds it laid out at its final size.
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QVERIFY(widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name)));
    };
    ShownSheet defaults(CConfigData::Defaults());
    save(defaults.sheet, "sheet-defaults.png");
    CConfigData manual = ManualRecord();
    ShownSheet manualSheet(manual);
    save(manualSheet.sheet, "sheet-manual.png");
    manualSheet.sheet.Tabs().setCurrentIndex(1);
    save(manualSheet.sheet, "sheet-about.png");
    auto proxy = CVnCredentialsDialog::ForProxy(QStringLiteral("proxy.intern:3128"), QStringLiteral("anna"), true, true);
    save(*proxy, "proxy-credentials.png");
    auto server = CVnCredentialsDialog::ForServer(QStringLiteral("www.example.org"), QStringLiteral("Intranet"), QString());
    save(*server, "server-credentials.png");
    CVnCertificateDialog certificate({QStringLiteral("secure.example"), QStringLiteral("CN=secure.example, O=Beispiel GmbH"),
                                      QStringLiteral("CN=Test CA"), QStringLiteral("01.01.2020 00:00"),
                                      QStringLiteral("01.01.2021 00:00"), QStringLiteral("Das Zertifikat ist abgelaufen.")});
    save(certificate, "certificate.png");
    CVnDialupChooserDialog dialup({QStringLiteral("Modem"), QStringLiteral("Firmen-VPN")}, QStringLiteral("Firmen-VPN"));
    save(dialup, "dialup.png");
}

int main(int argc, char** argv)
{
    // Has to come before the QApplication, which picks its platform when it is constructed. It
    // also counts as a display for CVnDialogsModule, so the entry points can be tested without a
    // desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    TestDialogs test;
    // qExec() returns 0 when no test failed, so its result serves as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "VnDialogsTest.moc"
