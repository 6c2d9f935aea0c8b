/*
 * Runs the web request engine against HTTP origins in the same process and checks what reaches the
 * wire, what the caller gets back and what is logged. One cpp-httplib server per suite answers the
 * ordinary requests, and its handlers note what arrived in s_seen; raw socket origins supply
 * bodies that end short, reset or stall. A test takes a request from MakeRequest, may add headers
 * or write a body, calls Execute and then reads the result through ReadAll or a pipe. Bodies are
 * generated from a byte position, so both ends can compare sizes and checksums without sharing
 * data.
 */
#include "server/host/VnWebSession.h"
#include "server/http/ReceiveThreadWrapper.h"
#include "server/http/VnWebRequest.h"
#include "tests/http/VnHttpTestSupport.h"
#include "tests/http/VnTestOrigins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// Registration runs as a static initializer because googletest needs its environments before
// RUN_ALL_TESTS. The framework owns the object and deletes it; nothing here may delete it through
// this pointer.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VnPrivateDataFolder);

// The User-Agent expected from a request whose caller sets none. The comparison is exact, so a
// change of the engine's default has to be repeated here.
constexpr const char* kDefaultAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
// Guards waits on the origin so that a fault fails the test instead of hanging it.
constexpr auto kHangGuard = std::chrono::seconds(60);

// The byte depends only on its position, so any slice of a body can be made or checked alone. The
// low byte of i * 7 repeats every 256 bytes; the shifted part makes neighbouring 4096-byte blocks
// differ, so a lost or swapped block shows. Byte 0 is 0, while byte 4096 is 0 ^ 1 = 1. The whole
// sequence repeats after 1 MiB, which is why tests compare the size as well.
std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 7) ^ (i >> 12)); }

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(PatternByte(i));
    return bytes;
}

