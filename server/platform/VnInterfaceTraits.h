// Which D-Bus interface and which object-path kind belong to each C++ interface.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "platform/VnDBusProtocol.h"

#include <vector>

template <class I>
struct TVnInterfaceTraits;

#define VN_INTERFACE_TRAITS(Type, DBusName, Kind)                                                  \
    template <>                                                                                    \
    struct TVnInterfaceTraits<Type> {                                                              \
        static constexpr const char* name = DBusName;                                              \
        static constexpr const char* kind = Kind;                                                  \
    }

VN_INTERFACE_TRAITS(IVnConduva, VN_IFACE_CONDUVA, "Object");
VN_INTERFACE_TRAITS(IVnWebSession, VN_IFACE_WEB_SESSION, "Session");
VN_INTERFACE_TRAITS(IVnWebRequest, VN_IFACE_WEB_REQUEST, "Request");
VN_INTERFACE_TRAITS(IVnWebResult, VN_IFACE_WEB_RESULT, "Result");
VN_INTERFACE_TRAITS(IVnStream, VN_IFACE_STREAM, "Stream");
VN_INTERFACE_TRAITS(IVnWebProxy, VN_IFACE_WEB_PROXY, "Proxy");
VN_INTERFACE_TRAITS(IVnWebTunnel, VN_IFACE_WEB_TUNNEL, "Tunnel");
VN_INTERFACE_TRAITS(IVnEnumVARIANT, VN_IFACE_ENUM_VARIANT, "Enum");
VN_INTERFACE_TRAITS(IVnDescriptorStream, VN_IFACE_DESCRIPTOR_STREAM, "Stream");
VN_INTERFACE_TRAITS(IVnUnknown, VN_IFACE_UNKNOWN, "Object");

#undef VN_INTERFACE_TRAITS

// The interfaces an object offers beside the one it is handed out as; clients find them by
// introspection and call them on the same path.
inline std::vector<const char*> VnAdditionalInterfacesOf(IVnUnknown& object)
{
    std::vector<const char*> names;
    if (dynamic_cast<IVnDescriptorStream*>(&object) != nullptr)
        names.push_back(VN_IFACE_DESCRIPTOR_STREAM);
    return names;
}

// The path kinds below the root, one subtree each: /de/varnel/VnConduva/<kind>/<n>.
inline constexpr const char* VN_OBJECT_KINDS[] = {"Session", "Request", "Result", "Stream",
                                                  "Proxy",   "Tunnel",  "Enum",   "Object"};
