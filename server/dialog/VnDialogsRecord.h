// Conversions between the settings record and its C mirror at the dialogs' boundary.
#pragma once

#include "server/dialog/VnDialogs.h"
#include "server/settings/VnConfigData.h"

// The texts of out point into record, which must outlive out.
inline VnDialogsConfig VnDialogsConfigFromRecord(const CConfigData& record)
{
    // Starts zeroed, so a field that isn't assigned below crosses as 0 or null.
    VnDialogsConfig out{};
    out.useSystemProxy = record.m_UseSystemProxy ? 1 : 0;
    out.proxyMode = record.m_ProxyMode;
    // Borrowed, as are the other texts: changing the string in record can leave this pointer
    // dangling.
    out.proxyAddress = record.m_ProxyAddress.c_str();
    out.proxyPort = record.m_ProxyPort;
    out.proxyExclude = record.m_ProxyExclude.c_str();
    out.proxyNoLocal = record.m_ProxyNoLocal ? 1 : 0;
    out.proxyScript = record.m_ProxyScript.c_str();
    out.useSystemConnection = record.m_UseSystemConnection ? 1 : 0;
    out.dialMode = record.m_DialMode;
    out.defaultConnection = record.m_DefaultConnection.c_str();
    out.sessionFlags = record.m_SessionFlags;
    return out;
}

inline CConfigData VnRecordFromDialogsConfig(const VnDialogsConfig& in)
{
    // Copies each text, so the new record doesn't depend on in afterwards; null becomes empty
    // text.
    auto text = [](const char* value) { return value == nullptr ? std::string() : std::string(value); };
    CConfigData record;
    // Any nonzero flag counts as true, so a 2 coming in would go out again as 1.
    record.m_UseSystemProxy = in.useSystemProxy != 0;
    record.m_ProxyMode = in.proxyMode;
    record.m_ProxyAddress = text(in.proxyAddress);
    record.m_ProxyPort = in.proxyPort;
    record.m_ProxyExclude = text(in.proxyExclude);
    record.m_ProxyNoLocal = in.proxyNoLocal != 0;
    record.m_ProxyScript = text(in.proxyScript);
    record.m_UseSystemConnection = in.useSystemConnection != 0;
    record.m_DialMode = in.dialMode;
    record.m_DefaultConnection = text(in.defaultConnection);
    // A field added to the mirror has to be assigned in both functions, or its value is lost on
    // the way through the property sheet.
    record.m_SessionFlags = in.sessionFlags;
    return record;
}
