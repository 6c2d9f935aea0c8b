/*
 * Turns Windows-style folder kinds into paths on a Unix system, taken from environment variables
 * or fixed locations. User folders fall back to a place under the home folder, and come back empty
 * when neither is absolute. Nothing is cached, so a changed environment shows at the next call.
 */
#include "platform/VnSpecialFolders.h"

#include "platform/VnFileSystem.h"

#include <cstdlib>
#include <string_view>

namespace {

std::string Environment(const char* name)
{
    // An unset variable and an empty one look the same to callers.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Only absolute paths count: the base directory rules ignore relative ones.
bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string WithoutTrailingSlash(std::string path)
{
    // Stops at one character so that the root `/` survives.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string HomeFolder()
{
    const std::string home = Environment("HOME");
    return IsAbsolute(home) ? WithoutTrailingSlash(home) : std::string();
}

// $variable when absolute, otherwise $HOME/fallback.
std::string UserBaseFolder(const char* variable, std::string_view fallback)
{
    const std::string value = Environment(variable);
    if (IsAbsolute(value)) {
        return WithoutTrailingSlash(value);
    }
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : VnJoinPath(home, fallback);
}

std::string FirstConfigDir()
{
    // Takes the first absolute entry: `conf::/etc/a/:/etc/b` gives `/etc/a`.
    const std::string dirs = Environment("XDG_CONFIG_DIRS");
    std::string_view rest(dirs);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (IsAbsolute(entry)) {
            return WithoutTrailingSlash(std::string(entry));
        }
        // Without the test for the last entry, `npos + 1` would wrap to 0 and the loop would never
        // end.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return "/etc/xdg";
}

std::string TempFolder()
{
    const std::string tmp = Environment("TMPDIR");
    return IsAbsolute(tmp) ? WithoutTrailingSlash(tmp) : std::string("/tmp");
}

bool IsUserFolder(VnFolder folder)
{
    return folder == VnFolder::RoamingAppData || folder == VnFolder::LocalAppData;
}

std::string FolderPath(VnFolder folder)
{
    switch (folder) {
    case VnFolder::RoamingAppData: return UserBaseFolder("XDG_CONFIG_HOME", ".config");
    case VnFolder::LocalAppData: return UserBaseFolder("XDG_DATA_HOME", ".local/share");
    case VnFolder::CommonAppData: return FirstConfigDir();
    case VnFolder::ProgramFiles:
    case VnFolder::CommonProgramFiles: return "/opt";
    case VnFolder::System: return "/usr/lib";
    case VnFolder::Windows: return "/usr";
    case VnFolder::Temp: return TempFolder();
    case VnFolder::Home: return HomeFolder();
    }
    return {};
}

} // namespace

std::string VnGetSpecialFolder(VnFolder folder, bool create)
{
    std::string path = FolderPath(folder);
    // Creation applies to the user's data folders alone; for other kinds `create` has no effect. A
    // failed creation returns an empty path, so callers don't get a folder that isn't there.
    if (create && !path.empty() && IsUserFolder(folder) && !VnFolderExists(path) && !VnCreateFolder(path, 0700)) {
        return {};
    }
    return path;
}
