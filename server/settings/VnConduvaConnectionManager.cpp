/*
 * Brings NetworkManager connections up and down on behalf of sessions. EnsureConnection weighs the
 * dial mode against the network state, calls Connect where needed and stores the name in g_memory;
 * HangUpRememberedConnection later passes that name to Disconnect. g_memoryLock guards this
 * memory, the dialled flag and the dialog, and is held for short copies and updates, not while
 * dialling or waiting.
 */
#include "server/settings/VnConduvaConnectionManager.h"

#include "platform/VnLog.h"
#include "server/settings/VnNetworkManager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

constexpr std::uint32_t kStateConnectedLocal = 50;

// Guards the process-wide dial-up memory: concurrent session set-ups and the teardown.
std::mutex g_memoryLock;
VnDialupMemory g_memory;
// Set when Connect itself activated a profile, not when it found one already up. It is one flag
// for the whole process, not one per name, and Disconnect leaves connections alone while it is
// false.
bool g_dialled = false;
CVnConduvaConnectionManager::PhonebookDialog g_phonebookDialog;

void Remember(const std::string& name)
{
    std::lock_guard guard(g_memoryLock);
    g_memory.connectionMade = true;
    g_memory.name = name;
}

void SetDialled(bool dialled)
{
    std::lock_guard guard(g_memoryLock);
    g_dialled = dialled;
}

bool Dialled()
{
    std::lock_guard guard(g_memoryLock);
    return g_dialled;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kVnPollIntervalMs)); }

// Waits until the activation has finished: true when the connection is up.
bool WaitForActivation(CVnNetworkManager& manager, const std::string& activePath, std::string& error)
{
    // Counts the pauses alone: 90000 ms in steps of 100 ms makes 900 rounds, and the time taken by
    // the state queries comes on top.
    for (int waited = 0; waited < kVnActivationTimeoutMs; waited += kVnPollIntervalMs) {
        const auto state = manager.ActiveConnectionState(activePath);
        if (state == CVnNetworkManager::Activated)
            return true;
        // No state, or one from Deactivating upwards, ends the wait early. This relies on the
        // order of the enum's values.
        if (!state || *state >= CVnNetworkManager::Deactivating) {
            error = "The connection could not be activated.";
            return false;
        }
        Pause();
    }
    error = "The connection was not activated in time.";
    return false;
}

std::optional<std::string> ProfilePath(CVnNetworkManager& manager, const std::string& name)
{
    for (const auto& profile : manager.Profiles())
        if (profile.id == name)
            return profile.path;
    return std::nullopt;
}

// Dials the profile and waits for the outcome; the platform's text on failure.
bool Dial(CVnNetworkManager& manager, const std::string& profilePath, std::string& error)
{
    std::string activePath;
    if (!manager.Activate(profilePath, activePath, error))
        return false;
    if (WaitForActivation(manager, activePath, error))
        return true;
    // A separate string, so that the activation's error text isn't overwritten by one from hanging
    // up.
    std::string ignored;
    manager.Deactivate(activePath, ignored);  // hang up what the failed attempt left
    return false;
}

}  // namespace

void CVnConduvaConnectionManager::SetPhonebookDialog(PhonebookDialog dialog)
{
    std::lock_guard guard(g_memoryLock);
    g_phonebookDialog = std::move(dialog);
}

HRESULT CVnConduvaConnectionManager::Connect(const std::string& name, OLE_HANDLE window, bool userInterface)
{
    CVnNetworkManager manager;
    if (!manager.Available()) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Connect", "Faile to load RAS dll.");
        return VN_E_LIBRARY_MISSING;
    }
    const auto profile = ProfilePath(manager, name);
    if (!profile) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Connect", "Connection name not fîund.");
        return 1;
    }
    // Returns without setting the dialled flag, so a connection that was up beforehand is not hung
    // up later on that account.
    if (IsEntryConnected(name))
        return S_OK;

    std::string error;
    if (Dial(manager, *profile, error)) {
        SetDialled(true);
        return S_OK;
    }
    LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaConnectionManager::Connect",
               error.empty() ? "Undefined RAS Dial Error" : error.c_str(), 0);
    if (!userInterface)
        return VN_E_DIAL_FAILED_SILENT;

    // The dialog is copied and then called without the lock: it may stay open for long, and other
    // sessions need the lock meanwhile.
    PhonebookDialog dialog;
    {
        std::lock_guard guard(g_memoryLock);
        dialog = g_phonebookDialog;
    }
    const auto chosen = dialog ? dialog(GetPhonebookEntries(), window) : std::nullopt;
    if (chosen) {
        const auto chosenPath = ProfilePath(manager, *chosen);
        if (chosenPath && Dial(manager, *chosenPath, error)) {
            SetDialled(true);
            return S_OK;
        }
    }
    LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Connect", "User pressed \"Cancel\".");
    return VN_E_DIAL_CANCELLED;
}

