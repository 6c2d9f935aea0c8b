/*
 * Reads the proxy settings of the desktop or the environment into one common form: mode flags,
 * script URL, bypass list and server text. Query picks a single source and never mixes them: KDE's
 * kioslaverc, else GNOME's settings, else the proxy variables. Each source has its own reader, and
 * the readers share the helpers that join bypass entries with ";" and fold the per-protocol
 * proxies into one text. An absent kioslaverc passes the search on to the next source, while one
 * that can't be opened ends it with an error.
 */
#include "server/settings/VnSystemProxySettings.h"

#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"
#include "platform/VnGLibOwners.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

using SettingsPtr = VnGObjectPtr<GSettings>;

// "a, b,,c" -> "a;b;c"; nullopt when nothing is left.
std::optional<std::string> BypassFromList(const std::string& list, char separator)
{
    std::string joined;
    std::size_t start = 0;
    // The bound includes list.size() so that the last entry, which no separator follows, is also
    // taken. For "a,b" the ends are 1 and 3, and start 4 stops the loop; an empty list makes one
    // pass and yields nothing.
    while (start <= list.size()) {
        const auto end = std::min(list.find(separator, start), list.size());
        if (const std::string entry = VnTrim(list.substr(start, end - start), VN_BLANKS_AND_LINE_ENDS); !entry.empty())
            joined += (joined.empty() ? "" : ";") + entry;
        start = end + 1;
    }
    return joined.empty() ? std::nullopt : std::optional<std::string>(joined);
}

// A list in the no_proxy convention (the environment, KDE), where "corp.example" and
// ".corp.example" name that domain and every host in it, in the platform's bypass form
// ("corp.example;*.corp.example"). Wildcards, addresses and ranges stay as they are.
std::optional<std::string> DomainBypassFromList(const std::string& list, char separator)
{
    std::optional<std::string> joined = BypassFromList(list, separator);  // not const: returned by moving
    if (!joined)
        return joined;
    std::string result;
    std::size_t start = 0;
    while (start <= joined->size()) {
        const std::size_t end = std::min(joined->find(';', start), joined->size());
        std::string entry = joined->substr(start, end - start);
        start = end + 1;
        const bool literal = entry.find_first_of("*:/<") != std::string::npos ||
                             entry.find_first_not_of("0123456789.") == std::string::npos;
        if (!literal) {
            // An entry made only of dots already counted as literal, so some other character is
            // always found here; ".corp.example" becomes "corp.example" before the wildcard form
            // is added.
            entry.erase(0, entry.find_first_not_of('.'));
            if (!entry.empty())
                entry += ";*." + entry;
        }
        if (!entry.empty())
            result += (result.empty() ? "" : ";") + entry;
    }
    return result.empty() ? std::nullopt : std::optional<std::string>(result);
}

using ProtocolProxies = std::vector<std::pair<std::string, std::string>>;  // protocol, host:port

// One proxy for all protocols when the http proxy serves them all, else a per-protocol list.
std::optional<std::string> ServerText(const ProtocolProxies& proxies)
{
    ProtocolProxies present;
    for (const auto& entry : proxies)
        if (!entry.second.empty())
            present.push_back(entry);
    if (present.empty())
        return std::nullopt;
    // The callers list http first, so the front entry is http whenever that proxy is set. http and
    // https both at "a:1" give "a:1"; https alone gives "https=a:1", since the bare form would
    // name no protocol.
    bool shared = present.front().first == "http";
    for (const auto& entry : present)
        shared = shared && entry.second == present.front().second;
    if (shared)
        return present.front().second;
    std::string list;
    for (const auto& [protocol, server] : present)
        list += (list.empty() ? "" : ";") + protocol + "=" + server;
    return list;
}

std::string GnomeHostPort(GSettings* proxy, const char* protocol)
{
    SettingsPtr child(g_settings_get_child(proxy, protocol));
    if (!child)
        return {};
    const VnGCharsPtr host(g_settings_get_string(child.get(), "host"));
    std::string value = VnTrim(host ? host.get() : "", VN_BLANKS_AND_LINE_ENDS);
    const int port = g_settings_get_int(child.get(), "port");
    // A host with port 0 is returned without a port; a port without a host gives empty text, which
    // ServerText leaves out.
    if (!value.empty() && port > 0)
        value += ":" + std::to_string(port);
    return value;
}

