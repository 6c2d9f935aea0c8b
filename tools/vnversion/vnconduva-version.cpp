// Asks the VnConduva server (started by the session bus when needed) for its version.
#include "client/VnConduvaClient.h"

#include <cstdio>

int main()
{
    CVnConduvaClient access;
    HRESULT hr = CVnConduvaClient::Create(access);
    if (FAILED(hr)) {
        std::fprintf(stderr, "vnconduva-version: the server can't be reached (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    VnVariant version;
    hr = access.GetInfo(std::string("Version"), version);
    const std::string* text = std::get_if<std::string>(&version);
    if (FAILED(hr) || text == nullptr) {
        std::fprintf(stderr, "vnconduva-version: GetInfo failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}
