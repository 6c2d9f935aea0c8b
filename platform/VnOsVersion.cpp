#include "platform/VnOsVersion.h"
bool VnGetOsVersion(VnOsVersion&) { return false; }
bool VnParseKernelRelease(const std::string&, VnOsVersion&) { return false; }
std::string VnGetOsVersionText() { return {}; }