// A file that doesn't exist is no failure: the result is true with error 0 and found untouched.
// The caller must set found to false beforehand, because it is only ever raised here.
bool ReadIniGroup(const std::string& path, const std::string& group,
                  std::vector<std::pair<std::string, std::string>>& entries, bool& found, int& error)
{
    std::ifstream in(path);
    if (!in) {
        // A failed open that left errno at 0 is reported as EIO, so that it can't pass for a
        // missing file.
        error = errno == ENOENT ? 0 : (errno ? errno : EIO);
        return error == 0;
    }
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = VnTrim(line, VN_BLANKS_AND_LINE_ENDS);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[') {
            inGroup = line == "[" + group + "]";
            found = found || inGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (inGroup && equals != std::string::npos) {
            std::string key = VnTrim(line.substr(0, equals), VN_BLANKS_AND_LINE_ENDS);
            if (const auto marker = key.find("[$"); marker != std::string::npos)
                key.erase(marker);  // KConfig's "[$e]" style flags
            entries.emplace_back(key, VnTrim(line.substr(equals + 1), VN_BLANKS_AND_LINE_ENDS));
        }
    }
    return true;
}

std::string Lookup(const std::vector<std::pair<std::string, std::string>>& entries, const char* key)
{
    // An absent key and an empty value both come back as empty text, and the callers treat them
    // alike.
    for (const auto& [name, value] : entries)
        if (name == key)
            return value;
    return {};
}

std::string EnvValue(const CVnSystemProxySettings::Environment& env, const std::string& name)
{
    // The name is empty when a kioslaverc key that should name a variable is absent; the
    // environment is then not asked. A null answer must become "" because a string can't be built
    // from a null pointer.
    const char* value = name.empty() ? nullptr : env(name.c_str());
    return value ? value : "";
}

}  // namespace

std::string CVnSystemProxySettings::ProxyHostPort(const std::string& value)
{
    std::string text = VnTrim(value, VN_BLANKS_AND_LINE_ENDS);
    if (const auto scheme = text.find("://"); scheme != std::string::npos)
        text.erase(0, scheme + 3);
    if (const auto slash = text.find('/'); slash != std::string::npos)
        text.erase(slash);
    if (const auto at = text.rfind('@'); at != std::string::npos)
        text.erase(0, at + 1);
    if (const auto blank = text.find_first_of(" \t"); blank != std::string::npos)
        text = VnTrim(text.substr(0, blank), VN_BLANKS_AND_LINE_ENDS) + ":" + VnTrim(text.substr(blank), VN_BLANKS_AND_LINE_ENDS);
    return text;
}

// Must be asked before g_settings_new, which ends the process when the schema is not installed.
bool CVnSystemProxySettings::GnomeSchemaInstalled()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return false;
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
    return schema != nullptr;
}

VnPerConnectionOptions CVnSystemProxySettings::FromGSettings(GSettings* proxy)
{
    VnPerConnectionOptions options;
    const VnGCharsPtr mode(g_settings_get_string(proxy, "mode"));
    const VnGCharsPtr url(g_settings_get_string(proxy, "autoconfig-url"));
    const std::string modeText = mode ? mode.get() : "";
    const std::string urlText = VnTrim(url ? url.get() : "", VN_BLANKS_AND_LINE_ENDS);
    if (!urlText.empty())
        options.autoConfigUrl = urlText;
    // Mode "auto" means a script when a URL is given and automatic detection when it is empty. Any
    // other mode adds no flag, though the URL, bypass list and servers are still filled in.
    if (modeText == "manual")
        options.flags |= PROXY_TYPE_PROXY;
    else if (modeText == "auto")
        options.flags |= urlText.empty() ? PROXY_TYPE_AUTO_DETECT : PROXY_TYPE_AUTO_PROXY_URL;

    // The array ends with a null pointer. Its hosts are joined with commas only for BypassFromList
    // to split, trim and rejoin them; unlike the other two sources, they get no added "*." forms.
    g_auto(GStrv) hosts = g_settings_get_strv(proxy, "ignore-hosts");
    std::string list;
    for (gchar** host = hosts; host && *host; ++host)
        list += std::string(list.empty() ? "" : ",") + *host;
    options.bypass = BypassFromList(list, ',');

    options.server = ServerText({{"http", GnomeHostPort(proxy, "http")},
                                 {"https", GnomeHostPort(proxy, "https")},
                                 {"ftp", GnomeHostPort(proxy, "ftp")},
                                 {"socks", GnomeHostPort(proxy, "socks")}});
    return options;
}

