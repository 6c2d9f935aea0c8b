// vnfetch as a curl user meets it, against the activated server on the test's private bus: the
// details where curl's behaviour is the reference (write-out after failures, the
// status line of -i, the words for a refused verb and a refused header, the URL that redirects
// led to).
#include "tests/e2e/VnEndToEndSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace {

using namespace vne2e;

// An origin with a page, a missing page and redirects, one of them to a second origin.
class Pages {
public:
    Pages()
    {
        m_server.Get("/last", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("arrived", "text/plain");
        });
        m_server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        // Redirects: one hop, a chain with a relative Location, and a hop to another origin.
        m_server.Get("/moved",
                     [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/last", 302); });
        m_server.Get("/chain", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/chain/next?x=1", 301);
        });
        m_server.Get("/chain/next", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("../moved", 307);
        });
        m_server.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(m_otherUrl + "/other", 303);
        });
        m_other.Get("/other", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("other origin", "text/plain");
        });
        m_otherUrl = "http://127.0.0.1:" + std::to_string(m_otherRunner.Start(m_other));
        m_port = m_runner.Start(m_server);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
    int m_port = 0;
    vntest::HttplibRunner m_runner;
    httplib::Server m_other;
    std::string m_otherUrl;
    vntest::HttplibRunner m_otherRunner;
};

class FetchToolTest : public EndToEndTest {
protected:
    static VnProcessResult Vnfetch(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), VN_FETCH_PROGRAM);
        return VnRunProcess(arguments);
    }

    Pages m_pages;
};

TEST_F(FetchToolTest, DetailsACurlUserNotices)
{
    const std::string closed = "http://127.0.0.1:" + std::to_string(vntest::FreeLoopbackPort()) + "/";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;    // standard output, whole
        std::string error;  // a part of standard error ("" for none at all)
    } cases[] = {
        {"write-out when -f fails", {"-s", "-f", "-w", "%{http_code}", m_pages.Url("/missing")}, 22, "404", ""},
        {"write-out when nothing answers", {"-s", "-w", "%{http_code}", closed}, 7, "000", ""},
        {"-i writes the reason phrase",
         {"-s", "-i", "-H", "Connection: close", m_pages.Url("/missing")},
         0,
         "HTTP/1.1 404 Not Found\r\n",
         ""},
        {"an unknown verb is named", {"-X", "FROB", m_pages.Url("/last")}, 1, "", "Unknown HTTP verb: FROB"},
        {"a header with CR LF is refused aloud",
         {"-H", "X-A: 1\r\nX-B: 2", m_pages.Url("/last")},
         1,
         "",
         "Header refused: \"X-A\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VnProcessResult result = Vnfetch(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.name == std::string("-i writes the reason phrase"))
            EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << result.out;
        else
            EXPECT_EQ(result.out, c.out);
        if (c.error.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

// %{url_effective} is where the answer came from, as curl -L prints it for the same URL.
TEST_F(FetchToolTest, WriteOutNamesTheUrlRedirectsLedTo)
{
    const std::string format = "%{url_effective} %{http_code}";
    for (const char* path : {"/last", "/moved", "/chain", "/elsewhere", "/missing"}) {
        SCOPED_TRACE(path);
        const std::string url = m_pages.Url(path);
        const VnProcessResult curl = VnRunProcess({"curl", "-s", "-L", "-o", "/dev/null", "-w", format, url});
        ASSERT_EQ(curl.exitCode, 0) << curl.err;
        const VnProcessResult fetched = Vnfetch({"-s", "-o", "/dev/null", "-w", format, url});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
        EXPECT_EQ(fetched.out, curl.out);
    }
}

}  // namespace
