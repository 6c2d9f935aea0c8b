#include "platform/VnSpecialFolders.h"
std::string VnGetSpecialFolder(VnFolder, bool) { return {}; }