std::string CVnSystemProxySettings::KioslavercPath()
{
    const std::string config = VnGetSpecialFolder(VnFolder::RoamingAppData);
    // An unknown folder gives an empty path, which FromKioslaverc takes as no settings, instead of
    // a path at the file system's root.
    return config.empty() ? std::string() : config + "/kioslaverc";
}

std::optional<VnPerConnectionOptions> CVnSystemProxySettings::FromKioslaverc(const std::string& path,
                                                                             const Environment& env, int& error)
{
    error = 0;
    std::vector<std::pair<std::string, std::string>> entries;
    bool found = false;
    // Each of these cases gives nullopt; only a file that can't be opened also leaves error
    // nonzero, and Query relies on that difference.
    if (path.empty() || !ReadIniGroup(path, "Proxy Settings", entries, found, error) || !found)
        return std::nullopt;

    // Type 4 names environment variables instead of giving values.
    const int type = std::atoi(Lookup(entries, "ProxyType").c_str());
    // With type 4, "httpProxy=HTTP_PROXY" yields the content of the variable HTTP_PROXY; with the
    // other types the text itself is the value. The script URL is read without this step.
    const auto value = [&](const char* key) {
        const std::string text = Lookup(entries, key);
        return type == 4 ? EnvValue(env, text) : text;
    };

    VnPerConnectionOptions options;
    if (std::string script = Lookup(entries, "Proxy Config Script"); !script.empty())
        options.autoConfigUrl = script;
    if (type == 1 || type == 4)
        options.flags |= PROXY_TYPE_PROXY;
    else if (type == 2)
        options.flags |= PROXY_TYPE_AUTO_PROXY_URL;
    else if (type == 3)
        options.flags |= PROXY_TYPE_AUTO_DETECT;
    options.bypass = DomainBypassFromList(value("NoProxyFor"), ',');
    const auto server = [&](const char* key) {
        const std::string text = value(key);
        return text.empty() ? std::string() : ProxyHostPort(text);
    };
    options.server = ServerText({{"http", server("httpProxy")},
                                 {"https", server("httpsProxy")},
                                 {"ftp", server("ftpProxy")},
                                 {"socks", server("socksProxy")}});
    return options;
}

VnPerConnectionOptions CVnSystemProxySettings::FromEnvironment(const Environment& env)
{
    // The lower-case name wins; an unset or empty one falls back to the upper-case name.
    const auto variable = [&](const char* lower, const char* upper) {
        std::string value = EnvValue(env, lower);
        return value.empty() ? EnvValue(env, upper) : value;
    };
    VnPerConnectionOptions options;
    const std::string http = variable("http_proxy", "HTTP_PROXY");
    const std::string https = variable("https_proxy", "HTTPS_PROXY");
    options.server = ServerText({{"http", http.empty() ? "" : ProxyHostPort(http)},
                                 {"https", https.empty() ? "" : ProxyHostPort(https)}});
    // With neither variable set no flag is raised, which ApplyProxyOptions maps to ProxyNone.
    if (options.server)
        options.flags |= PROXY_TYPE_PROXY;
    options.bypass = DomainBypassFromList(variable("no_proxy", "NO_PROXY"), ',');
    return options;
}

// The caller's options are written only on the paths that return true.
bool CVnSystemProxySettings::Query(VnPerConnectionOptions& options, int& error)
{
    error = 0;
    const Environment env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // The variable can hold several names separated by colons, so "KDE" is searched for anywhere
    // in it.
    const bool kdeDesktop = desktop && std::strstr(desktop, "KDE");
    // On a KDE desktop its own settings win even where GNOME's schema happens to be installed.
    if (kdeDesktop || !GnomeSchemaInstalled()) {
        if (auto kde = FromKioslaverc(KioslavercPath(), env, error)) {
            options = *kde;
            return true;
        }
        // nullopt with error 0 goes on to the next source; a file that exists but can't be opened
        // must not be replaced silently by other settings.
        if (error != 0)
            return false;
    }
    if (GnomeSchemaInstalled()) {
        SettingsPtr settings(g_settings_new(kGnomeSchema));
        options = FromGSettings(settings.get());
        return true;
    }
    options = FromEnvironment(env);
    return true;
}