// Each step mixes in a byte and then multiplies, so the order of the bytes matters and not just
// their sum. Unsigned overflow wraps by definition. The value only has to agree with itself: the
// origin's handler and the tests both call this function.
std::uint64_t Checksum(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the upper
    // bits of the hash.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// What the origin saw of the last request.
struct Seen {
    // Guards all the fields below: the server's threads write them while the test thread reads
    // them.
    std::mutex lock;
    // Notified whenever streamed grows; WaitForStreamed sleeps on it.
    std::condition_variable changed;
    std::string method;
    httplib::Headers headers;
    std::string body;
    // Body bytes that the /checksum handlers have received since SetUp. It is a running total over
    // all requests of one test, not a count per request.
    std::size_t streamed = 0;
};

class WebRequestTest : public ::testing::Test {
protected:
    // Runs once for each suite, and so again for each fixture derived from this one;
    // TearDownTestSuite frees the pair before the next suite makes its own.
    static void SetUpTestSuite()
    {
        s_origin = new VnHttplibOrigin;
        s_seen = new Seen;
        httplib::Server& server = s_origin->Server();
        // Notes the request and echoes it as method, colon, body: a POST of a=1&b=2 is answered
        // with POST:a=1&b=2. The lock is released before the response is built, as only s_seen is
        // shared.
        auto record = [](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(s_seen->lock);
                s_seen->method = request.method;
                s_seen->headers = request.headers;
                s_seen->body = request.body;
            }
            response.set_content(request.method + ":" + request.body, "text/plain");
        };
        // cpp-httplib hands HEAD requests to the Get handlers as well, so this route also serves
        // the HEAD row of VerbCases.
        server.Get("/echo", record);
        server.Post("/echo", record);
        server.Put("/echo", record);
        server.Delete("/echo", record);
        server.Options("/echo", record);
        server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello world", "text/plain");
        });
        server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            // Responses with 204 and 304 have no body by the rules of HTTP, so none is set for
            // them.
            if (response.status != 204 && response.status != 304)
                response.set_content("status body", "text/plain");
        });
        server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/hello", 302);
        });
        server.Get("/gzip", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(std::string(GzipHello()), "text/plain");
        });
        server.Get(R"(/large/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t size = std::stoull(request.matches[1]);
            // The library calls the provider again and again with the current offset and the
            // length still to go, so even a 256 MiB body takes no more than 64 KiB here at a time.
            response.set_content_provider(size, "application/octet-stream",
                                          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              const std::size_t piece = std::min<std::size_t>(length, 65536);
                                              std::string bytes(piece, '\0');
                                              for (std::size_t i = 0; i < piece; ++i)
                                                  bytes[i] = static_cast<char>(PatternByte(offset + i));
                                              // The write fails once the client has gone; passing
                                              // that on ends the response early, which the tests
                                              // that let go of a large body make use of.
                                              return sink.write(bytes.data(), bytes.size());
                                          });
        });
        // Takes the body piece by piece, unlike record, which gets it whole. That lets a test see
        // bytes arrive while the request is still being written. The answer is the size, a space
        // and the checksum.
        auto checksum = [](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
            std::string body;
            reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                std::lock_guard lock(s_seen->lock);
                s_seen->streamed += length;
                // Told after every piece, so that WaitForStreamed can return in the middle of a
                // body.
                s_seen->changed.notify_all();
                return true;
            });
            {
                std::lock_guard lock(s_seen->lock);
                s_seen->headers = request.headers;
            }
            response.set_content(std::to_string(body.size()) + " " + std::to_string(Checksum(body)), "text/plain");
        };
        // Asks for NTLM on the probe; takes a POST without authentication.
        server.Get("/ntlm", [](const httplib::Request&, httplib::Response& response) {
            // This handler records nothing in s_seen, so the probe leaves no trace there and a
            // test can tell it from the POST.
            response.status = 401;
            response.set_header("WWW-Authenticate", "NTLM");
        });
        server.Post("/ntlm", record);
        server.Post("/checksum", checksum);
        server.Put("/checksum", checksum);
    }

    static void TearDownTestSuite()
    {
        // The origin goes first because its handlers use s_seen.
        delete s_origin;
        delete s_seen;
    }

    void SetUp() override
    {
        // Handlers of an earlier test may have filled the record. Tests count on an empty method
        // meaning that nothing was recorded, and on streamed starting at 0.
        std::lock_guard lock(s_seen->lock);
        s_seen->method.clear();
        s_seen->headers.clear();
        s_seen->body.clear();
        s_seen->streamed = 0;
    }

    static std::string_view GzipHello()
    {
        static const unsigned char bytes[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
                                              0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
        // The length is given explicitly because the data contains zero bytes, where a view made
        // from the pointer alone would end. The array is static, so the view stays valid after the
        // return.
        return {reinterpret_cast<const char*>(bytes), sizeof bytes};
    }

    // Bad URLs and unknown verbs are expected to pass here with S_OK as well; they come out later,
    // in Execute, as FailureCases shows. The checks are EXPECT because ASSERT can't be used in a
    // function that returns a value.
    static std::shared_ptr<IVnWebRequest> MakeRequest(const std::string& url, const std::string& method,
                                                      std::int32_t flags = 0)
    {
        // The session ends with this function, so each test works with a request that has outlived
        // its session.
        CVnWebSession session;
        EXPECT_EQ(session.SetParams(0, 0, CConfigData::Defaults(), flags), S_OK);
        std::shared_ptr<IVnWebRequest> request;
        EXPECT_EQ(session.CreateWebRequest(url, method, request), S_OK);
        return request;
    }

    // Reads the whole body; the status is that of the last Read.
    static HRESULT ReadAll(const std::shared_ptr<IVnWebResult>& result, std::string& body, std::int32_t chunk = 65536)
    {
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        body.clear();
        for (;;) {
            VnBytes data;
            const HRESULT status = stream->Read(chunk, data);
            // S_OK without data marks the end of the body. On a failing Read the earlier pieces
            // stay in body, so a response that breaks off after 60 of 100 bytes gives both the
            // error and those 60 bytes.
            if (status != S_OK || data.empty())
                return status;
            body.append(data.begin(), data.end());
        }
    }

    // The rest of a body through a pipe (IVnDescriptorStream of the result's stream).
    static IVnDescriptorStream& Descriptors(const std::shared_ptr<IVnStream>& stream)
    {
        // The cast to a reference throws if the stream has no pipe support, which fails the test.
        // The reference doesn't keep the stream alive; the caller has to hold its shared_ptr.
        return dynamic_cast<IVnDescriptorStream&>(*stream);
    }
    static std::shared_ptr<IVnStream> StreamOf(const std::shared_ptr<IVnWebResult>& result)
    {
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        return stream;
    }
    // Reads the pipe to its end (at most limit bytes); then closes it.
    static std::string Drain(CVnFileDescriptor pipe, std::size_t limit = SIZE_MAX)
    {
        std::string body;
        char block[65536];
        // read() blocks until data comes or the writing end is closed. It gives 0 at the end and
        // -1 on an error, and both stop the loop, so a complete body and a broken one look alike
        // here; GetReadOutcome tells them apart.
        for (ssize_t got; body.size() < limit && (got = ::read(pipe.Get(), block, sizeof block)) > 0;)
            body.append(block, static_cast<std::size_t>(got));
        return body;
    }

    static std::int32_t Code(const std::shared_ptr<IVnWebResult>& result)
    {
        std::int32_t code = 0;
        result->get_ResultCode(code);
        return code;
    }

    static bool WaitForStreamed(std::size_t bytes)
    {
        std::unique_lock lock(s_seen->lock);
        // The condition is tested under the lock before the first sleep, so bytes that arrived
        // earlier aren't missed. After the guard time the result is false unless the count has
        // been reached by then.
        return s_seen->changed.wait_for(lock, kHangGuard, [&] { return s_seen->streamed >= bytes; });
    }

    // Static because googletest builds a new fixture object for each test while the origin serves
    // the whole suite. Both pointers are valid only between SetUpTestSuite and TearDownTestSuite.
    static VnHttplibOrigin* s_origin;
    static Seen* s_seen;
};

VnHttplibOrigin* WebRequestTest::s_origin = nullptr;
Seen* WebRequestTest::s_seen = nullptr;

