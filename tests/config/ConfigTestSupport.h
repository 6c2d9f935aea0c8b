// A private data folder per test, and helpers for the configuration file and the log.
#pragma once

#include "server/settings/VnConfigData.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

class ConfigFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::string ReadFile(const std::string& path);
    static void WriteFile(const std::string& path, const std::string& content);
    static std::string ConfigFile();
    static std::string ReadConfigFile() { return ReadFile(ConfigFile()); }
    static void WriteConfigFile(const std::string& content) { WriteFile(ConfigFile(), content); }
    static std::string LogText();
    static bool LogContains(const std::string& text) { return LogText().find(text) != std::string::npos; }

    std::string m_root;
};

// The configuration document of the default record, byte for byte.
extern const char* const kDefaultDocument;

// Readable records in failure messages.
inline void PrintTo(const CConfigData& r, std::ostream* out)
{
    *out << "{useSystemProxy=" << r.m_UseSystemProxy << " proxyMode=" << r.m_ProxyMode << " address=\""
         << r.m_ProxyAddress << "\" port=" << r.m_ProxyPort << " exclude=\"" << r.m_ProxyExclude
         << "\" noLocal=" << r.m_ProxyNoLocal << " script=\"" << r.m_ProxyScript
         << "\" useSystemConnection=" << r.m_UseSystemConnection << " dialMode=" << r.m_DialMode
         << " connection=\"" << r.m_DefaultConnection << "\" flags=" << r.m_SessionFlags << "}";
}
