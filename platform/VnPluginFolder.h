// Where the server's own loadable libraries (the proxy-script engine, the dialogs module) are
// found: by the dynamic linker first (LD_LIBRARY_PATH, the build tree's RPATH), then in the
// installation's plugin folder, ${libdir}/vnconduva, found relative to the running program so
// that an installation works wherever its prefix is, then next to the program.
#pragma once

#include <string>
#include <vector>

// The folder of the running program ("" when /proc/self/exe can't be read).
std::string VnExecutableFolder();

// The plugin folder of the installation the running program belongs to.
std::string VnPluginFolder();

// The places a library is looked for, in order: a name with a slash only as itself.
std::vector<std::string> VnPluginCandidates(const std::string& libraryName);

// dlopen of the first candidate that loads; nullptr and the first candidate's reason otherwise.
void* VnOpenPlugin(const std::string& libraryName, int flags, std::string* error = nullptr);
