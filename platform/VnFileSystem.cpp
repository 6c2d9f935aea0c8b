#include "platform/VnFileSystem.h"
std::string VnNativePath(std::string_view p) { return std::string(p); }
bool VnPathExists(std::string_view) { return false; }
bool VnFileExists(std::string_view) { return false; }
bool VnFolderExists(std::string_view) { return false; }
bool VnCreateFolder(std::string_view, unsigned) { return false; }
std::string VnJoinPath(std::string_view a, std::string_view) { return std::string(a); }
bool VnReplaceFile(std::string_view, std::string_view, unsigned) { return false; }
