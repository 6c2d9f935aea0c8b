// Opens libvnconduva-dialogs.so by name when a dialog is to be shown, so that a server without a
// display never loads Qt. Every question is answered "Unavailable" when no dialog can be shown;
// callers treat that as the user refusing.
#pragma once

#include "server/dialog/VnDialogs.h"
#include "server/settings/VnConfigData.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class VnDialogAnswer { Confirmed, Refused, Unavailable };

struct VnCertificateInfo {
    std::string host;
    std::string subject;
    std::string issuer;
    std::string validFrom;
    std::string validTo;
    std::string errorText;
};

class CVnDialogsModule {
public:
    static constexpr const char* DefaultLibraryName = "libvnconduva-dialogs.so";

    // The process-wide loader of the default library.
    static CVnDialogsModule& Instance();

    explicit CVnDialogsModule(std::string libraryName = DefaultLibraryName);
    CVnDialogsModule(const CVnDialogsModule&) = delete;
    CVnDialogsModule& operator=(const CVnDialogsModule&) = delete;
    ~CVnDialogsModule() = default;  // the library stays loaded: Qt can't be unloaded cleanly

    // True when the environment names a display (or a Qt platform) to show windows on.
    static bool DisplayAvailable();

    // True when a dialog can be shown: a display exists and the library with all entry points
    // loads. Loads the library on the first call that finds a display.
    bool IsAvailable();

    // 1: the user saved and record holds the saved settings; record is untouched otherwise.
    VnDialogAnswer ShowPropertySheet(CConfigData& record, std::uint32_t parentWindow);

    // userName is shown preset and replaced, with password, on confirmation. With offerSave the
    // save check box starts as save and save tells afterwards whether it was left ticked. realm:
    // what the proxy's challenge named, if anything.
    VnDialogAnswer AskProxyCredentials(std::uint32_t parentWindow, const std::string& target,
                                       std::string& userName, std::string& password,
                                       bool offerSave, bool& save, const std::string& realm = {});
    VnDialogAnswer AskServerCredentials(std::uint32_t parentWindow, const std::string& server,
                                        const std::string& realm, std::string& userName,
                                        std::string& password);
    // Confirmed: the user accepts this one certificate for the resend of this one request.
    VnDialogAnswer AskCertificate(std::uint32_t parentWindow, const VnCertificateInfo& certificate);
    VnDialogAnswer ChooseDialupProfile(std::uint32_t parentWindow,
                                       const std::vector<std::string>& names,
                                       const std::string& preselected, std::string& chosen);

private:
    struct EntryPoints {
        decltype(&VnDialogs_ShowPropertySheet) showPropertySheet = nullptr;
        decltype(&VnDialogs_AskProxyCredentials) askProxyCredentials = nullptr;
        decltype(&VnDialogs_AskServerCredentials) askServerCredentials = nullptr;
        decltype(&VnDialogs_AskCertificate) askCertificate = nullptr;
        decltype(&VnDialogs_ChooseDialupProfile) chooseDialupProfile = nullptr;
        decltype(&VnDialogs_CancelQuestion) cancelQuestion = nullptr;  // optional
    };

    // Runs ask on this thread; the dialog closes as cancelled once the client call that this
    // thread serves is given up (its client left or let go of the object asking).
    template <typename Ask>
    static int _askForCall(const EntryPoints& entry, Ask&& ask);

    // The entry points, or nullptr when no dialog can be shown.
    const EntryPoints* _entryPoints();
    bool _load();
    void* _open(std::string& error) const;

    std::string m_libraryName;
    std::mutex m_mutex;
    EntryPoints m_entry;
    bool m_loaded = false;
};
