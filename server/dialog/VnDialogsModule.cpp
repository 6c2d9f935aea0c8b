/*
 * Loads the dialog library on demand and puts questions to the user through its C functions. Each
 * question takes the entry points from _entryPoints, runs the C call through _askForCall and has
 * ToAnswer translate the int it returns. What the user enters comes back into locals first, so the
 * caller's arguments change only after a confirmed answer. The loaded state is shared between
 * threads under m_mutex, which is released before a dialog is up, so a long question doesn't block
 * other callers here.
 */
#include "server/dialog/VnDialogsModule.h"

#include "platform/VnLog.h"
#include "platform/VnPluginFolder.h"
#include "server/dialog/VnDialogsRecord.h"
#include "server/idl/VnClientEvents.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stop_token>
#include <utility>

namespace {

// A variable that is set but empty counts as unset, so DISPLAY= names no display.
bool EnvironmentSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Function is deduced from the field passed in, so the symbol gets the type declared in
// VnDialogs.h. On failure function is null and the missing name is logged.
template <typename Function>
bool Resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (function == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnDialogsModule::_load", (std::string("Entry point missing: ") + name).c_str());
    }
    return function != nullptr;
}

std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// 1 is a confirmation and 0 a refusal; any other value, such as -1, means that no answer could be
// had.
VnDialogAnswer ToAnswer(int result)
{
    if (result == 1) {
        return VnDialogAnswer::Confirmed;
    }
    return result == 0 ? VnDialogAnswer::Refused : VnDialogAnswer::Unavailable;
}

// received tells a confirmation that delivered texts from one that never called back; empty texts
// alone couldn't show that.
struct Credentials {
    std::string userName;
    std::string password;
    bool received = false;
};

// context must be the Credentials passed along with this callback. Both texts are copied, so
// nothing depends on the library's pointers afterwards.
void ReceiveCredentials(void* context, const char* userName, const char* password)
{
    auto* credentials = static_cast<Credentials*>(context);
    credentials->userName = Text(userName);
    credentials->password = Text(password);
    credentials->received = true;
}

}  // namespace

CVnDialogsModule& CVnDialogsModule::Instance()
{
    static CVnDialogsModule module;
    return module;
}

CVnDialogsModule::CVnDialogsModule(std::string libraryName) : m_libraryName(std::move(libraryName)) {}

bool CVnDialogsModule::DisplayAvailable()
{
    // Only the environment is read and no connection is tried, so a question can still come back
    // Unavailable after this returned true.
    return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY") || EnvironmentSet("QT_QPA_PLATFORM");
}

bool CVnDialogsModule::IsAvailable() { return _entryPoints() != nullptr; }

