// A stand-in for the dialogs module: "saves" when the parent window id is odd, changing the
// proxy address, and cancels otherwise.
#include "server/settings/VnConfigData.h"

#include <cstdint>

extern "C" __attribute__((visibility("default"))) int VnShowConfigurationSheet(CConfigData* workingCopy,
                                                                              std::uint32_t parentWindow)
{
    workingCopy->m_ProxyAddress = "sheet-proxy";
    workingCopy->m_ProxyMode = ProxyManual;
    return (parentWindow & 1u) ? 1 : 2;
}
