// libFuzzer target: any bytes as a hive file; reads must not fault, edits must read back.
#include "platform/VnRegDocument.h"
#include "platform/VnText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Whatever the document lists, it must also find by path. Depth 3 covers the hive's root and three
// levels below it; at depth 0 the values are still checked, but the subkeys are not.
void Walk(const CVnRegDocument& document, VnHive hive, const std::string& path, int depth)
{
    for (const std::string& name : document.ValueNames(hive, path)) {
        Check(document.Value(hive, path, name).has_value());
    }
    if (depth == 0) {
        return;
    }
    for (const std::string& sub : document.SubKeyNames(hive, path)) {
        // The root's path is empty, and joining it would put a backslash in front of the child's
        // name.
        const std::string child = path.empty() ? sub : path + "\\" + sub;
        Check(document.HasKey(hive, child));
        Walk(document, hive, child, depth - 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CVnRegDocument document = CVnRegDocument::FromBytes(bytes);
    if (bytes.substr(0, 2) != VN_UTF16LE_BOM) {
        Check(document.ToBytes() == bytes);  // reading changes nothing
    }
    Walk(document, VnHive::CurrentUser, "", 3);
    Walk(document, VnHive::LocalMachine, "", 3);

    // A text made of the input's first bytes, printable or line breaks, must read back exactly.
    VnRegValue value;
    // The quotes inside the name must survive both the lookup and the written form.
    value.name = "fuzz \"name\"";
    value.type = VN_REG_SZ;
    for (std::size_t i = 0; i < size && i < 40; ++i) {
        // The remainder keeps characters within 0x20 to 0x7E, quote and backslash included. Byte
        // 14 is divisible by 7 and becomes a line break; byte 65 becomes 0x20 + 65 = 97, an "a".
        value.text += (data[i] % 7 == 0) ? '\n' : static_cast<char>(0x20 + data[i] % 0x5F);
    }
    document.SetValue(VnHive::CurrentUser, "Software\\Fuzz", value);
    // Key path and value name are given in another case than they were stored in, and must still
    // match.
    const auto read = document.Value(VnHive::CurrentUser, "software\\fuzz", "FUZZ \"NAME\"");
    Check(read.has_value() && read->text == value.text);
    const CVnRegDocument reread = CVnRegDocument::FromBytes(document.ToBytes());
    const auto reread_value = reread.Value(VnHive::CurrentUser, "Software\\Fuzz", value.name);
    Check(reread_value.has_value() && reread_value->text == value.text);

    // Deleting the parent must take the "Fuzz" key below it along, together with anything the
    // input had put under "Software".
    Check(document.DeleteKeyTree(VnHive::CurrentUser, "Software"));
    Check(!document.HasKey(VnHive::CurrentUser, "Software\\Fuzz"));
    return 0;
}
