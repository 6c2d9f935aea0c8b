/*
 * Checks how a raw HTTP response head becomes a status line, a list of fields and a numeric code,
 * and how a web result builds on that. A table feeds whole blocks through the parser; separate
 * tests cover setting and looking up fields, log messages and enumeration. The enumeration keeps a
 * position between calls, so the order of the steps in its test matters. The last test follows a
 * result from its header block to its body stream, where the announced length decides whether the
 * end of the data counts as an error.
 */
#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnWebResult.h"
#include "tests/http/VnHttpTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment object, so nothing here may delete it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VnPrivateDataFolder);

using Fields = std::vector<CVnHTTPHeaders::Field>;

// An empty status line means that none was found. The expected code counts only if the status is a
// success, and S_FALSE is one: such rows demand a code of 0, while the code in an E_FAIL row is
// not compared.
struct ParseCase {
    const char* name;
    const char* block;
    const char* statusLine;
    Fields fields;
    HRESULT codeStatus;
    std::int32_t code;
};

// GoogleTest finds this overload through the namespace of the type and shows the row's name
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class HeaderParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HeaderParseCases, BlockGivesStatusLineFieldsAndCode)
{
    const ParseCase& c = GetParam();
    CVnHTTPHeaders headers;
    // No row expects this field, so each one also proves that InitHeaders drops what was set
    // before.
    headers.SetHeader("Stale", "from before");
    ASSERT_EQ(headers.InitHeaders(c.block), S_OK);
    std::string statusLine;
    const int missing = headers.GetStatusLine(statusLine);
    EXPECT_EQ(missing, statusLine.empty() ? 1 : 0);
    EXPECT_EQ(statusLine, c.statusLine);
    EXPECT_EQ(headers.Fields(), c.fields);
    // The start value of -1 shows whether the code was written: rows with S_FALSE expect 0, so an
    // untouched variable would fail them.
    std::int32_t code = -1;
    EXPECT_EQ(headers.GetResultCode(code), c.codeStatus);
    if (SUCCEEDED(c.codeStatus)) {
        EXPECT_EQ(code, c.code);
    }
}

