// NetworkManager on the system bus: the connection profiles that stand in for dial-up phonebook
// entries, their activation and deactivation, and the machine's network state.
#pragma once

#include "platform/VnGLibOwners.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class CVnNetworkManager {
public:
    struct Profile {
        std::string path;  // settings object of the profile
        std::string id;    // the name users see
    };
    struct ActiveConnection {
        std::string path;  // the "connection handle"
        std::string id;
        std::uint32_t state = 0;
    };
    enum ActiveState : std::uint32_t { Unknown = 0, Activating = 1, Activated = 2, Deactivating = 3, Deactivated = 4 };

    // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS honoured); Available() tells whether
    // NetworkManager answers there.
    CVnNetworkManager();
    bool Available() const { return m_available; }

    // NM_STATE_*: 70 connected globally, 60 site, 50 local, 20 disconnected...; none when unreadable.
    std::optional<std::uint32_t> State();
    std::vector<Profile> Profiles();
    std::vector<ActiveConnection> ActiveConnections();
    std::optional<std::uint32_t> ActiveConnectionState(const std::string& activePath);

    // Starts activating the profile; the active connection's path, or the bus's error text.
    bool Activate(const std::string& profilePath, std::string& activePath, std::string& error);
    bool Deactivate(const std::string& activePath, std::string& error);

private:
    // parameters: a floating tuple or nullptr, taken over.
    VnGVariantPtr Call(const char* path, const char* interface, const char* method, GVariant* parameters,
                       const char* replyType, std::string* error);
    VnGVariantPtr Property(const char* path, const char* interface, const char* name);

    VnGObjectPtr<GDBusConnection> m_bus;
    bool m_available = false;
};
