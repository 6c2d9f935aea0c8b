// Dial-up and VPN connections on demand. Phonebook entries are NetworkManager connection
// profiles (by id); dialling activates a profile, hanging up deactivates it.
#pragma once

#include "platform/VnHResult.h"
#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class CVnConduvaConnectionManager {
public:
    // 0 dialled or already connected; 1 no such entry; VN_E_DIAL_CANCELLED, VN_E_DIAL_FAILED_SILENT,
    // VN_E_LIBRARY_MISSING.
    static HRESULT Connect(const std::string& name, OLE_HANDLE window, bool userInterface);
    // 0 hung up (or not ours to hang up); 1 no such active connection; VN_E_BAD_CONNECTION_HANDLE,
    // VN_E_LIBRARY_MISSING.
    static HRESULT Disconnect(const std::string& name);

    // The profile chooser shown when dialling fails and a user interface is allowed: the id of the
    // profile the user activated, or none when the user cancelled. Without a chooser: cancelled.
    using PhonebookDialog = std::function<std::optional<std::string>(const std::vector<std::string>& entries, OLE_HANDLE window)>;
    static void SetPhonebookDialog(PhonebookDialog dialog);
};

// 0 online; VN_E_NO_NETWORK offline; VN_E_LIBRARY_MISSING without NetworkManager.
HRESULT CheckNetworkAlive();
// Makes sure a connection exists as the settings' dial mode asks; remembers what it dialled.
HRESULT EnsureConnection(const CConfigData& settings, OLE_HANDLE window);
std::vector<std::string> GetPhonebookEntries();
bool IsEntryConnected(const std::string& name);
// The active connection of the first profile with that id, or none.
std::optional<std::string> FindConnectionHandle(const std::string& name);

// The process-wide memory of the connection that sessions made.
struct VnDialupMemory {
    bool connectionMade = false;
    std::string name;
};
VnDialupMemory GetDialupMemory();
// Hangs up the remembered connection (the access object's teardown); forgets it when that worked.
void HangUpRememberedConnection();

// Bounds of the waits for NetworkManager.
inline constexpr int kVnActivationTimeoutMs = 90000;
inline constexpr int kVnDeactivationTimeoutMs = 30000;
inline constexpr int kVnPollIntervalMs = 100;
