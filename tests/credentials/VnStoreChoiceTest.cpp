// Without a Secret Service on the session bus the process uses the encrypted file store.
#include "server/credentials/LSACredentialsManager.h"
#include "server/credentials/WinCredCredentialsManager.h"
#include "tests/credentials/VnCredentialsTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

// The credential modes by their names, as the cases below spell them.
using enum VnCredentialMode;

using VnCredentialsManagers::LSACredentialsManager;
using VnCredentialsManagers::WinCredCredentialsManager;

namespace {

class StoreChoiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", root_.Path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", root_.Sub("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", root_.Sub("data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", root_.Sub("run").c_str(), 1);
    }
    vntest::TempFolder root_;
};

// GLib keeps the first session bus it reaches for the rest of the process: when the cases share
// one process, this one runs first.
TEST_F(StoreChoiceTest, NoReachableBusMeansTheFileStore)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_.Path() + "/no-bus-here").c_str(), 1);
    EXPECT_THROW(WinCredCredentialsManager(), std::runtime_error);
    EXPECT_NE(dynamic_cast<LSACredentialsManager*>(VnCreateCredentialsManager().get()), nullptr);
}

TEST_F(StoreChoiceTest, BusWithoutSecretServiceMeansTheFileStore)
{
    vntest::PrivateSessionBus bus(root_);
    ASSERT_TRUE(bus.Started());
    ASSERT_TRUE(vntest::UseSessionBus(bus.Address()));
    EXPECT_THROW(WinCredCredentialsManager(), std::runtime_error);

    IVnCredentialsManager& process = GetCredentialsManager();
    auto* fileStore = dynamic_cast<LSACredentialsManager*>(&process);
    ASSERT_NE(fileStore, nullptr);
    EXPECT_EQ(&process, &GetCredentialsManager());  // chosen once per process

    // The chosen store works.
    ASSERT_TRUE(fileStore->WriteCredentials("proxy:3128", "anna", "geheim"));
    vntest::RecordingHandler handler;
    EXPECT_TRUE(process.GetCredentials(0, "proxy:3128", reinterpret_cast<CURL*>(0x1), &handler, Interactive, true));
    ASSERT_EQ(handler.setCalls.size(), 1u);
    EXPECT_EQ(handler.setCalls[0].password, "geheim");
}

}  // namespace