TEST_F(WebRequestTest, GetSendsDefaultHeadersAndReturnsTheBody)
{
    VnClearLog();
    // The verb is given in lower case on purpose: it has to be stored and sent as GET.
    auto request = MakeRequest(s_origin->Url("/echo"), "get");
    std::string method;
    request->get_method(method);
    EXPECT_EQ(method, "GET");
    std::shared_ptr<IVnStream> none;
    // A GET carries no body, so there is no stream to write to: S_FALSE, with the pointer left
    // null.
    EXPECT_EQ(request->get_DataStream(none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    EXPECT_EQ(Code(result), 200);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, "GET:");
    std::string type;
    // The lower-case name has to find the header, since header names are compared without regard
    // to case in responses.
    EXPECT_EQ(result->GetHeaderValue("content-type", type), S_OK);
    EXPECT_EQ(type, "text/plain");
    std::lock_guard lock(s_seen->lock);
    EXPECT_EQ(s_seen->headers.find("Accept")->second, "*/*");
    EXPECT_EQ(s_seen->headers.find("User-Agent")->second, kDefaultAgent);
    // The engine doesn't offer to take compressed bodies; EncodedBodyStaysEncoded shows that it
    // wouldn't unpack one either.
    EXPECT_EQ(s_seen->headers.count("Accept-Encoding"), 0u);
    const std::string log = VnReadLog();
    EXPECT_NE(log.find("Info about method [VnWebRequest::Execute]. Message: Before Execute Model"), std::string::npos);
    EXPECT_NE(log.find("Message: ExecuteWithoutBody() ... Finished"), std::string::npos);
}

// Request headers are kept by exact spelling, unlike the lookup in a response. An empty value
// removes a header: S_OK if that spelling was there, S_FALSE if there was nothing to remove.
TEST_F(WebRequestTest, UserAgentAndHeaderRules)
{
    auto request = MakeRequest(s_origin->Url("/echo"), "GET");
    EXPECT_EQ(request->put_UserAgent("VnTest/1.0"), S_OK);
    EXPECT_EQ(request->AddHeader("user-agent", "Other"), S_OK);  // another spelling: a second header
    std::string agent;
    EXPECT_EQ(request->get_UserAgent(agent), S_OK);
    // The getter follows the User-Agent spelling and is not changed by the second header.
    EXPECT_EQ(agent, "VnTest/1.0");
    EXPECT_EQ(request->AddHeader("X-Gone", ""), S_FALSE);
    EXPECT_EQ(request->AddHeader("", "x"), S_FALSE);
    EXPECT_EQ(request->AddHeader("user-agent", ""), S_OK);  // removes exactly that spelling
    std::shared_ptr<IVnEnumVARIANT> headers;
    request->get_Headers(headers);
    std::vector<VnVariant> items;
    // Asks for more items than there are, so that a user-agent entry that wasn't removed would
    // raise the count above 2.
    headers->Next(10, items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<std::string>(items[1]), "User-Agent: VnTest/1.0");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    std::lock_guard lock(s_seen->lock);
    EXPECT_EQ(s_seen->headers.find("User-Agent")->second, "VnTest/1.0");
}

// A header name or value with a line break or NUL would let the caller write header lines of its own.
struct HeaderInjectionCase {
    // Both are std::string rather than const char*, because some rows have a NUL in the middle and
    // would be cut off there.
    std::string name;
    std::string value;
};

// PrintToString escapes control characters, so line breaks and NULs of a row stay readable in the
// test output.
void PrintTo(const HeaderInjectionCase& c, std::ostream* out) { *out << testing::PrintToString(c.name + ": " + c.value); }

class HeaderInjectionCases : public WebRequestTest, public ::testing::WithParamInterface<HeaderInjectionCase> {};

// Only the header is refused: the request itself stays usable, and its Execute must succeed
// without it.
TEST_P(HeaderInjectionCases, IsRefusedLoggedAndNeverSent)
{
    VnClearLog();
    auto request = MakeRequest(s_origin->Url("/echo"), "GET");
    EXPECT_EQ(request->AddHeader(GetParam().name, GetParam().value), E_INVALIDARG);
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    {
        std::lock_guard lock(s_seen->lock);
        // Both names are checked because a row could fail in two ways: the header gets through
        // under its own name, or its second half arrives as a separate Injected header.
        EXPECT_FALSE(s_seen->headers.contains("X-A"));
        EXPECT_FALSE(s_seen->headers.contains("Injected"));
    }
    EXPECT_NE(VnReadLog().find("[CVnWebRequest::AddHeader]. Message: Header name or value holds CR, LF or NUL; refused."),
              std::string::npos);
}

// Rows with a NUL pass their length, since a literal alone would end at it: v, the NUL and the 11
// characters of Injected: 1 make 13; X-A, the NUL and Injected make 12.
INSTANTIATE_TEST_SUITE_P(Table, HeaderInjectionCases,
                         ::testing::Values(HeaderInjectionCase{"X-A", "v\r\nInjected: 1"},
                                           HeaderInjectionCase{"X-A", "v\nInjected: 1"},
                                           HeaderInjectionCase{"X-A", "v\rInjected: 1"},
                                           HeaderInjectionCase{"X-A", std::string("v\0Injected: 1", 13)},
                                           HeaderInjectionCase{"Injected: 1\r\nX-A", "v"},
                                           HeaderInjectionCase{std::string("X-A\0Injected", 12), "v"}));

struct VerbCase {
    const char* verb;
    const char* body;       // written into the body stream when the verb carries one
    const char* expected;   // body of the response
};

void PrintTo(const VerbCase& c, std::ostream* out) { *out << c.verb; }

class VerbCases : public WebRequestTest, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(VerbCases, EachVerbReachesTheOriginAsItself)
{
    const VerbCase& c = GetParam();
    auto request = MakeRequest(s_origin->Url("/echo"), c.verb);
    std::shared_ptr<IVnStream> stream;
    // Whether a verb carries a body is left to the request: without a stream the row's body isn't
    // used.
    if (request->get_DataStream(stream) == S_OK) {
        std::int32_t written = 0;
        const std::string text = c.body;
        if (!text.empty()) {
            EXPECT_EQ(stream->Write(VnBytes(text.begin(), text.end()), 0, static_cast<std::int32_t>(text.size()), written), S_OK);
        }
    }
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    EXPECT_EQ(Code(result), 200);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, c.expected);
}

