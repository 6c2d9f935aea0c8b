// libFuzzer target: any bytes as a PE image; the version reader must stay inside them.
#include "platform/VnFileVersion.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so any read past the end is caught.
    const std::vector<std::uint8_t> image(data, data + size);
    VnFileVersion version;
    if (!VnParsePeVersion(image.data(), image.size(), version)) {
        if (version.fileVersionMS != 0 || version.productVersionLS != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