// The code is read after the first blank. With HTTP/1.1 20 only two characters follow, which is
// E_FAIL; abc is long enough but not a number, giving S_FALSE and 0. Without a blank the
// conversion starts at the H of HTTP and ends the same way. Only lines with a line end count: B: 2
// at the end of a block is dropped, and a block with no line end has no status line at all.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderParseCases,
    ::testing::Values(
        ParseCase {"Typical", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK",
                   {{"Content-Type", "text/html"}, {"Content-Length", "5"}}, S_OK, 200},
        ParseCase {"RepeatedNameKeepsTheLast", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
                   "HTTP/1.1 200 OK", {{"Set-Cookie", "b=2"}}, S_OK, 200},
        ParseCase {"EmptyValueRemovesEarlierField", "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nX-B: 2\r\nX-A:\r\n\r\n",
                   "HTTP/1.1 404 Not Found", {{"X-B", "2"}}, S_OK, 404},
        ParseCase {"ValuesTrimmedNamesNot", "  HTTP/1.0 302 Found \nLocation:   /x  \n\n", "HTTP/1.0 302 Found",
                   {{"Location", "/x"}}, S_OK, 302},
        ParseCase {"LastLineWithoutEndIgnored", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2", "HTTP/1.1 200 OK", {{"A", "1"}}, S_OK, 200},
        ParseCase {"LineWithoutColonSkipped", "HTTP/1.1 200 OK\r\ngarbage\r\nA: 1\r\n\r\n", "HTTP/1.1 200 OK",
                   {{"A", "1"}}, S_OK, 200},
        ParseCase {"NoReasonPhrase", "HTTP/1.1 204\r\n\r\n", "HTTP/1.1 204", {}, S_OK, 204},
        ParseCase {"TwoCharactersAfterBlank", "HTTP/1.1 20\r\n\r\n", "HTTP/1.1 20", {}, E_FAIL, 0},
        ParseCase {"CodeNotNumeric", "HTTP/1.1 abc def\r\n\r\n", "HTTP/1.1 abc def", {}, S_FALSE, 0},
        ParseCase {"NoBlankConvertsOwnStart", "HTTP/1.1\r\n\r\n", "HTTP/1.1", {}, S_FALSE, 0},
        ParseCase {"BlockStartsWithLineEnd", "\r\nA: 1\r\n\r\n", "", {}, E_FAIL, 0},
        ParseCase {"NoLineEndAtAll", "HTTP/1.1 200 OK", "", {}, E_FAIL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeadersTest, MissingBlockAndShortStatusLineAreLogged)
{
    // The log is emptied first, so that entries from earlier tests cannot satisfy the searches
    // below.
    VnClearLog();
    CVnHTTPHeaders headers;
    EXPECT_EQ(headers.InitHeaders(nullptr), E_FAIL);
    headers.InitHeaders("HTTP/1.1 20\r\n\r\n");
    std::int32_t code = 0;
    EXPECT_EQ(headers.GetResultCode(code), E_FAIL);
    const std::string log = VnReadLog();
    EXPECT_NE(log.find("Error in method [CVnHTTPHeaders::InitHeaders]. Message: Headers buffer is empty."), std::string::npos);
    EXPECT_NE(log.find("Error in method [CVnHTTPHeaders::GetResultCode]. Message: Fail to get result code."), std::string::npos);
}

TEST(HeadersTest, SetHeaderComparesWithCaseLookupWithout)
{
    CVnHTTPHeaders headers;
    // The result 1 means that nothing changed: the name was empty, or an empty value was to remove
    // a field that does not exist.
    EXPECT_EQ(headers.SetHeader("", "x"), 1);
    EXPECT_EQ(headers.SetHeader("Gone", ""), 1);
    EXPECT_EQ(headers.SetHeader("Content-Type", "text/html"), 0);
    EXPECT_EQ(headers.SetHeader("content-type", "text/plain"), 0);  // another spelling: a second field
    EXPECT_EQ(headers.SetHeader("Content-Type", "image/png"), 0);   // same spelling: replaced in place
    EXPECT_EQ(headers.Fields(), (Fields {{"Content-Type", "image/png"}, {"content-type", "text/plain"}}));
    std::string value;
    // Both spellings match here, and the first field in the list wins.
    EXPECT_EQ(headers.GetHeaderValue("CONTENT-TYPE", value), 0);
    EXPECT_EQ(value, "image/png");
    EXPECT_EQ(headers.GetHeaderValue("Accept", value), 1);
    // Removal compares with case as well, so the lower-case field survives and is all that the
    // block contains before its closing empty line.
    EXPECT_EQ(headers.SetHeader("Content-Type", ""), 0);
    EXPECT_EQ(headers.GetHeaderBlock(), "content-type: text/plain\r\n\r\n");
}

// std::get throws if an item holds another type, so this also checks that the enumeration delivers
// strings.
std::vector<std::string> Texts(const std::vector<VnVariant>& items)
{
    std::vector<std::string> texts;
    for (const VnVariant& item : items)
        texts.push_back(std::get<std::string>(item));
    return texts;
}

TEST(HeadersTest, EnumerationNextSkipResetClone)
{
    auto headers = std::make_shared<CVnHTTPHeaders>();
    headers->SetHeader("A", "1");
    headers->SetHeader("B", "2");
    headers->SetHeader("C", "3");
    std::vector<VnVariant> items;
    // Fewer items than asked for gives S_FALSE, yet the three that exist are delivered and the
    // position moves to the end.
    EXPECT_EQ(headers->Next(10, items), S_FALSE);
    EXPECT_EQ(Texts(items), (std::vector<std::string> {"A: 1", "B: 2", "C: 3"}));
    // The list still held three items from the previous call; it comes back empty, so Next
    // replaces the content and does not append.
    EXPECT_EQ(headers->Next(1, items), S_FALSE);
    EXPECT_TRUE(items.empty());

    EXPECT_EQ(headers->Reset(), S_OK);
    EXPECT_EQ(headers->Next(2, items), S_OK);
    EXPECT_EQ(Texts(items), (std::vector<std::string> {"A: 1", "B: 2"}));
    std::shared_ptr<IVnEnumVARIANT> clone;
    ASSERT_EQ(headers->Clone(clone), S_OK);
    EXPECT_EQ(clone->Next(1, items), S_OK);
    EXPECT_EQ(Texts(items), (std::vector<std::string> {"A: 1"}));  // a clone starts at the first field

    // The original stands at the third field here, unmoved by the clone. Skipping far past the end
    // is still S_OK; only the next Next tells that nothing is left.
    EXPECT_EQ(headers->Skip(100), S_OK);
    EXPECT_EQ(headers->Next(1, items), S_FALSE);
    headers->Reset();
    headers->Skip(1);
    EXPECT_EQ(headers->Next(1, items), S_OK);
    EXPECT_EQ(Texts(items), (std::vector<std::string> {"B: 2"}));
}

TEST(WebResultTest, HeaderBlockSetsCodeLookupAndExpectedLength)
{
    CVnWebResult result;
    // The length is announced in lower case and must be recognized all the same, or the short body
    // at the end would go unnoticed.
    ASSERT_EQ(result.InitFromHeaderBlock("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\ncontent-length: 5\r\n\r\n"), S_OK);
    std::int32_t code = 0;
    EXPECT_EQ(result.get_ResultCode(code), S_OK);
    EXPECT_EQ(code, 200);
    std::string value = "untouched";
    EXPECT_EQ(result.GetHeaderValue("content-type", value), S_OK);
    EXPECT_EQ(value, "text/html");
    value = "untouched";
    // A missing field is an error code here, where the header class returns 1, and the caller's
    // string keeps its content.
    EXPECT_EQ(result.GetHeaderValue("X-Missing", value), E_INVALIDARG);
    EXPECT_EQ(value, "untouched");

    std::shared_ptr<IVnEnumVARIANT> first, second;
    result.get_Headers(first);
    result.get_Headers(second);
    EXPECT_EQ(first, second);  // one object, one shared position
    std::shared_ptr<IVnStream> stream, again;
    result.get_DataStream(stream);
    result.get_DataStream(again);
    EXPECT_EQ(stream, again);

    // Three of the five announced bytes, then the end: the last Read reports the short body.
    const std::uint8_t bytes[] = {1, 2, 3};
    result.BodyStream().WriteToQueue(bytes, 0, 3);
    result.BodyStream().Done(true);
    VnBytes data;
    // Asking for 0 bytes delivers everything queued. This read succeeds although two bytes are
    // missing; the shortage is reported by the next one, when the queue is empty and the end is
    // known. A caller must therefore read on until something other than S_OK comes back.
    EXPECT_EQ(stream->Read(0, data), S_OK);
    EXPECT_EQ(data.size(), 3u);
    EXPECT_EQ(stream->Read(0, data), VN_E_SHORT_BODY);
}

}  // namespace