// The HEAD row expects nothing although the handler sets HEAD: as content, because a response to
// HEAD has no body. The verb becomes the test's name, so each verb can stand in the table only
// once.
INSTANTIATE_TEST_SUITE_P(Table, VerbCases,
                         ::testing::Values(VerbCase {"GET", "", "GET:"}, VerbCase {"DELETE", "", "DELETE:"},
                                           VerbCase {"POST", "a=1&b=2", "POST:a=1&b=2"},
                                           VerbCase {"PUT", "put body", "PUT:put body"},
                                           VerbCase {"OPTIONS", "", "OPTIONS:"}, VerbCase {"HEAD", "", ""}),
                         [](const auto& info) { return std::string(info.param.verb); });

// Without a Content-Length from the caller the body is collected first and sent by Execute, which
// then knows the length.
TEST_F(WebRequestTest, CachedBodyIsSentWithItsLength)
{
    auto request = MakeRequest(s_origin->Url("/checksum"), "PUT");
    std::shared_ptr<IVnStream> stream;
    ASSERT_EQ(request->get_DataStream(stream), S_OK);
    // 3145745 bytes: 31 writes of 100000 and a last one of 45745, so the collected body has to be
    // joined from uneven pieces.
    const std::string body = Pattern(3 * 1024 * 1024 + 17);
    for (std::size_t offset = 0; offset < body.size(); offset += 100000) {
        const std::size_t piece = std::min<std::size_t>(100000, body.size() - offset);
        std::int32_t written = 0;
        ASSERT_EQ(stream->Write(VnBytes(body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + piece)),
                                0, static_cast<std::int32_t>(piece), written),
                  S_OK);
    }
    // Once the body has been started, the request's properties are locked until Execute is done.
    EXPECT_EQ(request->put_url(s_origin->Url("/elsewhere")), VN_E_REQUEST_FROZEN);
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    std::string answer;
    ReadAll(result, answer);
    EXPECT_EQ(answer, std::to_string(body.size()) + " " + std::to_string(Checksum(body)));
    {
        std::lock_guard lock(s_seen->lock);
        // The test set no such header, so this value was worked out by the request from the bytes
        // written.
        EXPECT_EQ(s_seen->headers.find("Content-Length")->second, std::to_string(body.size()));
    }
    EXPECT_EQ(request->put_url(s_origin->Url("/checksum")), S_OK);  // modifiable again after Execute
}

// A Content-Length set before the stream is opened switches to sending at once: each Write goes to
// the origin while the request is still open.
TEST_F(WebRequestTest, InstantBodyReachesTheOriginWithEveryWrite)
{
    auto request = MakeRequest(s_origin->Url("/checksum"), "POST");
    const std::string body = Pattern(3 * 4096 + 100);
    // Has to come before get_DataStream, because the choice between sending at once and collecting
    // is made there.
    ASSERT_EQ(request->AddHeader("Content-Length", std::to_string(body.size())), S_OK);
    std::shared_ptr<IVnStream> stream;
    ASSERT_EQ(request->get_DataStream(stream), S_OK);
    std::size_t sent = 0;
    for (const std::size_t piece : {std::size_t {4096}, std::size_t {2 * 4096}, std::size_t {100}}) {
        std::int32_t written = 0;
        ASSERT_EQ(stream->Write(VnBytes(body.begin() + static_cast<long>(sent), body.begin() + static_cast<long>(sent + piece)), 0,
                                static_cast<std::int32_t>(piece), written),
                  S_OK);
        sent += piece;
        // Waits for running totals of 4096, 12288 and 12388 bytes. Waiting after each write shows
        // that none is held back until the next one or until Execute, not even the last 100 bytes.
        EXPECT_TRUE(WaitForStreamed(sent)) << "the origin has not seen the bytes of the write before Execute";
    }
    // The origin has already received body bytes, so the header part is gone and a further header
    // could no longer be sent.
    EXPECT_EQ(request->AddHeader("X-Late", "1"), VN_E_REQUEST_FROZEN);
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    std::string answer;
    ReadAll(result, answer);
    EXPECT_EQ(answer, std::to_string(body.size()) + " " + std::to_string(Checksum(body)));
}

