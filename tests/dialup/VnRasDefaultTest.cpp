/*
 * Runs GetRASDefault against registry files written for each case and checks the dial mode it
 * derives, the connection name it leaves and the line it logs. The fixture points the XDG folders
 * and the system bus address into a temporary folder, so settings and log stay inside it. Each
 * case writes its values before it builds the connection object, since the result depends on what
 * the file holds at the call. GetDWORD is tested on its own with byte arrays.
 */
#include "server/settings/VnSessionConnection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// A user registry file with the auto-dial values, and no NetworkManager on a bus that exists
// nowhere (so the phonebook is empty unless a test says otherwise).
class RasDefaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/vnrastest.XXXXXX";
        home_ = ::mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (home_ + "/machine").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home_ + "/no-bus").c_str(), 1);
        std::filesystem::create_directories(home_ + "/Varnel");
    }
    void TearDown() override
    {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::filesystem::remove_all(home_);
    }
    void WriteUserValues(const std::string& values)
    {
        // Opening truncates the file, so no value of the previous case survives, and the temporary
        // stream closes it at the end of the statement.
        std::ofstream(home_ + "/Varnel/registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                                      << "[HKEY_CURRENT_USER\\Software\\Varnel\\AutoDial]\n"
                                                      << values;
    }
    std::string Log()
    {
        std::ifstream in(home_ + "/Varnel/VnConduva/Konfiguration/VnConduva.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string home_;
};

TEST_F(RasDefaultTest, AutoDialSwitchesGiveTheDialMode)
{
    struct Case {
        const char* values;
        std::int32_t mode;
        const char* logged;
    };
    // The expected modes fit the sum of both values, a missing one counting as 0: 1 + 1 = 2 gives
    // DialRequired, 2 + 1 = 3 gives DialNever.
    const Case cases[] = {
        {"", DialNever, "DialNever"},
        {"\"EnableAutodial\"=dword:00000001\n", DialAlways, "DialAlways"},
        {"\"EnableAutodial\"=dword:00000001\n\"NoNetAutodial\"=dword:00000001\n", DialRequired, "DialRequired"},
        {"\"EnableAutodial\"=dword:00000002\n\"NoNetAutodial\"=dword:00000001\n", DialNever, "DialNever"},
        {"\"NoNetAutodial\"=dword:00000002\n", DialRequired, "DialRequired"},
        {"\"EnableAutodial\"=hex:01,00,00,00,01\n", DialRequired, "DialRequired"},  // the fifth byte wraps onto the first
    };
    for (const Case& c : cases) {
        WriteUserValues(c.values);
        CConfigData work;
        // A name set beforehand shows that GetRASDefault clears it when there are no entries.
        work.m_DefaultConnection = "kept?";
        CVnSessionConnection connection(work);
        EXPECT_EQ(connection.GetRASDefault(), S_OK) << c.values;
        EXPECT_EQ(work.m_DialMode, c.mode) << c.values;
        EXPECT_TRUE(work.m_DefaultConnection.empty()) << "no phonebook entries";
        EXPECT_NE(Log().find(std::string("IE Settings [Ras Mode]: ") + c.logged), std::string::npos) << c.values;
    }
    EXPECT_NE(Log().find("SHGetValue failed (EnableAutodial)."), std::string::npos);
}

TEST(GetDWordTest, LittleEndianSumWrapping)
{
    const std::uint8_t four[] = {0x2a, 0x01, 0x00, 0x00};
    const std::uint8_t five[] = {0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(CVnSessionConnection::GetDWORD(four, 4), 0x12au);
    // The fifth byte counts like the first: 1 + 2 = 3.
    EXPECT_EQ(CVnSessionConnection::GetDWORD(five, 5), 3u);
    EXPECT_EQ(CVnSessionConnection::GetDWORD(nullptr, 4), 0u);
}

}  // namespace
