// The proxy-script functions against the answers browsers give, with a fixed clock and a fixed
// name table, in several time zones. The clock stands at Sunday 2023-12-31 20:30:00 UTC: in
// Los Angeles (UTC-8) it is Sunday 12:30, in Kolkata (UTC+5:30) already Monday 2024-01-01 02:00,
// on Kiritimati (UTC+14) Monday 2024-01-01 10:30.
#include "tests/proxy/VnEngineClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

// These names are the whole name service of the scripts. A name missing here, such as
// nowhere.example, has to stay missing, because the failing cases of isResolvable, dnsResolve and
// isInNet rely on it. Lookups compare exact text, so keys are in lower case.
const std::map<std::string, std::string> kNames = {
    {"www.example.com", "192.0.2.10"},
    {"intranet.corp.example", "10.1.2.3"},
    {"localhost", "127.0.0.1"},
};
constexpr const char* kOwnAddress = "10.10.5.20";

int TableIsResolvable(const char* host) { return kNames.count(host) ? 1 : 0; }

uint32_t Copy(const std::string& text, char* buffer, uint32_t* size)
{
    // The terminator counts: a buffer of exactly length plus one is still enough.
    if (text.size() + 1 > *size) {
        *size = static_cast<uint32_t>(text.size() + 1);
        return 122;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<uint32_t>(text.size());
    return 0;
}

uint32_t TableGetIPAddress(char* buffer, uint32_t* size) { return Copy(kOwnAddress, buffer, size); }

// The table comes first, then address literals. For any other name the result is 12007, with
// buffer and size left as they were.
uint32_t TableResolveHostName(const char* host, char* buffer, uint32_t* size)
{
    const auto found = kNames.find(host);
    if (found != kNames.end())
        return Copy(found->second, buffer, size);
    // Addresses stand for themselves, as the resolver gives them back.
    in_addr address{};
    // inet_pton with AF_INET takes only four full decimal parts, so "10.1" and IPv6 literals end
    // as unknown names. The parsed address is thrown away; only the fact that it parsed counts.
    return ::inet_pton(AF_INET, host, &address) == 1 ? Copy(host, buffer, size) : 12007;
}

const VnAutoProxyHelperFunctions kTableHelpers = {TableIsResolvable, TableGetIPAddress, TableResolveHostName,
                                                  CVnProxyConfigHelper::IsInNet};

// The value of a script expression as JSON text ("<failed>" when the script fails).
std::string Value(const std::string& expression)
{
    // Each expression gets a new engine, so no script state passes from one case to the next, and
    // the engine is made after the test has set its zone and clock.
    vntest::Engine engine(&kTableHelpers);
    if (!engine.InitText("function FindProxyForURL(url, host) { return JSON.stringify(" + expression + "); }"))
        return "<not loaded>";
    // The url and host only fill the parameters; the expressions in the tables use neither.
    return engine.Eval("http://h/", "h");
}

// Sets TZ and the engine's clock for the test, and puts both back.
class FixedClock {
public:
    // The environment belongs to the whole process, so a clock must not be alive while another
    // thread reads or changes these variables.
    explicit FixedClock(const char* zone)
    {
        // Both old values have to be saved before the first setenv; saved later, they would be the
        // test's own values and the destructor would put those back.
        Save("TZ", tz_);
        Save("VN_JSPROXY_NOW", now_);
        ::setenv("TZ", zone, 1);
        ::setenv("VN_JSPROXY_NOW", "1704054600000", 1);  // 2023-12-31T20:30:00Z
    }
    // Running in the destructor, this also happens when an ASSERT leaves the test early, so later
    // tests don't inherit the zone or the time.
    ~FixedClock()
    {
        Restore("TZ", tz_);
        Restore("VN_JSPROXY_NOW", now_);
    }
    // A copy would restore the same variables a second time, possibly in the middle of another
    // clock's life.
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    // An empty optional means the variable was not set, which differs from set to an empty text.
    // The value is copied into a string because the pointer from getenv may not survive a later
    // setenv.
    static void Save(const char* name, std::optional<std::string>& value)
    {
        if (const char* current = std::getenv(name))
            value = current;
    }
    // A variable that was absent is removed again rather than set to an empty text, which for TZ
    // can mean something else than no TZ at all.
    static void Restore(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> tz_;
    std::optional<std::string> now_;
};

struct FunctionCase {
    const char* expression;
    const char* expected;  // JSON
};

TEST(PacFunctions, NetscapeFunctionsAnswerAsBrowsersDo)
{
    FixedClock clock("UTC");
    const FunctionCase cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"isPlainHostName('fe80::1')", "false"},
        {"dnsDomainIs('www.example.com', '.example.com')", "true"},
        {"dnsDomainIs('www', '.example.com')", "false"},
        {"dnsDomainIs('example.com', '.example.com')", "false"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.google', 'www.google.com')", "true"},
        {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        {"localHostOrDomainIs('home.example.com', 'www.example.com')", "false"},
        {"isResolvable('www.example.com')", "true"},
        {"isResolvable('nowhere.example')", "false"},
        {"dnsResolve('intranet.corp.example')", "\"10.1.2.3\""},
        {"dnsResolve('nowhere.example')", "null"},
        {"myIpAddress()", "\"10.10.5.20\""},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.example.com')", "2"},
        // isInNet masks the address and the pattern alike and resolves names.
        {"isInNet('10.1.2.3', '10.1.2.3', '255.255.0.0')", "true"},
        {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", "true"},
        {"isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", "false"},
        {"isInNet(myIpAddress(), '10.10.5.1', '255.255.255.0')", "true"},
        {"isInNet('intranet.corp.example', '10.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('www.example.com', '10.0.0.0', '255.0.0.0')", "false"},
        {"isInNet('nowhere.example', '0.0.0.0', '0.0.0.0')", "false"},
        {"isInNet('255.255.255.255', '255.255.255.0', '255.255.255.0')", "true"},
        {"isInNet('10.1.2.3', '10.1', '255.255.0.0')", "false"},
        {"isInNet('10.1.2.3', '10.1.0.0', 'mask')", "false"},
        {"convert_addr('10.1.2.3')", "167838211"},
        {"convert_addr('192.168.1.1')", "-1062731519"},
        {"isValidIpAddress('10.1.2.3')", "true"},
        {"isValidIpAddress('256.1.2.3')", "false"},
        {"isValidIpAddress('1.2.3')", "false"},
        {"isValidIpAddress('www.example.com')", "false"},
        // shExpMatch: '*' any text, '?' one character, '.' itself, the rest regular expression.
        {"shExpMatch('www.abcdomain.com', '(*.abcdomain.com|abcdomain.com)')", "true"},
        {"shExpMatch('abcdomain.com', '(*.abcdomain.com|abcdomain.com)')", "true"},
        {"shExpMatch('www.abcdomain.org', '(*.abcdomain.com|abcdomain.com)')", "false"},
        {"shExpMatch('host7.example', 'host[0-9].example')", "true"},
        {"shExpMatch('hostx.example', 'host[0-9].example')", "false"},
        {"shExpMatch('http://x.org/a.b', '*/a.b')", "true"},
        {"shExpMatch('http://x.org/aXb', '*/a.b')", "false"},
        {"shExpMatch('ab', 'a?')", "true"},
        {"shExpMatch('a', 'a?')", "false"},
        {"shExpMatch('abc', 'b')", "false"},
        {"shExpMatch('http://x.org/secret/a', '*/secret/*')", "true"},
        {"shExpMatch('ABC', 'abc')", "false"},
        {"shExpMatch('a\\nb', 'a?b')", "false"},
        {"shExpMatch('aaa', 'a+')", "true"},
        // Extensions.
        {"isResolvableEx('www.example.com')", "true"},
        {"isResolvableEx('nowhere.example')", "false"},
        {"dnsResolveEx('www.example.com')", "\"192.0.2.10\""},
        {"dnsResolveEx('nowhere.example')", "\"\""},
        {"myIpAddressEx()", "\"10.10.5.20\""},
        {"isInNetEx('10.1.2.3', '10.0.0.0/8')", "true"},
        {"isInNetEx('11.1.2.3', '10.0.0.0/8')", "false"},
        {"isInNetEx('2001:db8::1', '2001:db8::/32')", "true"},
        {"isInNetEx('2001:db9::1', '2001:db8::/32')", "false"},
        {"isInNetEx('10.1.2.3', '10.0.0.0')", "false"},
        {"sortIpAddressList('10.0.0.2;10.0.0.1;::1')", "\"::1;10.0.0.1;10.0.0.2\""},
        {"sortIpAddressList('10.0.0.1;name')", "false"},
    };
    // EXPECT goes on after a mismatch, so one run shows every wrong answer, each with its
    // expression.
    for (const FunctionCase& c : cases)
        EXPECT_EQ(Value(c.expression), c.expected) << c.expression;
}

// The date and time functions, each case with the answers in UTC, UTC-8, UTC+5:30 and UTC+14.
struct ClockCase {
    const char* expression;
    // One answer per zone, in the order of the zones array of the test; reordering one side
    // without the other breaks the table.
    const char* expected[4];
};

TEST(PacFunctions, DateAndTimeFunctionsFollowTheLocalZoneOrGmt)
{
    const char* const zones[] = {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati"};
    // At this clock the local hours are 20, 12, 2 and 10, so timeRange(9, 17) holds only in the
    // second and fourth column. A trailing 'GMT' makes all columns equal. Weekday and month ranges
    // run on over the end of the week or year, as SAT to MON and DEC to JAN show, but hours don't:
    // timeRange(22, 6) is false even at 02:00 in Kolkata. Bounds are included: 0:00:00 to 2:00:00
    // still holds at exactly 02:00:00.
    const ClockCase cases[] = {
        {"weekdayRange('SUN')", {"true", "true", "false", "false"}},
        {"weekdayRange('MON')", {"false", "false", "true", "true"}},
        {"weekdayRange('SUN', 'GMT')", {"true", "true", "true", "true"}},
        {"weekdayRange('SAT', 'MON')", {"true", "true", "true", "true"}},
        {"weekdayRange('TUE', 'SAT')", {"false", "false", "false", "false"}},
        {"weekdayRange('MON', 'FRI')", {"false", "false", "true", "true"}},
        {"weekdayRange('FRI', 'SUN', 'GMT')", {"true", "true", "true", "true"}},
        {"weekdayRange('sun')", {"false", "false", "false", "false"}},
        {"dateRange(31)", {"true", "true", "false", "false"}},
        {"dateRange(1)", {"false", "false", "true", "true"}},
        {"dateRange(31, 'GMT')", {"true", "true", "true", "true"}},
        {"dateRange('DEC')", {"true", "true", "false", "false"}},
        {"dateRange('JAN')", {"false", "false", "true", "true"}},
        {"dateRange(2023)", {"true", "true", "false", "false"}},
        {"dateRange(2024)", {"false", "false", "true", "true"}},
        {"dateRange(30, 31)", {"true", "true", "false", "false"}},
        {"dateRange('30', '31')", {"true", "true", "false", "false"}},
        {"dateRange('24', '25')", {"false", "false", "false", "false"}},
        {"dateRange('JAN', 'MAR')", {"false", "false", "true", "true"}},
        {"dateRange('DEC', 'JAN')", {"true", "true", "true", "true"}},
        {"dateRange('NOV', 'DEC')", {"true", "true", "false", "false"}},
        {"dateRange(31, 'DEC')", {"true", "true", "false", "false"}},
        // A day and a month: from that day of the current month to the month's end.
        {"dateRange(24, 'DEC')", {"true", "true", "false", "false"}},
        {"dateRange(30, 'DEC')", {"true", "true", "false", "false"}},
        // Day, month, year: from that day in January to the end of that month and year.
        {"dateRange(1, 'JAN', 2024)", {"true", "true", "true", "true"}},
        {"dateRange(15, 'DEC', 15, 'JAN')", {"true", "true", "true", "true"}},
        {"dateRange(1, 'DEC', 2023, 31, 'DEC', 2023)", {"true", "true", "false", "false"}},
        {"dateRange(1, 'DEC', 2023, 31, 'DEC', 2023, 'GMT')", {"true", "true", "true", "true"}},
        {"dateRange('OCT', 2023, 'MAR', 2024)", {"true", "true", "true", "true"}},
        {"dateRange(2023, 2024)", {"true", "true", "true", "true"}},
        {"dateRange()", {"false", "false", "false", "false"}},
        {"dateRange('FOO')", {"false", "false", "false", "false"}},
        {"timeRange(20)", {"true", "false", "false", "false"}},
        {"timeRange(20, 'GMT')", {"true", "true", "true", "true"}},
        {"timeRange(9, 17)", {"false", "true", "false", "true"}},
        {"timeRange('9', '17')", {"false", "true", "false", "true"}},
        {"timeRange(22, 6)", {"false", "false", "false", "false"}},
        {"timeRange(0, 6)", {"false", "false", "true", "false"}},
        {"timeRange(12, 30, 12, 45)", {"false", "true", "false", "false"}},
        {"timeRange(0, 0, 0, 2, 0, 0)", {"false", "false", "true", "false"}},
        {"timeRange(20, 30, 0, 20, 30, 0, 'GMT')", {"true", "true", "true", "true"}},
        {"timeRange(1, 2, 3)", {"false", "false", "false", "false"}},
        // Scripts' own dates see the same zone.
        {"new Date(1704054600000).getHours()", {"20", "12", "2", "10"}},
        {"new Date('Tue Mar 03 2009').getDate()", {"3", "3", "3", "3"}},
    };
    // The index picks both the zone and the column of expected answers.
    for (std::size_t zone = 0; zone < std::size(zones); ++zone) {
        // The failure text names only the expression; the trace adds the zone it failed in.
        SCOPED_TRACE(zones[zone]);
        // The clock lives for one pass of the loop, so each zone is undone before the next is
        // saved and set.
        FixedClock clock(zones[zone]);
        for (const ClockCase& c : cases)
            EXPECT_EQ(Value(c.expression), c.expected[zone]) << c.expression;
    }
}

TEST(PacFunctions, ScriptsGetTheHostInLowerCaseAndAscii)
{
    // The escaped bytes are UTF-8 for u with umlaut, small and capital. The literals are split
    // after them because a hex escape takes in every hex digit that follows: without the break,
    // the "c" of "cher" would become part of the escape. Both spellings must end in the same
    // punycode name, so lowering the case has to work beyond ASCII.
    const std::pair<const char*, const char*> cases[] = {
        {"WWW.Example.COM", "www.example.com"},
        {"LocalHost", "localhost"},
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"B\xC3\x9C"
         "CHER.Example",
         "xn--bcher-kva.example"},
        {"10.1.2.3", "10.1.2.3"},
    };
    for (const auto& [given, expected] : cases) {
        // The script hands its host argument straight back, so the answer shows what the script
        // was given, not what Eval received.
        vntest::Engine engine(&kTableHelpers);
        ASSERT_TRUE(engine.InitText("function FindProxyForURL(url, host) { return host; }"));
        // The url carries the unchanged spelling as well, but only the host is checked here.
        EXPECT_EQ(engine.Eval(std::string("http://") + given + "/", given), expected) << given;
    }
}

}  // namespace