// The announced length and the bytes written disagree: a short body can't end the request (the
// origin would wait for the rest); surplus bytes are not sent.
TEST_F(WebRequestTest, InstantBodyMustMatchItsAnnouncedLength)
{
    // One row: the length announced, the bytes handed to Write, the status of Execute and the size
    // the origin reports.
    struct LengthCase {
        const char* announced;
        std::string written;
        HRESULT executed;
        const char* answer;
    };
    // In the first row 5 of 10 announced bytes are written, and Execute has to fail instead of
    // waiting. In the second, 3 of 5 bytes go out and the origin answers with size 3.
    for (const LengthCase& c : {LengthCase {"10", "12345", VN_E_CONNECTION_FAILED, ""},
                                LengthCase {"3", "12345", S_OK, "3"}}) {
        VnClearLog();
        auto request = MakeRequest(s_origin->Url("/checksum"), "POST");
        request->AddHeader("Content-Length", c.announced);
        std::shared_ptr<IVnStream> stream;
        ASSERT_EQ(request->get_DataStream(stream), S_OK);
        std::int32_t written = 0;
        ASSERT_EQ(stream->Write(VnBytes(c.written.begin(), c.written.end()), 0, 5, written), S_OK);
        // The count is min(5, 10) = 5 in the first row and min(5, 3) = 3 in the second. Write
        // returns S_OK in both, so a caller learns of the cut only from this count.
        EXPECT_EQ(written, std::min(5, std::atoi(c.announced)));  // what the body takes
        std::shared_ptr<IVnWebResult> result;
        ASSERT_EQ(request->Execute(result), c.executed) << c.announced;
        // Skipped for the row that fails, since no result comes back from it; the log record about
        // surplus bytes belongs to the other row.
        if (result) {
            std::string answer;
            ReadAll(result, answer);
            EXPECT_EQ(answer.substr(0, answer.find(' ')), c.answer);
            EXPECT_NE(VnReadLog().find(
                          "[CVnQueueWriteStream::Write]. Message: Bytes beyond the announced length are not sent."),
                      std::string::npos);
        }
    }
}

// NTLM takes several exchanges on one connection before a request is accepted, so a body already
// streamed might have to be sent again. The body is therefore collected even though its length was
// announced.
TEST_F(WebRequestTest, NtlmChallengeMakesTheBodyTravelInOnePiece)
{
    auto request = MakeRequest(s_origin->Url("/ntlm"), "POST");
    ASSERT_EQ(request->AddHeader("Content-Length", "5"), S_OK);
    std::shared_ptr<IVnStream> stream;
    ASSERT_EQ(request->get_DataStream(stream), S_OK);  // the probe met NTLM: nothing was sent yet
    std::int32_t written = 0;
    ASSERT_EQ(stream->Write(VnBytes {'h', 'e', 'l', 'l', 'o'}, 0, 5, written), S_OK);
    {
        std::lock_guard lock(s_seen->lock);
        EXPECT_TRUE(s_seen->method.empty());  // collected, not streamed
    }
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    EXPECT_EQ(Code(result), 200);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, "POST:hello");
    std::lock_guard lock(s_seen->lock);
    EXPECT_EQ(s_seen->headers.find("Content-Length")->second, "5");
}

