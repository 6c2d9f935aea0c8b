// The special folders the system's Windows heritage names, mapped to their Linux homes.
#pragma once

#include <string>

enum class VnFolder {
    RoamingAppData,     // $XDG_CONFIG_HOME, default ~/.config
    LocalAppData,       // $XDG_DATA_HOME, default ~/.local/share
    CommonAppData,      // first entry of $XDG_CONFIG_DIRS, default /etc/xdg
    ProgramFiles,       // /opt
    CommonProgramFiles, // /opt
    System,             // /usr/lib
    Windows,            // /usr
    Temp,               // $TMPDIR, default /tmp
    Home,               // $HOME
};

// The folder's path without a trailing `/`, "" when it can't be found (the environment names no
// absolute path). With `create`, a missing user folder is created with every level (mode 0700),
// and "" is returned when that fails; machine folders are never created.
std::string VnGetSpecialFolder(VnFolder folder, bool create = false);
