#include "platform/VnText.h"
std::string VnFoldCase(std::string_view t) { return std::string(t); }
bool VnEqualNoCase(std::string_view a, std::string_view b) { return a == b; }
std::string VnUtf16LeToUtf8(std::string_view) { return {}; }
std::string VnUtf8ToUtf16Le(std::string_view) { return {}; }