HRESULT CVnConduvaConnectionManager::Disconnect(const std::string& name)
{
    if (!Dialled()) {
        LogMessage(VN_LOG_WARNING, "CVnConduvaConnectionManager::Disconnect", "Connection was created by another process.");
        return S_OK;
    }
    CVnNetworkManager manager;
    if (!manager.Available()) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Disconnect", "Faile to load RAS dll.");
        return VN_E_LIBRARY_MISSING;
    }
    // The name must belong to a profile and to an active connection. The condition stores the
    // handle as it tests it, so the loop ends with the handle found or with none.
    std::optional<std::string> handle;
    for (const auto& entry : GetPhonebookEntries())
        if (entry == name && (handle = FindConnectionHandle(entry)))
            break;
    if (!handle) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Disconnect", "Connection name not fîund.");
        return 1;
    }
    std::string error;
    // Asking for the state first catches a connection that vanished after the lookup; it gets the
    // same status as a failed deactivation.
    if (!manager.ActiveConnectionState(*handle) || !manager.Deactivate(*handle, error)) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaConnectionManager::Disconnect",
                   "RasGetConnectStatus returns ERROR_INVALID_HANDLE.");
        return VN_E_BAD_CONNECTION_HANDLE;
    }
    // Bounded wait until NetworkManager has let the connection go.
    for (int waited = 0; waited < kVnDeactivationTimeoutMs && manager.ActiveConnectionState(*handle); waited += kVnPollIntervalMs)
        Pause();
    // Reached also when the wait has used up its 30 seconds, so S_OK means that the deactivation
    // was accepted.
    SetDialled(false);
    return S_OK;
}

HRESULT CheckNetworkAlive()
{
    CVnNetworkManager manager;
    if (!manager.Available())
        return VN_E_LIBRARY_MISSING;
    const auto state = manager.State();
    if (!state)
        return VN_E_LIBRARY_MISSING;
    return *state >= kStateConnectedLocal ? S_OK : VN_E_NO_NETWORK;
}

HRESULT EnsureConnection(const CConfigData& settings, OLE_HANDLE window)
{
    const std::string& name = settings.m_DefaultConnection;
    const bool userInterface = settings.IsInteractive();
    // In this mode dialling comes first, but a failed dial is forgiven when the network is up
    // anyway. Without a network the function returns here, so the dialling further down is for
    // DialRequired.
    if (settings.m_DialMode == DialAlways) {
        if (!name.empty() && CVnConduvaConnectionManager::Connect(name, window, userInterface) == S_OK) {
            Remember(name);
            return S_OK;
        }
        if (const HRESULT alive = CheckNetworkAlive(); FAILED(alive))
            return alive;
    }
    const HRESULT alive = CheckNetworkAlive();
    // Passes on success and also VN_E_LIBRARY_MISSING, since nothing can be dialled without
    // NetworkManager.
    if (alive != VN_E_NO_NETWORK)
        return alive;
    if (settings.m_DialMode != DialRequired || name.empty())
        return VN_E_NO_NETWORK;
    const HRESULT dialled = CVnConduvaConnectionManager::Connect(name, window, userInterface);
    if (dialled == S_OK) {
        Remember(name);
        return S_OK;
    }
    // Connect returns 1 for an unknown entry, which is no FAILED() code and could pass for
    // success; it becomes VN_E_NO_NETWORK.
    return FAILED(dialled) ? dialled : VN_E_NO_NETWORK;
}

std::vector<std::string> GetPhonebookEntries()
{
    CVnNetworkManager manager;
    std::vector<std::string> entries;
    if (!manager.Available())
        return entries;
    for (const auto& profile : manager.Profiles())
        entries.push_back(profile.id);
    return entries;
}

bool IsEntryConnected(const std::string& name)
{
    CVnNetworkManager manager;
    if (!manager.Available())
        return false;
    const auto active = manager.ActiveConnections();
    const auto found = std::find_if(active.begin(), active.end(), [&](const auto& c) { return c.id == name; });
    return found != active.end() && found->state == CVnNetworkManager::Activated;
}

std::optional<std::string> FindConnectionHandle(const std::string& name)
{
    CVnNetworkManager manager;
    if (!manager.Available())
        return std::nullopt;
    for (const auto& connection : manager.ActiveConnections())
        if (connection.id == name)
            return connection.path;
    return std::nullopt;
}

VnDialupMemory GetDialupMemory()
{
    std::lock_guard guard(g_memoryLock);
    return g_memory;
}

void HangUpRememberedConnection()
{
    // Works on a copy, because Disconnect takes the same non-recursive lock and may wait for many
    // seconds.
    const VnDialupMemory remembered = GetDialupMemory();
    if (!remembered.connectionMade)
        return;
    if (CVnConduvaConnectionManager::Disconnect(remembered.name) == S_OK) {
        std::lock_guard guard(g_memoryLock);
        // Another session may have remembered a different connection during the hang-up; that
        // entry has to stay.
        if (g_memory.name == remembered.name)
            g_memory = VnDialupMemory {};
    }
}
