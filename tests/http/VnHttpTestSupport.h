// Shared pieces of the HTTP engine's tests: a private data folder for the log, and log reading.
#pragma once

#include "platform/VnLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Points the data folder (and with it the log) at a fresh folder for this test program.
class VnPrivateDataFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/vn-http-test-XXXXXX";
        const char* folder = ::mkdtemp(pattern);
        ASSERT_NE(folder, nullptr);
        m_folder = folder;
        ::setenv("XDG_CONFIG_HOME", folder, 1);
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

private:
    std::string m_folder;
};

inline std::string VnReadLog()
{
    std::ifstream file(GetLogFilePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void VnClearLog() { std::ofstream(GetLogFilePath(), std::ios::trunc); }
