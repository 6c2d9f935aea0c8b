// libFuzzer target: both condition languages on arbitrary input. The input is read as a
// condition element document and as an Installiert text; neither may crash, hang or leak.
#include "beacon/VnConditions.h"
#include "beacon/xml/VnComError.h"
#include "beacon/xml/VnXmlDocument.h"
#include "platform/VnRegistry.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A private registry with a few values the inputs can point at, so that the readers have
// something to find; nothing outside a temporary folder is read or written.
void PrepareWorld()
{
    static std::string root;
    if (!root.empty())
        return;
    std::string pattern = "/tmp/vnbeacon-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    root = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    ::setenv("XDG_CONFIG_HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root + "/etc").c_str(), 1);
    CVnRegistry::ResetCache();
    CVnRegistryKey key;
    if (key.Create(VnHive::LocalMachine, "Software\\X") == VN_ERROR_SUCCESS) {
        key.SetString("Path", root);
        key.SetString("Edition", "Pro");
        key.SetString("Flag", "wahr");
    }
    if (key.Create(VnHive::CurrentUser, "Software\\Y") == VN_ERROR_SUCCESS)
        key.SetString("", "default");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PrepareWorld();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CVnXmlDocument document;
        document.LoadXmlText(text.c_str());
        if (!document.IsEmpty())
            EvaluateCondition(document.RootNode());
    } catch (const CVnComError&) {
        // Errors are the expected answer to most inputs.
    }
    IsApplicableCondition(text);
    return 0;
}