TEST_F(WebRequestTest, LargeDownloadArrivesIntact)
{
    // The 5 extra bytes leave a last piece that fills no block.
    constexpr std::size_t kSize = 24 * 1024 * 1024 + 5;
    auto request = MakeRequest(s_origin->Url("/large/" + std::to_string(kSize)), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    request.reset();  // the result alone keeps the transfer going
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    ASSERT_EQ(body.size(), kSize);
    EXPECT_EQ(Checksum(body), Checksum(Pattern(kSize)));
}

TEST_F(WebRequestTest, SlowReaderHoldsABoundedPartOfTheBody)
{
    auto request = MakeRequest(s_origin->Url("/large/" + std::to_string(256 * 1024 * 1024)), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    std::shared_ptr<IVnStream> stream;
    result->get_DataStream(stream);
    // The stream may pass its high-water mark by 4096 bytes at most. The body of 256 MiB is far
    // larger, so a transfer that ignored the reader would soon break this bound.
    constexpr std::int32_t kBound = ReceiveThreadWrapper::kHighWater + 4096;
    std::int32_t available = 0;
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    do {  // the reader idles until the stream has filled up to its mark
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stream->get_AvailableBytes(available);
        ASSERT_LE(available, kBound);
    } while (available < ReceiveThreadWrapper::kHighWater && std::chrono::steady_clock::now() < guard);
    // The loop also ends when the guard time is over; this tells a full stream from one that never
    // filled.
    ASSERT_GE(available, ReceiveThreadWrapper::kHighWater);
    std::string taken;
    // Takes at most 2000 * 4096 = 8192000 bytes. Each Read makes room that the transfer may
    // refill, and the bound has to hold after every one.
    for (int i = 0; i < 2000; ++i) {
        VnBytes data;
        ASSERT_EQ(stream->Read(4096, data), S_OK);
        taken.append(data.begin(), data.end());
        stream->get_AvailableBytes(available);
        ASSERT_LE(available, kBound);
    }
    // Read may return less than asked for, so the comparison uses the amount taken and not a fixed
    // size.
    EXPECT_EQ(taken, Pattern(taken.size()));
    // Letting go in the middle of the body ends the transfer instead of draining 256 MiB.
    stream.reset();
    result.reset();
    request.reset();
}

// The HEAD answer for /hello may announce 11 bytes that never come; a stream that believed the
// header would wait for them.
TEST_F(WebRequestTest, NoBodyForHeadAnd204And304)
{
    for (const auto& [verb, path, code] : {std::tuple {"HEAD", "/hello", 200}, std::tuple {"GET", "/status/204", 204},
                                           std::tuple {"GET", "/status/304", 304}}) {
        auto request = MakeRequest(s_origin->Url(path), verb);
        std::shared_ptr<IVnWebResult> result;
        ASSERT_EQ(request->Execute(result), S_OK) << path;
        EXPECT_EQ(Code(result), code);
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        std::int32_t available = 0;
        stream->get_AvailableBytes(available);
        EXPECT_EQ(available, -1) << path;  // done at once and empty
    }
}

// A response with an error status is still a complete exchange: Execute succeeds, the code is in
// the result and the body can be read. Failing statuses are kept for transfers that break down, as
// in FailureCases.
TEST_F(WebRequestTest, ServerStatusIsNoFailure)
{
    auto request = MakeRequest(s_origin->Url("/status/404"), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    EXPECT_EQ(Code(result), 404);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, "status body");
}

TEST_F(WebRequestTest, RedirectIsFollowed)
{
    auto request = MakeRequest(s_origin->Url("/redirect"), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    // The caller sees only the last response, not the 302 before it.
    EXPECT_EQ(Code(result), 200);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, "hello world");
}

// The body is passed on byte for byte, and the Content-Encoding header is kept so that the caller
// can tell it still has to be unpacked.
TEST_F(WebRequestTest, EncodedBodyStaysEncoded)
{
    auto request = MakeRequest(s_origin->Url("/gzip"), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, GzipHello());
    std::string encoding;
    EXPECT_EQ(result->GetHeaderValue("Content-Encoding", encoding), S_OK);
    EXPECT_EQ(encoding, "gzip");
}

struct FailureCase {
    const char* name;
    std::string url;
    const char* method;
    HRESULT status;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureCases : public WebRequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCases, ExecuteFailsWithTheTabledStatus)
{
    const FailureCase& c = GetParam();
    auto request = MakeRequest(c.url, c.method);
    std::shared_ptr<IVnWebResult> result;
    EXPECT_EQ(request->Execute(result), c.status);
    EXPECT_EQ(result, nullptr);
}

// The rows are built before SetUpTestSuite has run, so they can't use s_origin. UnknownHost can't
// resolve: a label in a host name may have 63 characters and this one has 70, and .invalid is a
// reserved ending. Tests are named by label, which keeps the changing port number out of the
// names.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureCases,
    ::testing::Values(
        FailureCase {"RefusedPort", "http://127.0.0.1:" + std::to_string(VnRefusedPort()) + "/", "GET", VN_E_CONNECTION_FAILED},
        FailureCase {"UnknownHost", "http://" + std::string(70, 'a') + ".invalid/", "GET", VN_E_CONNECTION_FAILED},
        FailureCase {"NotHttp", "ftp://127.0.0.1/file", "GET", VN_E_BAD_URL},
        FailureCase {"NotAUrl", "::nonsense::", "GET", VN_E_BAD_URL},
        FailureCase {"UnknownVerb", "http://127.0.0.1/", "PATCH", E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebRequestTest, TransferFailureIsLoggedAtEachLevel)
{
    VnClearLog();
    auto request = MakeRequest("http://127.0.0.1:" + std::to_string(VnRefusedPort()) + "/", "GET");
    std::shared_ptr<IVnWebResult> result;
    EXPECT_EQ(request->Execute(result), VN_E_CONNECTION_FAILED);
    const std::string log = VnReadLog();
    // From the transceiver up to Execute, each level adds a record of its own. The texts are
    // compared exactly, with their punctuation, but the order of the records isn't checked.
    for (const char* record :
         {"Error in method [CVnConduvaWITransceiver::_sendAuthRequest]. Message: Can't send authorization request "
          "(HttpSendRequest) Error code: 12029.",
          "Error in method [CVnConduvaWITransceiver::SendHeadersAsync]. Message: _sendAuthRequest failed Error code: 12029.",
          "Error in method [CVnWebRequest::SendHeadersExecute]. Message: SendHeadersAsync failed. Error code: 12029.",
          "Error in method [CVnWebRequest::ExecuteWithoutBody]. Message: SendHeadersExecute failed.",
          "Error in method [CVnWebRequest::Execute]. Message: Execute failed."})
        EXPECT_NE(log.find(record), std::string::npos) << record;
}

TEST_F(WebRequestTest, UnknownVerbIsRefusedAndLogged)
{
    VnClearLog();
    auto request = MakeRequest(s_origin->Url("/hello"), "GET");
    EXPECT_EQ(request->put_method("PATCH"), VN_E_UNKNOWN_VERB);
    std::string method;
    request->get_method(method);
    EXPECT_EQ(method, "GET");  // the stored verb stays
    std::shared_ptr<IVnWebResult> result;
    EXPECT_EQ(request->Execute(result), S_OK);  // DetermineMode works from the stored verb
    // A verb given at creation isn't refused there, unlike one given to put_method: it is stored,
    // and Execute then fails with E_FAIL.
    auto invalid = MakeRequest(s_origin->Url("/hello"), "BREW");
    EXPECT_EQ(invalid->Execute(result), E_FAIL);
    const std::string log = VnReadLog();
    EXPECT_NE(log.find("[CVnWebRequest::DetermineMode]. Message: Wrong HTTP verb was specified as input parameter."), std::string::npos);
    EXPECT_NE(log.find("[CVnWebRequest::Execute]. Message: Wrong HTTP word was set: can't proceed execute."), std::string::npos);
}

TEST_F(WebRequestTest, BodyEndingShortOfItsLengthIsReported)
{
    // The first argument answers HEAD, the function any other request. Both announce 100 bytes,
    // but only 60 follow before the origin ends its side in an orderly way, so nothing but the
    // count shows that bytes are missing.
    VnRawOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", [](int socket) {
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'x');
        ::send(socket, response.data(), response.size(), MSG_NOSIGNAL);
        return VnRawOrigin::Ending::Close;
    });
    // The same short body is read once with Read and once through the pipe; both ways have to
    // report it alike.
    for (const bool throughPipe : {false, true}) {
        auto request = MakeRequest(origin.Url("/short"), "GET");
        std::shared_ptr<IVnWebResult> result;
        ASSERT_EQ(request->Execute(result), S_OK);
        if (!throughPipe) {
            std::string body;
            EXPECT_EQ(ReadAll(result, body), VN_E_SHORT_BODY);
            EXPECT_EQ(body, std::string(60, 'x'));
            continue;
        }
        // Held in a variable because Descriptors returns only a reference into this stream.
        const std::shared_ptr<IVnStream> stream = StreamOf(result);
        CVnFileDescriptor pipe;
        ASSERT_EQ(Descriptors(stream).OpenReadDescriptor(pipe), S_OK);
        EXPECT_EQ(Drain(std::move(pipe)), std::string(60, 'x'));  // the pipe ends, then the outcome tells
        std::int64_t length = 0;
        EXPECT_EQ(Descriptors(stream).GetReadOutcome(length), VN_E_SHORT_BODY);
        // The length is what went through the pipe, not the 100 bytes announced.
        EXPECT_EQ(length, 60);
    }
}

