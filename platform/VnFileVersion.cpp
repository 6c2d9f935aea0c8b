#include "platform/VnFileVersion.h"
bool VnGetFileVersion(std::string_view, VnFileVersion& v) { v = {}; return false; }
bool VnParsePeVersion(const std::uint8_t*, std::size_t, VnFileVersion& v) { v = {}; return false; }
