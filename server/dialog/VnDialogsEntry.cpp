// The C entry points of libvnconduva-dialogs.so.
#include "server/dialog/VnCertificateDialog.h"
#include "server/dialog/VnConduvaPropertySheet.h"
#include "server/dialog/VnCredentialsDialog.h"
#include "server/dialog/VnDialogPluginLoader.h"
#include "server/dialog/VnDialogs.h"
#include "server/dialog/VnDialogsGuiThread.h"
#include "server/dialog/VnDialogsRecord.h"
#include "server/dialog/VnDialupChooserDialog.h"
#include "platform/VnLog.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <exception>
#include <memory>

namespace {

// A null pointer becomes an empty text, so an omitted realm adds no line to the message and an
// omitted user name leaves its field empty.
QString FromUtf8(const char* text) { return text == nullptr ? QString() : QString::fromUtf8(text); }

// Makes a dialog transient for a window of another program. Only X11 can name such a window;
// elsewhere the dialog opens as an ordinary application-modal window.
class CTransientParent {
public:
    // Each entry point declares this object after its dialog and before running it. The foreign
    // window therefore stays wrapped while the dialog is up and is released before the dialog is
    // destroyed.
    CTransientParent(QWidget& dialog, std::uint32_t parentWindow)
    {
        if (parentWindow == 0 || QGuiApplication::platformName() != QLatin1String("xcb")) {
            return;
        }
        m_foreign.reset(QWindow::fromWinId(static_cast<WId>(parentWindow)));
        dialog.winId();  // creates the native window so that it can be given a parent
        // Either window may be missing, for instance when the id names no usable window; the
        // dialog then opens without a transient parent.
        if (m_foreign != nullptr && dialog.windowHandle() != nullptr) {
            dialog.windowHandle()->setTransientParent(m_foreign.get());
        }
    }
    ~CTransientParent() = default;
    CTransientParent(const CTransientParent&) = delete;
    CTransientParent& operator=(const CTransientParent&) = delete;

private:
    std::unique_ptr<QWindow> m_foreign;
};

// No exception may cross the C boundary or unwind through the event loop.
template <typename Task>
int Guarded(const char* method, Task&& task)
{
    // Catches on the thread that runs the dialog, while the outer try covers Run itself, such as a
    // thread that can't be started. Capturing by reference works because Run comes back only when
    // the task has ended or its thread is parked for good.
    auto guarded = [method, &task]() -> int {
        try {
            return task();
        } catch (const std::exception& error) {
            LogMessage(VN_LOG_ERROR, method, error.what());
        } catch (...) {
            LogMessage(VN_LOG_ERROR, method, "unknown exception");
        }
        return -1;
    };
    try {
        return CVnDialogsGuiThread::Run(guarded);
    } catch (...) {
        LogMessage(VN_LOG_ERROR, method, "the dialogs' thread could not be reached");
    }
    return -1;
}

// Overwrites the UTF-8 copy of a password before it is freed.
void Wipe(QByteArray& bytes) { bytes.fill('\0'); }

}  // namespace

extern "C" int VnDialogs_ShowPropertySheet(const VnDialogsConfig* record, uint32_t parentWindow,
                                           VnDialogsConfigSink sink, void* context)
{
    if (record == nullptr || sink == nullptr) {
        return -1;
    }
    // Converted on the calling thread; the sheet edits its own record, and changes reach the
    // caller only through the sink.
    const CConfigData initial = VnRecordFromDialogsConfig(*record);
    return Guarded("VnDialogs_ShowPropertySheet", [&]() {
        CVnConduvaPropertySheet sheet;
        sheet.SetRecord(initial);
        // Runs for each new sheet before DoModal, so plugin pages are in place when the sheet
        // appears.
        CVnDialogPluginLoader::LoadInto(sheet, CVnDialogPluginLoader::PluginFolder());
        CTransientParent parent(sheet, parentWindow);
        const int result = sheet.DoModal();
        if (result == 1) {
            const CConfigData& saved = sheet.SavedCopy();
            const VnDialogsConfig out = VnDialogsConfigFromRecord(saved);
            // The sink runs on the thread that shows the dialog, which is usually not the asking
            // thread; that one is blocked until the answer comes. A sink that waits for a lock
            // held by the asker would hang both.
            sink(context, &out);
        }
        return result;
    });
}