TEST_F(WebRequestTest, ResetMidBodyEndsTheBodyAndTheServerGoesOn)
{
    VnRawOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", [](int socket) {
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'r');
        ::send(socket, response.data(), response.size(), MSG_NOSIGNAL);
        return VnRawOrigin::Ending::Reset;
    });
    // Several rounds, because the outcome depends on timing: the reset can come before or after
    // the client has read the headers.
    for (int round = 0; round < 3; ++round) {
        auto request = MakeRequest(origin.Url("/reset"), "GET");
        std::shared_ptr<IVnWebResult> result;
        const HRESULT executed = request->Execute(result);
        if (executed == S_OK) {
            std::string body;
            EXPECT_EQ(ReadAll(result, body), VN_E_SHORT_BODY);
            // An upper bound only: a reset may discard bytes that have arrived but haven't been
            // read yet.
            EXPECT_LE(body.size(), 1000u);
        } else {
            EXPECT_EQ(executed, VN_E_CONNECTION_FAILED);  // the reset overtook the headers
        }
    }
    // A request to the other origin shows that the resets left the engine in working order.
    auto healthy = MakeRequest(s_origin->Url("/hello"), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(healthy->Execute(result), S_OK);
    std::string body;
    EXPECT_EQ(ReadAll(result, body), S_OK);
    EXPECT_EQ(body, "hello world");
}

TEST_F(WebRequestTest, ReleasingDuringAStalledBodyEndsTheTransfer)
{
    VnRawOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", [](int socket) {
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(10, 's');
        ::send(socket, response.data(), response.size(), MSG_NOSIGNAL);
        // The socket stays open and silent until the origin is destroyed, which happens after the
        // loop. A release that waited for the peer would therefore hang the test.
        return VnRawOrigin::Ending::Stall;
    });
    // Result and request are let go in both orders, since either may be the last holder of the
    // transfer.
    for (const bool resultFirst : {true, false}) {
        auto request = MakeRequest(origin.Url("/stall"), "GET");
        std::shared_ptr<IVnWebResult> result;
        ASSERT_EQ(request->Execute(result), S_OK);
        std::shared_ptr<IVnStream> stream;
        result->get_DataStream(stream);
        std::string body;
        // The 10 bytes may come in several pieces. Having all of them means the transfer is now
        // waiting for bytes that won't come, which is the state to be released.
        while (body.size() < 10) {
            VnBytes data;
            ASSERT_EQ(stream->Read(0, data), S_OK);
            body.append(data.begin(), data.end());
        }
        // The peer never sends the rest; letting go must not wait for it.
        stream.reset();
        if (resultFirst) {
            result.reset();
            request.reset();
        } else {
            request.reset();
            result.reset();
        }
    }
}

// The rest of a body through a pipe instead of Read: what the stream held first, then what the
// transfer writes straight into the pipe; the end of the pipe, then the body's outcome.
class BodyThroughDescriptor : public WebRequestTest {};

TEST_F(BodyThroughDescriptor, ArrivesWholeAfterWhatTheStreamHeld)
{
    constexpr std::size_t kSize = 8 * 1024 * 1024 + 3;
    auto request = MakeRequest(s_origin->Url("/large/" + std::to_string(kSize)), "GET");
    std::shared_ptr<IVnWebResult> result;
    ASSERT_EQ(request->Execute(result), S_OK);
    const std::shared_ptr<IVnStream> stream = StreamOf(result);
    VnBytes first;
    ASSERT_EQ(stream->Read(1000, first), S_OK);  // a reader may start with Read and go on with the pipe
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stream fills meanwhile
    CVnFileDescriptor pipe;
    ASSERT_EQ(Descriptors(stream).OpenReadDescriptor(pipe), S_OK);
    CVnFileDescriptor second;
    // A body can be handed to one pipe only; a second one would split the bytes between two
    // readers.
    EXPECT_EQ(Descriptors(stream).OpenReadDescriptor(second), E_UNEXPECTED);
    const std::string body = std::string(first.begin(), first.end()) + Drain(std::move(pipe));
    std::int64_t length = 0;
    EXPECT_EQ(Descriptors(stream).GetReadOutcome(length), S_OK);
    // Only bytes that went through the pipe count. If the first Read took 1000, this is 8388611 -
    // 1000 = 8387611.
    EXPECT_EQ(length, static_cast<std::int64_t>(kSize - first.size()));
    ASSERT_EQ(body.size(), kSize);
    EXPECT_EQ(Checksum(body), Checksum(Pattern(kSize)));
}

