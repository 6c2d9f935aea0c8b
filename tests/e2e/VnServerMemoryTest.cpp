// The server gives back what a client's traffic took: a large body read through Read and many
// small calls leave its resident memory where it was. Leaks are found by the leak check of the
// sanitizer build; this test sees what a user sees, the process's size.
#include "tests/e2e/VnEndToEndSupport.h"

namespace {

using vne2e::EndToEndTest;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, so the size says nothing there; the traffic
// is smaller and the harness's leak check at the server's end does the judging.
constexpr bool kSizeMeans = false;
constexpr std::uint64_t kBodyBytes = 16ull << 20;
constexpr int kSmallCalls = 1000;
#else
constexpr bool kSizeMeans = true;
constexpr std::uint64_t kBodyBytes = 256ull << 20;
constexpr int kSmallCalls = 10000;
#endif
constexpr std::uint64_t kAllowedGrowth = 16ull << 20;

std::uint64_t ResidentBytes(pid_t pid)
{
    return static_cast<std::uint64_t>(vntest::ResidentKiB(std::to_string(pid))) * 1024;
}

class ServerMemoryTest : public EndToEndTest {
protected:
    // Reads the body to its end without keeping it; the number of bytes read.
    std::uint64_t Download(std::uint64_t size)
    {
        CVnWebRequestClient request;
        EXPECT_EQ(NewSession().CreateWebRequest(m_origin.Url("/bulk/" + std::to_string(size)), "GET", request), S_OK);
        CVnWebResultClient result;
        EXPECT_EQ(request.Execute(result), S_OK);
        CVnStreamClient body;
        EXPECT_EQ(result.get_DataStream(body), S_OK);
        std::uint64_t read = 0;
        for (VnBytes chunk; body.Read(256 * 1024, chunk) == S_OK && !chunk.empty();)
            read += chunk.size();
        return read;
    }

    // Calls of every kind a client makes often: values, version, objects made and released.
    void SmallCalls(int count)
    {
        const CVnWebSessionClient session = NewSession();
        for (int i = 0; i < count; ++i) {
            std::string value;
            VnVariant version;
            CVnWebRequestClient request;
            switch (i % 3) {
            case 0: ASSERT_EQ(m_access.GetConfigurationValue("proxy/exclude", value), S_OK); break;
            case 1: ASSERT_EQ(m_access.GetInfo(std::string("Version"), version), S_OK); break;
            default:
                ASSERT_EQ(session.CreateWebRequest(m_origin.Url("/hello"), "GET", request), S_OK);
                ASSERT_EQ(request.AddHeader("X-Call", std::to_string(i)), S_OK);
            }
        }
    }

    // The report's case: replies carrying a 100 KB value.
    void LargeValues(int count)
    {
        ASSERT_EQ(m_access.SetConfigurationValue("proxy/exclude", std::string(100 * 1000, 'x')), S_OK);
        for (int i = 0; i < count; ++i) {
            std::string value;
            ASSERT_EQ(m_access.GetConfigurationValue("proxy/exclude", value), S_OK);
        }
        ASSERT_EQ(m_access.SetConfigurationValue("proxy/exclude", "localhost"), S_OK);
    }
};

TEST_F(ServerMemoryTest, ALargeBodyAndManySmallCallsLeaveTheServersSizeWhereItWas)
{
    const std::optional<pid_t> server = m_bus.ServerPid();
    ASSERT_TRUE(server);
    // Everything that is made once (threads, pools, buffers) is made before the first figure.
    ASSERT_EQ(Download(8ull << 20), 8ull << 20);
    SmallCalls(300);
    const std::uint64_t before = ResidentBytes(*server);

    EXPECT_EQ(Download(kBodyBytes), kBodyBytes);
    SmallCalls(kSmallCalls);
    LargeValues(100);
    const std::uint64_t after = ResidentBytes(*server);
    std::cout << "server resident size: " << (before >> 10) << " KiB before, " << (after >> 10) << " KiB after "
              << (kBodyBytes >> 20) << " MiB read and " << kSmallCalls << " small calls\n";
    if (kSizeMeans) {  // braces: the assertion macro ends in an else of its own
        EXPECT_LE(after, before + kAllowedGrowth);
    }
}

}  // namespace
