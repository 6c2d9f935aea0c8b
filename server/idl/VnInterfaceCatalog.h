// The interfaces of the server as D-Bus introspection data, parsed once from the XML files that
// are compiled into the executable. Every exported object is registered with these infos.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct VnInterfaceXml {
    const char* interfaceName;  // e.g. "de.varnel.VnConduva.IVnStream"
    const char* xml;
};

// All interface files, sorted by name (generated at build time).
const std::vector<VnInterfaceXml>& VnInterfaceXmlFiles();

class CVnInterfaceCatalog {
public:
    static const CVnInterfaceCatalog& Instance();

    // The parsed interface, or nullptr for a name the server doesn't know.
    GDBusInterfaceInfo* Find(const std::string& interfaceName) const;

    // Dispatch id of a member as annotated in the XML; property accessors get_X/put_X share one.
    std::optional<std::int32_t> DispIdOf(const std::string& interfaceName, const std::string& member) const;

    // Whether the member may take longer than a bus's default reply timeout.
    bool HasNoReplyTimeout(const std::string& interfaceName, const std::string& member) const;

    CVnInterfaceCatalog(const CVnInterfaceCatalog&) = delete;
    CVnInterfaceCatalog& operator=(const CVnInterfaceCatalog&) = delete;
    ~CVnInterfaceCatalog();

private:
    CVnInterfaceCatalog();
    std::vector<GDBusNodeInfo*> nodes_;
    std::map<std::string, GDBusInterfaceInfo*> interfaces_;
};

inline constexpr const char* VN_ANNOTATION_DISPID = "de.varnel.VnConduva.DispId";
inline constexpr const char* VN_ANNOTATION_NO_REPLY_TIMEOUT = "de.varnel.VnConduva.NoReplyTimeout";