// A reader that closes its end, or lets go of the body: the transfer ends, the pipe ends.
TEST_F(BodyThroughDescriptor, ReaderThatLetsGoEndsTheTransfer)
{
    const std::string url = s_origin->Url("/large/" + std::to_string(256 * 1024 * 1024));
    for (const bool closesPipe : {true, false}) {
        auto request = MakeRequest(url, "GET");
        std::shared_ptr<IVnWebResult> result;
        ASSERT_EQ(request->Execute(result), S_OK);
        std::shared_ptr<IVnStream> stream = StreamOf(result);
        CVnFileDescriptor pipe;
        ASSERT_EQ(Descriptors(stream).OpenReadDescriptor(pipe), S_OK);
        char block[4096];
        // Data from the pipe shows that the transfer is running before the reader lets go.
        ASSERT_GT(::read(pipe.Get(), block, sizeof block), 0);
        if (closesPipe) {
            pipe.Reset();
            std::int64_t length = 0;
            // With the reading end closed the rest can't be delivered, so the outcome is an abort
            // and not a short body.
            EXPECT_EQ(Descriptors(stream).GetReadOutcome(length), E_ABORT);
        } else {
            stream.reset();
            result.reset();
            request.reset();  // the last holder joins the receive thread
            // Bytes already in the pipe still come out, so the test asks for less than the whole
            // body and not for nothing. Drain returning at all shows that the writing end was
            // closed.
            EXPECT_LT(Drain(std::move(pipe)).size(), 256u * 1024 * 1024);  // ends early
        }
    }
}

TEST_F(WebRequestTest, ConcurrentRequestsStayApart)
{
    constexpr std::size_t kSize = 300 * 1000;
    const std::uint64_t expected = Checksum(Pattern(kSize));
    VnRawOrigin resetting("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", [](int socket) {
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'r');
        ::send(socket, response.data(), response.size(), MSG_NOSIGNAL);
        return VnRawOrigin::Ending::Reset;
    });
    std::atomic<int> intact {0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 6; ++client) {
        // client is captured by value because the loop changes it; the rest is shared by reference
        // and outlives the threads, which are joined below.
        clients.emplace_back([&, client] {
            for (int round = 0; round < 4; ++round) {
                // Mixes failing transfers in among the good ones. Of 6 * 4 = 24 requests, clients
                // 0 and 3 have two faulty rounds each and the other four have one, which makes 8
                // faulty and 16 good.
                const bool faulty = (client + round) % 3 == 0;
                auto request = MakeRequest(faulty ? resetting.Url("/") : s_origin->Url("/large/" + std::to_string(kSize)), "GET");
                std::shared_ptr<IVnWebResult> result;
                if (request->Execute(result) != S_OK)
                    continue;
                std::string body;
                const HRESULT status = ReadAll(result, body, 10000);
                // Faulty requests may end in more than one way, so they aren't counted; they are
                // there to disturb the others.
                if (!faulty && status == S_OK && Checksum(body) == expected)
                    ++intact;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(intact.load(), 16);  // every request to the healthy origin
}

// A second Execute gives up the body still arriving and starts again at byte 0. Leftovers of the
// first transfer would change the size or the checksum, and going on after the first Read would
// leave the body short.
TEST_F(WebRequestTest, ReExecutionStartsAFreshBody)
{
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    auto request = MakeRequest(s_origin->Url("/large/" + std::to_string(kSize)), "GET");
    std::shared_ptr<IVnWebResult> first;
    ASSERT_EQ(request->Execute(first), S_OK);
    std::shared_ptr<IVnStream> stream;
    first->get_DataStream(stream);
    VnBytes data;
    ASSERT_EQ(stream->Read(1000, data), S_OK);  // most of the first body is still arriving
    std::shared_ptr<IVnWebResult> second;
    ASSERT_EQ(request->Execute(second), S_OK);
    EXPECT_EQ(first, second);  // one result per request
    std::string body;
    EXPECT_EQ(ReadAll(second, body), S_OK);
    ASSERT_EQ(body.size(), kSize);
    EXPECT_EQ(Checksum(body), Checksum(Pattern(kSize)));
}

TEST_F(WebRequestTest, ErrorMappingFollowsTheTransferNumbers)
{
    struct Mapping {
        std::uint32_t error;
        HRESULT status;
    };
    // The rows just past 12031 show where the connection failures end: 12032 already gives E_FAIL.
    // 12029 is the number that TransferFailureIsLoggedAtEachLevel finds in the log for a refused
    // port.
    for (const Mapping m : {Mapping {0, S_OK}, Mapping {12007, VN_E_CONNECTION_FAILED}, Mapping {12029, VN_E_CONNECTION_FAILED},
                            Mapping {12030, VN_E_CONNECTION_FAILED}, Mapping {12031, VN_E_CONNECTION_FAILED},
                            Mapping {12032, E_FAIL}, Mapping {12037, E_FAIL}, Mapping {12150, E_FAIL}})
        EXPECT_EQ(CVnWebRequest::MapTransferError(m.error), m.status) << m.error;
}

}  // namespace
