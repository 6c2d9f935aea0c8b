// libFuzzer target: any bytes as an INI file; reads must not fault, edits must read back.
#include "platform/VnIniDocument.h"
#include "platform/VnText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A trap ends the process in every build, also where assert is compiled out, and libFuzzer keeps
// the input as a crash.
void Check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CVnIniDocument document = CVnIniDocument::FromBytes(bytes);
    if (bytes.substr(0, 2) != VN_UTF16LE_BOM) {
        Check(document.ToBytes() == bytes);  // reading changes nothing
    }

    const auto sections = document.SectionNames();
    // Only the first eight sections are read back, which bounds the time spent on one input.
    for (std::size_t i = 0; i < sections.size() && i < 8; ++i) {
        for (const std::string& key : document.KeyNames(sections[i])) {
            Check(document.Value(sections[i], key).has_value());
        }
    }

    // A section name taken from arbitrary bytes may not be writable, so the edits run only after
    // this check.
    if (!sections.empty() && CVnIniDocument::IsWritableSectionName(sections[0])) {
        document.SetValue(sections[0], "fuzzkey", "fuzz value");
        // Written in lower case and read in upper case: key lookup must ignore case.
        Check(document.Value(sections[0], "FUZZKEY") == std::optional<std::string>("fuzz value"));
        // The lookup indexes follow the edits: the edited document answers as its bytes read anew.
        const std::vector<std::string> keys = document.KeyNames(sections[0]);
        // The list was taken after SetValue and before this deletion, so it still holds the
        // deleted key, which both documents must then report as absent. If "fuzzkey" was the only
        // key, it is the one deleted here.
        if (!keys.empty() && CVnIniDocument::IsWritableKeyName(keys.front())) {
            document.DeleteKey(sections[0], keys.front());
        }
        const CVnIniDocument reparsed = CVnIniDocument::FromBytes(document.ToBytes());
        for (const std::string& key : keys) {
            Check(document.Value(sections[0], key) == reparsed.Value(sections[0], key));
        }
        document.DeleteKey(sections[0], "fuzzkey");
    }
    // This part doesn't depend on what the input contained, so an empty input also tests adding,
    // rereading and deleting a section.
    document.SetValue("fuzz section", "k", "v");
    Check(document.Value("FUZZ SECTION", "k") == std::optional<std::string>("v"));
    const std::string written = document.ToBytes();
    const CVnIniDocument reread = CVnIniDocument::FromBytes(written);
    Check(reread.Value("fuzz section", "k") == std::optional<std::string>("v"));
    Check(document.DeleteSection("fuzz section"));
    return 0;
}
