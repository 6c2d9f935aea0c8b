/*
 * Derives the running program's folder from /proc/self/exe, builds an ordered list of paths for a
 * library from it and tries them with dlopen until one loads.
 */
#include "platform/VnPluginFolder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

std::string VnExecutableFolder()
{
    char path[PATH_MAX];
    // readlink adds no NUL, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return {};
    const std::string text(path, static_cast<std::size_t>(length));
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

std::string VnPluginFolder()
{
    const std::string folder = VnExecutableFolder();
    return folder.empty() ? std::string() : folder + "/" + VN_PLUGIN_FOLDER_FROM_BINDIR;
}

std::vector<std::string> VnPluginCandidates(const std::string& libraryName)
{
    std::vector<std::string> candidates {libraryName};
    const std::string folder = VnExecutableFolder();
    // dlopen takes a name with a slash as a path and searches nowhere, so no folder is put ahead
    // of it.
    if (libraryName.find('/') != std::string::npos || folder.empty())
        return candidates;
    // A sanitizer's dlopen doesn't see the program's RUNPATH, so the folders are tried explicitly.
    candidates.push_back(VnPluginFolder() + "/" + libraryName);
    candidates.push_back(folder + "/" + libraryName);
    return candidates;
}

void* VnOpenPlugin(const std::string& libraryName, int flags, std::string* error)
{
    std::string firstReason;
    for (const std::string& candidate : VnPluginCandidates(libraryName)) {
        if (void* handle = ::dlopen(candidate.c_str(), flags))
            return handle;
        const char* reason = ::dlerror();
        // Copied at once, because the next dlopen may overwrite dlerror's text; later failures
        // only concern the fallback paths.
        if (firstReason.empty())
            firstReason = reason != nullptr ? reason : candidate;
    }
    if (error != nullptr)
        *error = firstReason;
    return nullptr;
}
