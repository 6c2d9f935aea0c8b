// Fills a session's working copy of the connection settings: the stored record, with the
// desktop's proxy settings where the record asks for them and the system's dial-up settings.
#pragma once

#include "platform/VnHResult.h"

#include <cstddef>
#include <cstdint>

#include "server/settings/VnConfigData.h"
#include "server/settings/VnSystemProxySettings.h"

class CVnSessionConnection {
public:
    // The session owns the working copy; this object only reads and writes it.
    explicit CVnSessionConnection(CConfigData& workData) : m_WorkData(workData) {}

    HRESULT PrepareConfigData(const CConfigData& config);
    // Imports the desktop's proxy settings; E_FAIL (working copy unchanged) when unreadable.
    HRESULT GetProxyDefault();
    // Steps after the query: records and mapping of the five options onto the working copy.
    HRESULT ApplyProxyOptions(const VnPerConnectionOptions& options);
    // Imports the auto-dial switches and the default dial-up entry; E_FAIL when the system's
    // version can't be read.
    HRESULT GetRASDefault();
    // Little-endian sum of the bytes, wrapping every four bytes.
    static std::uint32_t GetDWORD(const std::uint8_t* bytes, std::size_t length);

private:
    CConfigData& m_WorkData;
};
