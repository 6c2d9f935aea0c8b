// What the command-line tools tell a user when the server can't be reached: whether a session
// bus was found at all, whether the server is registered with it, and how to fix either.
#pragma once

#include "platform/VnGLibOwners.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace VnTool {

inline constexpr const char* kBusName = "de.varnel.VnConduva";

inline bool NameIsActivatable(GDBusConnection* bus)
{
    const VnGVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply)
        return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    bool found = false;
    for (const gchar* name = nullptr; !found && g_variant_iter_next(names, "&s", &name);)
        found = g_strcmp0(name, kBusName) == 0;
    g_variant_iter_free(names);
    return found;
}

// One line without the program's name: why the server could not be reached and what to do.
inline std::string DescribeUnreachableServer()
{
    VnGErrorPtr error;
    const VnGCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, VnOut(error)));
    if (!address) {
        return "no session bus found (DBUS_SESSION_BUS_ADDRESS is not set): run this inside a desktop "
               "session, or start one for the command with 'dbus-run-session -- COMMAND'";
    }
    const VnGObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, VnOut(error)));
    if (!bus) {
        return std::string("the session bus at ") + address.get() + " can't be reached (" + error->message +
               "): check DBUS_SESSION_BUS_ADDRESS, or start a bus with 'dbus-run-session -- COMMAND'";
    }
    if (!NameIsActivatable(bus.get()))
        return std::string("VnConduva is not registered with the session bus (no activation file for ") + kBusName +
               "): install the package, or register a built server for this user with 'VnConduva --register'";
    return "VnConduva is registered but did not start or answer: see its log "
           "(~/.config/Varnel/VnConduva/Konfiguration/VnConduva.log, or 'journalctl --user -u vnconduva')";
}

}  // namespace VnTool
