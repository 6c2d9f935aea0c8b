// The desktop's proxy settings, read as the five per-connection options of the default
// connection: GNOME's GSettings when its proxy schema is installed, else KDE's kioslaverc, else
// the http_proxy / https_proxy / no_proxy environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GSettings GSettings;

// Bits of the connection flags.
constexpr std::uint32_t PROXY_TYPE_DIRECT = 1;
constexpr std::uint32_t PROXY_TYPE_PROXY = 2;
constexpr std::uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
constexpr std::uint32_t PROXY_TYPE_AUTO_DETECT = 8;

// An option the source does not give stays empty (std::nullopt).
struct VnPerConnectionOptions {
    std::optional<std::string> autoConfigUrl;
    std::uint32_t autoDiscoveryFlags = 0;  // read and not used
    std::uint32_t flags = PROXY_TYPE_DIRECT;
    std::optional<std::string> bypass;
    std::optional<std::string> server;

    bool operator==(const VnPerConnectionOptions&) const = default;
};

class CVnSystemProxySettings {
public:
    using Environment = std::function<const char*(const char*)>;

    // Reads the first source present. False, with an errno value, when that source can't be read.
    static bool Query(VnPerConnectionOptions& options, int& error);

    // Source readers, also used by tests with their own schema folder, file and variables.
    static bool GnomeSchemaInstalled();
    static VnPerConnectionOptions FromGSettings(GSettings* proxySettings);  // org.gnome.system.proxy
    static std::string KioslavercPath();  // $XDG_CONFIG_HOME/kioslaverc (default ~/.config)
    // nullopt with error 0: no proxy group in the file (or no file); with an errno: unreadable.
    static std::optional<VnPerConnectionOptions> FromKioslaverc(const std::string& path, const Environment& env,
                                                                int& error);
    static VnPerConnectionOptions FromEnvironment(const Environment& env);

    // "host:port" from a proxy value such as "http://user:secret@host:3128/" or "host 3128";
    // any user name and password are dropped.
    static std::string ProxyHostPort(const std::string& value);
};
