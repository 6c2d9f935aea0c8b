/*
 * Tests CVnWebSession: what SetParams keeps of the caller's settings, how it ends when preparing
 * them fails, and what its Create calls hand back. SetParams works through a connection step that
 * VnSetSessionConnection can replace, so one test installs a step that fails and counts calls. The
 * fixture takes that replacement out again after each test, which keeps the tests independent of
 * their order.
 */
#include "server/host/VnWebSession.h"
#include "server/http/VnHttpSeams.h"
#include "tests/http/VnHttpTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VnPrivateDataFolder);

// A connection step whose preparation fails after copying, and which counts its calls.
class FailingConnection final : public IVnSessionConnection {
public:
    HRESULT PrepareConfigData(const CConfigData& source, CConfigData& target) override
    {
        // The target is already filled in when the call fails, so the returned code alone tells
        // the caller of the failure.
        target = source;
        return E_ACCESSDENIED;
    }
    HRESULT EnsureConnection(const CConfigData&, OLE_HANDLE) override
    {
        ++ensured;
        return VN_E_NO_NETWORK;
    }
    int ensured = 0;
};

class WebSessionTest : public ::testing::Test {
protected:
    void TearDown() override { VnSetSessionConnection(nullptr); }
};

TEST_F(WebSessionTest, SetParamsFreezesAPreparedCopy)
{
    CConfigData access = CConfigData::Defaults();
    access.m_UseSystemProxy = false;
    access.m_UseSystemConnection = false;
    access.m_ProxyMode = ProxyManual;
    access.m_ProxyAddress = "proxy.example";
    // Differs from the 1 passed to SetParams, so the check below can tell which value was kept.
    access.m_SessionFlags = 6;
    CVnWebSession session;
    ASSERT_EQ(session.SetParams(11, 22, access, 1), S_OK);
    OLE_HANDLE handle = 0;
    session.get_ProcessHandle(handle);
    EXPECT_EQ(handle, 11u);
    session.get_WindowHandle(handle);
    EXPECT_EQ(handle, 22u);
    EXPECT_EQ(session.Settings().m_ProxyMode, ProxyManual);
    EXPECT_EQ(session.Settings().m_ProxyAddress, "proxy.example");
    // It went in as false, so this shows that the session holds the prepared settings and not a
    // plain copy.
    EXPECT_TRUE(session.Settings().m_UseSystemConnection);
    EXPECT_EQ(session.Settings().m_SessionFlags, 1);  // the caller's flags win
    access.m_ProxyAddress = "changed.example";         // later changes don't reach the session
    EXPECT_EQ(session.Settings().m_ProxyAddress, "proxy.example");
}

TEST_F(WebSessionTest, FailedPreparationIsLoggedAndReturnedWithoutConnecting)
{
    VnClearLog();
    auto connection = std::make_shared<FailingConnection>();
    VnSetSessionConnection(connection);
    CVnWebSession session;
    EXPECT_EQ(session.SetParams(0, 0, CConfigData::Defaults(), 0), E_ACCESSDENIED);
    EXPECT_EQ(connection->ensured, 0);
    EXPECT_NE(VnReadLog().find("Error in method [CVnWebSession::SetParams]. Message: PrepareConfigData failed. Error code: " +
                               std::to_string(E_ACCESSDENIED) + "."),
              std::string::npos);
}

TEST_F(WebSessionTest, FactoryMembers)
{
    CVnWebSession session;
    session.SetParams(0, 0, CConfigData::Defaults(), 0);
    std::shared_ptr<IVnWebRequest> request;
    ASSERT_EQ(session.CreateWebRequest("http://127.0.0.1/", "PATCH", request), S_OK);  // refused only later
    ASSERT_NE(request, nullptr);
    std::string url;
    request->get_url(url);
    EXPECT_EQ(url, "http://127.0.0.1/");
    std::shared_ptr<IVnWebResult> result;
    EXPECT_EQ(request->Execute(result), E_FAIL);

    std::shared_ptr<IVnWebProxy> proxy;
    EXPECT_EQ(session.CreateProxy(proxy), S_OK);
    std::int32_t port = 0;
    ASSERT_NE(proxy, nullptr);
    proxy->get_LocalPort(port);
    EXPECT_GT(port, 0);
    // A tunnel whose remote side refuses still comes back, unconnected.
    std::shared_ptr<IVnWebTunnel> tunnel;
    EXPECT_EQ(session.CreateTunnel("127.0.0.1", 1, tunnel), S_OK);
    ASSERT_NE(tunnel, nullptr);
    // port still holds the proxy's positive number, so the -1 below must have been written by the
    // tunnel.
    tunnel->get_remotePort(port);
    EXPECT_EQ(port, -1);
}

}  // namespace
