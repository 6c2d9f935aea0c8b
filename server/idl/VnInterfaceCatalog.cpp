/*
 * Parses the built-in interface XML on the first call of Instance and answers lookups by interface
 * and member name from it. The node infos own the parsed data; the map only borrows pointers into
 * them, so a found interface is valid as long as the catalog holds its nodes.
 */
#include "server/idl/VnInterfaceCatalog.h"

#include "platform/VnGLibOwners.h"

#include <cstdlib>
#include <stdexcept>

const CVnInterfaceCatalog& CVnInterfaceCatalog::Instance()
{
    // Concurrent first calls wait for one construction; if it throws, the next call runs it again.
    static const CVnInterfaceCatalog catalog;
    return catalog;
}

CVnInterfaceCatalog::CVnInterfaceCatalog()
{
    for (const VnInterfaceXml& file : VnInterfaceXmlFiles()) {
        VnGErrorPtr error;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(file.xml, VnOut(error));
        if (node == nullptr) {
            // The files are part of the build; a broken one is a build fault, not a run-time state.
            throw std::logic_error(std::string(file.interfaceName) + ": " + error->message);
        }
        nodes_.push_back(node);
        for (GDBusInterfaceInfo** info = node->interfaces; info != nullptr && *info != nullptr; ++info) {
            // Lets the later method lookups use a hash table instead of scanning the interface's
            // methods.
            g_dbus_interface_info_cache_build(*info);
            interfaces_[(*info)->name] = *info;
        }
    }
}

CVnInterfaceCatalog::~CVnInterfaceCatalog()
{
    for (GDBusNodeInfo* node : nodes_)
        g_dbus_node_info_unref(node);
}

GDBusInterfaceInfo* CVnInterfaceCatalog::Find(const std::string& interfaceName) const
{
    const auto it = interfaces_.find(interfaceName);
    return it == interfaces_.end() ? nullptr : it->second;
}

std::optional<std::int32_t> CVnInterfaceCatalog::DispIdOf(const std::string& interfaceName,
                                                          const std::string& member) const
{
    // An unknown interface, an unknown method and a missing annotation all end as nullopt.
    GDBusInterfaceInfo* info = Find(interfaceName);
    GDBusMethodInfo* method = info ? g_dbus_interface_info_lookup_method(info, member.c_str()) : nullptr;
    const char* value = method ? g_dbus_annotation_info_lookup(method->annotations, VN_ANNOTATION_DISPID) : nullptr;
    if (value == nullptr)
        return std::nullopt;
    // Base 0 takes decimal and 0x notation; unsigned parsing lets 0xFFFFFFFC through, which the
    // cast turns into -4.
    return static_cast<std::int32_t>(std::strtoul(value, nullptr, 0));
}

bool CVnInterfaceCatalog::HasNoReplyTimeout(const std::string& interfaceName, const std::string& member) const
{
    GDBusInterfaceInfo* info = Find(interfaceName);
    GDBusMethodInfo* method = info ? g_dbus_interface_info_lookup_method(info, member.c_str()) : nullptr;
    const char* value =
        method ? g_dbus_annotation_info_lookup(method->annotations, VN_ANNOTATION_NO_REPLY_TIMEOUT) : nullptr;
    // Only the exact text "true" counts; "True" or a missing annotation gives false.
    return value != nullptr && std::string(value) == "true";
}
