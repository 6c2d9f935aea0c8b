// The connection settings record, copied field by field between the access object, sessions,
// requests, proxies, tunnels and the dialog. Strings are UTF-8.
#pragma once

#include <cstdint>
#include <string>

enum ProxyMode : std::int32_t { ProxyNone = 0, ProxyAuto = 1, ProxyManual = 2, ProxyScript = 3 };
enum DialMode : std::int32_t { DialNever = 0, DialRequired = 1, DialAlways = 2 };

// A freshly constructed record has empty strings and zero fields; records other than the access
// object's receive their values by copying a complete record.
struct CConfigData {
    bool m_UseSystemProxy = false;
    std::int32_t m_ProxyMode = ProxyNone;  // any integer is kept; readers interpret it
    std::string m_ProxyAddress;
    std::int32_t m_ProxyPort = 0;
    std::string m_ProxyExclude;
    bool m_ProxyNoLocal = false;
    std::string m_ProxyScript;
    bool m_UseSystemConnection = false;
    std::int32_t m_DialMode = DialNever;
    std::string m_DefaultConnection;
    std::int32_t m_SessionFlags = 0;  // bit 0: interactive; never stored in the file

    // The record the access object starts from before it reads the file.
    static CConfigData Defaults()
    {
        CConfigData data;
        data.m_UseSystemProxy = true;
        data.m_ProxyMode = ProxyNone;
        data.m_ProxyAddress = "proxy";
        data.m_ProxyPort = 8080;
        data.m_ProxyExclude = "localhost";
        data.m_ProxyNoLocal = true;
        data.m_UseSystemConnection = true;
        data.m_DialMode = DialRequired;
        return data;
    }

    bool IsInteractive() const { return (m_SessionFlags & 1) != 0; }

    bool operator==(const CConfigData&) const = default;
};