// The display is checked on every call, even once the library is loaded. A failed load leaves
// m_loaded false, so the next call tries again. m_entry isn't written again after a successful
// load, which is why the returned pointer may be used without the lock while this object lives.
const CVnDialogsModule::EntryPoints* CVnDialogsModule::_entryPoints()
{
    if (!DisplayAvailable()) {
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    if (!m_loaded) {
        m_loaded = _load();
    }
    return m_loaded ? &m_entry : nullptr;
}

void* CVnDialogsModule::_open(std::string& error) const
{
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a dialog;
    // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
    return VnOpenPlugin(m_libraryName, RTLD_NOW | RTLD_LOCAL, &error);
}

bool CVnDialogsModule::_load()
{
    std::string error;
    void* handle = _open(error);
    if (handle == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnDialogsModule::_load", error.c_str());
        return false;
    }
    EntryPoints entry;
    // The lookups stop at the first missing name, so only that one is logged.
    const bool complete = Resolve(handle, "VnDialogs_ShowPropertySheet", entry.showPropertySheet) &&
                          Resolve(handle, "VnDialogs_AskProxyCredentials", entry.askProxyCredentials) &&
                          Resolve(handle, "VnDialogs_AskServerCredentials", entry.askServerCredentials) &&
                          Resolve(handle, "VnDialogs_AskCertificate", entry.askCertificate) &&
                          Resolve(handle, "VnDialogs_ChooseDialupProfile", entry.chooseDialupProfile);
    if (!complete) {
        ::dlclose(handle);  // nothing of it has run yet
        return false;
    }
    // A library without it shows questions that stay up after their call was given up.
    entry.cancelQuestion =
        reinterpret_cast<decltype(entry.cancelQuestion)>(::dlsym(handle, "VnDialogs_CancelQuestion"));
    // The entry points are gathered in a local and stored only when complete, so a failed attempt
    // leaves m_entry as it was.
    m_entry = entry;
    return true;
}

template <typename Ask>
int CVnDialogsModule::_askForCall(const EntryPoints& entry, Ask&& ask)
{
    // Without a cancel function, or on a thread whose token can never be stopped, there is nothing
    // to watch and the question simply runs.
    const std::stop_token call = VnCurrentCallStopToken();
    if (entry.cancelQuestion == nullptr || !call.stop_possible()) {
        return ask();
    }
    // The callback usually runs on the thread that requests the stop, so the asking thread's id is
    // taken here and handed to it.
    const pthread_t asker = ::pthread_self();
    // Lives until ask has returned. Its destructor waits for a callback still running on another
    // thread, so no cancel for this question runs on into a later one.
    const std::stop_callback<std::function<void()>> closeQuestion(
        call, std::function<void()>([cancel = entry.cancelQuestion, asker] { cancel(asker); }));
    // If the stop came before the registration, the callback already ran inside the constructor,
    // when no question was up to close. This check then keeps the question from being shown; the 0
    // reads as Refused.
    if (call.stop_requested()) {
        LogMessage(VN_LOG_INFO, "CVnDialogsModule::Ask", "The call was given up before its question was shown.");
        return 0;
    }
    return ask();
}

VnDialogAnswer CVnDialogsModule::ShowPropertySheet(CConfigData& record, std::uint32_t parentWindow)
{
    const EntryPoints* entry = _entryPoints();
    if (entry == nullptr) {
        return VnDialogAnswer::Unavailable;
    }
    // in points into record's texts, so record must stay unchanged until the call has returned.
    const VnDialogsConfig in = VnDialogsConfigFromRecord(record);
    // Starts as a copy, so a confirmation without a sink call would leave the settings as they
    // were.
    CConfigData saved = record;
    auto sink = [](void* context, const VnDialogsConfig* result) {
        *static_cast<CConfigData*>(context) = VnRecordFromDialogsConfig(*result);
    };
    const VnDialogAnswer answer =
        ToAnswer(_askForCall(*entry, [&] { return entry->showPropertySheet(&in, parentWindow, sink, &saved); }));
    if (answer == VnDialogAnswer::Confirmed) {
        record = std::move(saved);
    }
    return answer;
}

VnDialogAnswer CVnDialogsModule::AskProxyCredentials(std::uint32_t parentWindow, const std::string& target,
                                                     std::string& userName, std::string& password,
                                                     bool offerSave, bool& save, const std::string& realm)
{
    const EntryPoints* entry = _entryPoints();
    if (entry == nullptr) {
        return VnDialogAnswer::Unavailable;
    }
    Credentials credentials;
    // Carries the tick state both ways: preset from save, then read back after the call.
    int saveFlag = save ? 1 : 0;
    const VnDialogAnswer answer = ToAnswer(_askForCall(*entry, [&] {
        return entry->askProxyCredentials(parentWindow, target.c_str(), realm.c_str(), userName.c_str(),
                                          offerSave ? 1 : 0, &saveFlag, ReceiveCredentials, &credentials);
    }));
    if (answer == VnDialogAnswer::Confirmed && credentials.received) {
        userName = std::move(credentials.userName);
        password = std::move(credentials.password);
        // Without offerSave a confirmation sets save to false, whatever it was before.
        save = offerSave && saveFlag != 0;
    }
    return answer;
}

VnDialogAnswer CVnDialogsModule::AskServerCredentials(std::uint32_t parentWindow, const std::string& server,
                                                      const std::string& realm, std::string& userName,
                                                      std::string& password)
{
    const EntryPoints* entry = _entryPoints();
    if (entry == nullptr) {
        return VnDialogAnswer::Unavailable;
    }
    Credentials credentials;
    const VnDialogAnswer answer = ToAnswer(_askForCall(*entry, [&] {
        return entry->askServerCredentials(parentWindow, server.c_str(), realm.c_str(), userName.c_str(),
                                           ReceiveCredentials, &credentials);
    }));
    // The preset userName is passed to the dialog by pointer, so it is replaced only here, after
    // the call.
    if (answer == VnDialogAnswer::Confirmed && credentials.received) {
        userName = std::move(credentials.userName);
        password = std::move(credentials.password);
    }
    return answer;
}

VnDialogAnswer CVnDialogsModule::AskCertificate(std::uint32_t parentWindow, const VnCertificateInfo& certificate)
{
    const EntryPoints* entry = _entryPoints();
    if (entry == nullptr) {
        return VnDialogAnswer::Unavailable;
    }
    // The initializers follow the field order of VnDialogsCertificate. They are all texts, so a
    // swapped pair would compile and show under the wrong label.
    const VnDialogsCertificate in{certificate.host.c_str(),     certificate.subject.c_str(),
                                  certificate.issuer.c_str(),   certificate.validFrom.c_str(),
                                  certificate.validTo.c_str(),  certificate.errorText.c_str()};
    return ToAnswer(_askForCall(*entry, [&] { return entry->askCertificate(parentWindow, &in); }));
}

VnDialogAnswer CVnDialogsModule::ChooseDialupProfile(std::uint32_t parentWindow, const std::vector<std::string>& names,
                                                     const std::string& preselected, std::string& chosen)
{
    const EntryPoints* entry = _entryPoints();
    if (entry == nullptr) {
        return VnDialogAnswer::Unavailable;
    }
    // Holds pointers into names, valid for the length of the call; an empty names gives a count of
    // 0.
    std::vector<const char*> list;
    list.reserve(names.size());
    for (const auto& name : names) {
        list.push_back(name.c_str());
    }
    std::string result;
    auto sink = [](void* context, const char* text) { *static_cast<std::string*>(context) = Text(text); };
    const VnDialogAnswer answer = ToAnswer(_askForCall(*entry, [&] {
        return entry->chooseDialupProfile(parentWindow, list.data(), list.size(), preselected.c_str(), sink, &result);
    }));
    if (answer == VnDialogAnswer::Confirmed) {
        chosen = std::move(result);
    }
    return answer;
}