extern "C" int VnDialogs_AskProxyCredentials(uint32_t parentWindow, const char* target, const char* realm,
                                             const char* userName, int offerSave, int* save,
                                             VnDialogsCredentialsSink sink, void* context)
{
    // save may be null as long as offerSave is 0; the later reads and writes of *save all test
    // offerSave first.
    if (target == nullptr || sink == nullptr || (offerSave != 0 && save == nullptr)) {
        return -1;
    }
    return Guarded("VnDialogs_AskProxyCredentials", [&]() {
        const bool saveInitially = offerSave != 0 && *save != 0;
        auto dialog = CVnCredentialsDialog::ForProxy(FromUtf8(target), FromUtf8(userName), offerSave != 0, saveInitially,
                                                     FromUtf8(realm));
        CTransientParent parent(*dialog, parentWindow);
        // Leaves before *save is written, so after a cancel the caller's value is unchanged.
        if (dialog->exec() != QDialog::Accepted) {
            return 0;
        }
        if (offerSave != 0) {
            *save = dialog->SaveChecked() ? 1 : 0;
        }
        QByteArray user = dialog->UserName().toUtf8();
        QByteArray password = dialog->Password().toUtf8();
        // The field is emptied once the UTF-8 copy exists, so the form no longer holds the entry
        // while the sink works.
        dialog->WipePassword();
        // An empty password is passed on as "", not as null, since OK only requires a user name.
        sink(context, user.constData(), password.constData());
        Wipe(password);
        return 1;
    });
}

extern "C" int VnDialogs_AskServerCredentials(uint32_t parentWindow, const char* server, const char* realm,
                                              const char* userName, VnDialogsCredentialsSink sink, void* context)
{
    if (server == nullptr || sink == nullptr) {
        return -1;
    }
    return Guarded("VnDialogs_AskServerCredentials", [&]() {
        // ForServer leaves the save box hidden, which is why this entry point has no save
        // argument.
        auto dialog = CVnCredentialsDialog::ForServer(FromUtf8(server), FromUtf8(realm), FromUtf8(userName));
        CTransientParent parent(*dialog, parentWindow);
        if (dialog->exec() != QDialog::Accepted) {
            return 0;
        }
        QByteArray user = dialog->UserName().toUtf8();
        QByteArray password = dialog->Password().toUtf8();
        dialog->WipePassword();
        sink(context, user.constData(), password.constData());
        Wipe(password);
        return 1;
    });
}

extern "C" int VnDialogs_AskCertificate(uint32_t parentWindow, const VnDialogsCertificate* certificate)
{
    if (certificate == nullptr) {
        return -1;
    }
    // Null members of the certificate turn into empty texts instead of failing the call.
    const VnCertificateTexts texts{FromUtf8(certificate->host),      FromUtf8(certificate->subject),
                                   FromUtf8(certificate->issuer),    FromUtf8(certificate->validFrom),
                                   FromUtf8(certificate->validTo),   FromUtf8(certificate->errorText)};
    return Guarded("VnDialogs_AskCertificate", [&]() {
        CVnCertificateDialog dialog(texts);
        CTransientParent parent(dialog, parentWindow);
        // Closing the window or pressing Escape rejects a QDialog by default, so both count as 0,
        // not as an error.
        return dialog.exec() == QDialog::Accepted ? 1 : 0;
    });
}

extern "C" int VnDialogs_ChooseDialupProfile(uint32_t parentWindow, const char* const* names, size_t count,
                                             const char* preselected, VnDialogsTextSink sink, void* context)
{
    // A null list is accepted only with count 0, where the loop below never reads it.
    if ((names == nullptr && count != 0) || sink == nullptr) {
        return -1;
    }
    QStringList list;
    for (size_t index = 0; index < count; ++index) {
        // Null entries are dropped: "A", null, "B" gives a list of two. The shifted positions
        // don't matter, because the answer is a name and not an index.
        if (names[index] != nullptr) {
            list.push_back(QString::fromUtf8(names[index]));
        }
    }
    return Guarded("VnDialogs_ChooseDialupProfile", [&]() {
        CVnDialupChooserDialog dialog(list, FromUtf8(preselected));
        CTransientParent parent(dialog, parentWindow);
        // Confirming without a chosen profile counts as a cancel; the sink isn't called with an
        // empty name.
        if (dialog.exec() != QDialog::Accepted || dialog.Chosen().isEmpty()) {
            return 0;
        }
        // Kept in a variable so that the bytes outlive the sink call, which gets only a pointer to
        // them.
        const QByteArray chosen = dialog.Chosen().toUtf8();
        sink(context, chosen.constData());
        return 1;
    });
}
