/*
 * Talks to NetworkManager over D-Bus with blocking calls. Call() carries the requests and
 * Property() builds on it to read a single property; the public methods unpack the replies into
 * plain strings and numbers. The constructor connects and asks the bus whether the service is
 * there; without a bus, Call() returns null, so queries come back empty and activation fails.
 * Object paths link the methods: Profiles() gives the path that Activate() needs, and Activate()
 * gives the path for ActiveConnectionState() and Deactivate().
 */
#include "server/settings/VnNetworkManager.h"

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kProfileInterface = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr int kCallTimeoutMs = 10000;

GDBusConnection* ConnectSystemBus()
{
    // A private connection: tests point $DBUS_SYSTEM_BUS_ADDRESS at a bus of their own, and a
    // shared singleton would outlive it.
    const VnGCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!address)
        return nullptr;
    // The message bus flag makes GDBus introduce itself to the bus daemon and get a name there; a
    // connection opened by address is otherwise treated as peer to peer.
    return g_dbus_connection_new_for_address_sync(
        address.get(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

std::string StringIn(GVariant* dictionary, const char* key)
{
    const gchar* text = nullptr;
    // "&s" borrows the text from the dictionary, so it is copied before the variant can go. A null
    // dictionary, a missing key or a value of another type gives "".
    return dictionary && g_variant_lookup(dictionary, key, "&s", &text) ? std::string(text) : std::string();
}

}  // namespace

CVnNetworkManager::CVnNetworkManager() : m_bus(ConnectSystemBus())
{
    if (!m_bus)
        return;
    // Asks the bus daemon, not NetworkManager, so the question itself does not start the service.
    // The answer is taken once; m_available does not follow later changes.
    const VnGVariantPtr owner(Call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                       "(b)", nullptr));
    // g_variant_get writes a gboolean, which is an int, so it cannot write straight into the bool
    // member.
    gboolean present = FALSE;
    if (owner)
        g_variant_get(owner.get(), "(b)", &present);
    m_available = present;
}

VnGVariantPtr CVnNetworkManager::Call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                      const char* replyType, std::string* error)
{
    // Taken over before the check for a bus, so the early return releases the tuple too.
    const VnGVariantPtr ownedParameters = VnTakeVariant(parameters);
    if (!m_bus)
        return nullptr;
    // Only the daemon's own interface goes to the daemon. "org.freedesktop.DBus.Properties" is a
    // different string, so property reads go to NetworkManager.
    const bool toBus = g_str_equal(interface, "org.freedesktop.DBus");
    VnGErrorPtr failure;
    // GDBus turns a reply that is not of replyType into an error, so callers can unpack a non-null
    // reply without checking its type.
    VnGVariantPtr reply(g_dbus_connection_call_sync(m_bus.get(), toBus ? "org.freedesktop.DBus" : kService, path,
                                                    interface, method, ownedParameters.get(),
                                                    G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                    nullptr, VnOut(failure)));
    if (failure && error) {
        // Drops the "GDBus.Error:...:" prefix, leaving the text meant for people.
        g_dbus_error_strip_remote_error(failure.get());
        *error = failure->message;
    }
    return reply;
}

VnGVariantPtr CVnNetworkManager::Property(const char* path, const char* interface, const char* name)
{
    const VnGVariantPtr reply(Call(path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface, name), "(v)", nullptr));
    if (!reply)
        return nullptr;
    // The reply is "(v)": child 0 is the variant box, and unboxing it gives the value. The box can
    // hold any type, so callers check the type before reading.
    return VnGVariantPtr(g_variant_get_variant(VnChildOf(reply.get(), 0).get()));
}

std::optional<std::uint32_t> CVnNetworkManager::State()
{
    const VnGVariantPtr value(Property(kManagerPath, kManagerInterface, "State"));
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    return g_variant_get_uint32(value.get());
}

std::vector<CVnNetworkManager::Profile> CVnNetworkManager::Profiles()
{
    std::vector<Profile> profiles;
    const VnGVariantPtr list(Call(kSettingsPath, kSettingsInterface, "ListConnections", nullptr, "(ao)", nullptr));
    if (!list)
        return profiles;
    g_autoptr(GVariantIter) paths = nullptr;
    const gchar* path = nullptr;
    g_variant_get(list.get(), "(ao)", &paths);
    // "&o" borrows each path from list, which outlives the loop; Profile keeps a copy.
    while (g_variant_iter_next(paths, "&o", &path)) {
        const VnGVariantPtr settings(Call(path, kProfileInterface, "GetSettings", nullptr, "(a{sa{sv}})", nullptr));
        // A profile can be deleted between the listing and this call; the others are still
        // reported.
        if (!settings)
            continue;
        const VnGVariantPtr all = VnChildOf(settings.get(), 0);
        // Settings are grouped, and the name is "id" in the group "connection". Without that group
        // the profile is still listed, with an empty id.
        const VnGVariantPtr connection(g_variant_lookup_value(all.get(), "connection", G_VARIANT_TYPE("a{sv}")));
        profiles.push_back(Profile {path, StringIn(connection.get(), "id")});
    }
    return profiles;
}

std::vector<CVnNetworkManager::ActiveConnection> CVnNetworkManager::ActiveConnections()
{
    std::vector<ActiveConnection> active;
    const VnGVariantPtr list(Property(kManagerPath, kManagerInterface, "ActiveConnections"));
    if (!list || !g_variant_is_of_type(list.get(), G_VARIANT_TYPE("ao")))
        return active;
    GVariantIter paths;
    const gchar* path = nullptr;
    g_variant_iter_init(&paths, list.get());
    while (g_variant_iter_next(&paths, "&o", &path)) {
        // Two separate round trips, so the connection may vanish between them; it is reported only
        // when both values arrive with the expected types.
        const VnGVariantPtr id(Property(path, kActiveInterface, "Id"));
        const VnGVariantPtr state(Property(path, kActiveInterface, "State"));
        if (!id || !state || !g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING) ||
            !g_variant_is_of_type(state.get(), G_VARIANT_TYPE_UINT32))
            continue;
        active.push_back(ActiveConnection {path, g_variant_get_string(id.get(), nullptr), g_variant_get_uint32(state.get())});
    }
    return active;
}

std::optional<std::uint32_t> CVnNetworkManager::ActiveConnectionState(const std::string& activePath)
{
    // Reads the whole list again on each call: with three active connections that is seven bus
    // calls, one for the list and two for each connection.
    for (const ActiveConnection& connection : ActiveConnections())
        if (connection.path == activePath)
            return connection.state;
    return std::nullopt;  // gone: NetworkManager forgets deactivated connections
}

bool CVnNetworkManager::Activate(const std::string& profilePath, std::string& activePath, std::string& error)
{
    // "/" for the device and the specific object leaves both choices to NetworkManager.
    // profilePath must be a valid object path, such as one from Profiles(), because g_variant_new
    // does not accept other text for "o".
    const VnGVariantPtr reply(Call(kManagerPath, kManagerInterface, "ActivateConnection",
                       g_variant_new("(ooo)", profilePath.c_str(), "/", "/"), "(o)", &error));
    if (!reply)
        return false;
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    activePath = path;
    return true;
}

bool CVnNetworkManager::Deactivate(const std::string& activePath, std::string& error)
{
    const VnGVariantPtr reply(Call(kManagerPath, kManagerInterface, "DeactivateConnection", g_variant_new("(o)", activePath.c_str()),
                       "()", &error));
    // Success carries no values: the empty tuple "()" is still a non-null reply.
    return reply != nullptr;
}
