// The proxy-script engine library, loaded by name as the server loads it.
#include "tests/proxy/VnEngineClient.h"
#include "tests/proxy/VnProxyTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

// "unresolvable..name" below is a name the resolver refuses without asking a name server:
// no lookup of these tests leaves the machine.

using vntest::Engine;

// Wraps an expression into a script that answers "DIRECT" when it is true.
std::string Predicate(const std::string& expression)
{
    // A false expression still yields a regular answer, so it can't be mistaken for an evaluation
    // that failed, which Eval reports as "<failed>". The inner parentheses keep an expression with
    // its own ?: or comma together as one condition.
    return "function FindProxyForURL(url, host) { return (" + expression + ") ? 'DIRECT' : 'PROXY no:1'; }";
}

// The host is given apart from the URL because the engine takes both as separate arguments.
// `expected` is the complete answer text, not just a part of it.
struct PacCase {
    std::string script;
    std::string url;
    std::string host;
    std::string expected;
};

// Runs each script in a fresh engine and compares the whole answer, so definitions and globals of
// one row can't reach the next.
TEST(JsProxyEngine, AnswersTheTableOfScripts)
{
    const PacCase cases[] = {
        {Predicate("isPlainHostName(host)"), "http://intranet/", "intranet", "DIRECT"},
        {Predicate("isPlainHostName(host)"), "http://www.example.com/", "www.example.com", "PROXY no:1"},
        {Predicate("dnsDomainIs(host, '.example.com')"), "http://www.example.com/", "www.example.com", "DIRECT"},
        {Predicate("dnsDomainIs(host, '.example.com')"), "http://example.com/", "example.com", "PROXY no:1"},
        {Predicate("localHostOrDomainIs(host, 'www.example.com')"), "http://www/", "www", "DIRECT"},
        {Predicate("localHostOrDomainIs(host, 'www.example.com')"), "http://www.example.com/", "www.example.com",
         "DIRECT"},
        {Predicate("localHostOrDomainIs(host, 'www.example.com')"), "http://www.other.com/", "www.other.com",
         "PROXY no:1"},
        {"function FindProxyForURL(u, h) { return 'PROXY l' + dnsDomainLevels(h) + ':1'; }", "http://a.b.c/", "a.b.c",
         "PROXY l2:1"},
        {Predicate("shExpMatch(url, '*/secret/*')"), "http://x.org/secret/a", "x.org", "DIRECT"},
        {Predicate("shExpMatch(host, '*.example.c?m')"), "http://a.example.com/", "a.example.com", "DIRECT"},
        {Predicate("shExpMatch(host, '*.example.c?m')"), "http://a.example.org/", "a.example.org", "PROXY no:1"},
        {Predicate("shExpMatch('a.b', 'a?b') && !shExpMatch('axxb', 'a?b')"), "http://h/", "h", "DIRECT"},
        {Predicate("isInNet(host, '10.0.0.0', '255.0.0.0')"), "http://10.1.2.3/", "10.1.2.3", "DIRECT"},
        {Predicate("isInNet(host, '10.0.0.0', '255.0.0.0')"), "http://192.168.1.1/", "192.168.1.1", "PROXY no:1"},
        {Predicate("isInNet(host, '127.0.0.0', '255.0.0.0')"), "http://localhost/", "localhost", "DIRECT"},
        {Predicate("dnsResolve('localhost') === '127.0.0.1' && dnsResolve('10.9.8.7') === '10.9.8.7'"), "http://h/",
         "h", "DIRECT"},
        {Predicate("dnsResolve('unresolvable..name') === null"), "http://h/", "h", "DIRECT"},
        {Predicate("isResolvable('localhost') && !isResolvable('unresolvable..name')"), "http://h/", "h", "DIRECT"},
        {Predicate("/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())"), "http://h/", "h", "DIRECT"},
        {Predicate("weekdayRange('SUN', 'SAT') && weekdayRange('SUN', 'SAT', 'GMT')"), "http://h/", "h", "DIRECT"},
        {Predicate("dateRange(1, 31) && dateRange('JAN', 'DEC') && dateRange(2000, 2999)"), "http://h/", "h", "DIRECT"},
        {Predicate("dateRange(1990, 1991) || dateRange(1, 'JAN', 1990, 31, 'DEC', 1991)"), "http://h/", "h",
         "PROXY no:1"},
        {Predicate("timeRange(0, 23) && timeRange(0, 0, 23, 59) && timeRange(0, 0, 0, 23, 59, 59, 'GMT')"), "http://h/",
         "h", "DIRECT"},
        {Predicate("isInNetEx('10.1.2.3', '10.0.0.0/8') && isInNetEx('2001:db8::1', '2001:db8::/32')"), "http://h/",
         "h", "DIRECT"},
        {Predicate("isInNetEx('2001:db9::1', '2001:db8::/32') || isInNetEx('11.1.2.3', '10.0.0.0/8')"), "http://h/",
         "h", "PROXY no:1"},
        {Predicate("sortIpAddressList('10.0.0.2;10.0.0.1;::1') === '::1;10.0.0.1;10.0.0.2'"), "http://h/", "h",
         "DIRECT"},
        {Predicate("dnsResolveEx('localhost') === '127.0.0.1' && isResolvableEx('localhost')"), "http://h/", "h",
         "DIRECT"},
        {"function FindProxyForURL(u, h) { return 'PROXY old:1'; }\n"
         "function FindProxyForURLEx(u, h) { return 'PROXY ex:1'; }",
         "http://h/", "h", "PROXY ex:1"},
        {"alert('hello'); function FindProxyForURL(u, h) { return 'PROXY ' + h + ':3128; DIRECT'; }",
         "http://www.example.com/", "www.example.com", "PROXY www.example.com:3128; DIRECT"},
        // Browsers take only a string as the answer.
        {"var FindProxyForURL = function (u, h) { return 42; };", "http://h/", "h", "<failed>"},
        {"function FindProxyForURL(u, h) { return { toString: () => 'PROXY obj:1' }; }", "http://h/", "h", "<failed>"},
        {"function FindProxyForURL(u, h) { return FindProxyForURL; }", "http://h/", "h", "<failed>"},
        {"function FindProxyForURL(u, h) { return new String('PROXY boxed:1'); }", "http://h/", "h", "<failed>"},
        // Nothing but the helpers reaches outside the engine.
        {Predicate("typeof require === 'undefined' && typeof process === 'undefined' && "
                   "typeof XMLHttpRequest === 'undefined' && typeof load === 'undefined'"),
         "http://h/", "h", "DIRECT"},
    };
    for (const PacCase& c : cases) {
        Engine engine;
        // Checked apart from InitText, which returns false both for a missing library and for a
        // refused script.
        ASSERT_TRUE(engine.Loaded());
        // A script that can't be loaded ends the table here, while a wrong answer is only recorded
        // and the next row still runs.
        ASSERT_TRUE(engine.InitText(c.script)) << c.script;
        EXPECT_EQ(engine.Eval(c.url, c.host), c.expected) << c.script << " with " << c.url;
    }
}

// Covers what must be refused while loading, before any URL is evaluated: first script texts, then
// paths that are no ordinary readable file.
TEST(JsProxyEngine, RejectsScriptsThatCannotServe)
{
    // Spaces are valid JavaScript, so this script would load if it were shorter; its size alone is
    // the reason to refuse it.
    const std::string large(VN_JSPROXY_MAX_SCRIPT_BYTES + 1, ' ');
    // In the "throws" and "endless loop" rows the function declaration is hoisted and thus exists,
    // so the refusal has to come from running the top level. The loop and memory rows can only
    // finish if the engine cuts them off. Each pushed string has 65535 characters plus a changing
    // number, so no two are alike.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"syntax error", "function FindProxyForURL(u, h) { return 'DIRECT' "},
        {"throws while loading", "throw new Error('no'); function FindProxyForURL(u, h) { return 'DIRECT'; }"},
        {"no entry point", "function findProxy(u, h) { return 'DIRECT'; }"},
        {"endless loop while loading", "for (;;) {} function FindProxyForURL(u, h) { return 'DIRECT'; }"},
        {"eats memory", "var a = []; for (;;) a.push(new Array(65536).join('x') + a.length);"},
        {"larger than allowed", large + "function FindProxyForURL(u, h) { return 'DIRECT'; }"},
    };
    for (const auto& [name, script] : cases) {
        Engine engine;
        EXPECT_FALSE(engine.InitText(script)) << name;
    }
    // A missing file, a device that never reaches its end, and a directory: reading /dev/zero
    // until end of file would not return.
    for (const char* path : {"/nonexistent/proxy.pac", "/dev/zero", "/tmp"}) {
        Engine engine;
        EXPECT_FALSE(engine.InitFile(path)) << path;
    }
    vntest::ScratchFolder folder;
    // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
    // InitFile has to give up by itself, or the test would hang.
    const std::string fifo = folder.Root() + "/proxy.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Engine engine;
    EXPECT_FALSE(engine.InitFile(fifo));
}

TEST(JsProxyEngine, EvaluationFailuresLeaveTheEngineUsable)
{
    // The host name picks the kind of failure: an endless loop, an exception, an answer that is no
    // string, or recursion without end. Any other host gets a normal answer.
    const char* script = R"(
        function FindProxyForURL(url, host) {
            if (host === 'loop') for (;;) {}
            if (host === 'throw') throw new Error('bad host');
            if (host === 'nothing') return undefined;
            if (host === 'deep') return FindProxyForURL(url, host);
            return 'PROXY ok:1';
        })";
    // One engine serves all five calls on purpose. The good host comes last, so its answer shows
    // that the context survived the four failures before it.
    Engine engine;
    ASSERT_TRUE(engine.InitText(script));
    for (const char* host : {"loop", "throw", "nothing", "deep"})
        EXPECT_EQ(engine.Eval("http://x/", host), "<failed>") << host;
    EXPECT_EQ(engine.Eval("http://x/", "fine"), "PROXY ok:1");
}

TEST(JsProxyEngine, ReadsScriptFiles)
{
    vntest::ScratchFolder folder;
    // The answer contains the host's length, so "abc" must give 3. That shows the script from the
    // file was run with the host passed in.
    const std::string path =
        folder.WriteFile("a.pac", "function FindProxyForURL(u, h) { return 'PROXY file:' + h.length; }");
    Engine engine;
    ASSERT_TRUE(engine.InitFile(path));
    EXPECT_EQ(engine.Eval("http://abc/", "abc"), "PROXY file:3");
}

TEST(JsProxyEngine, ContextsRunSideBySideWithTheirOwnScripts)
{
    // Both scripts keep a global counter: a shared state would show in the numbers.
    const auto script = [](const std::string& name) {
        // `n` lives in the script's global scope and goes up with each evaluation, so the number
        // in an answer tells how many calls that context has served.
        return "var n = 0; function FindProxyForURL(u, h) { n++; return 'PROXY " + name + ":' + n; }";
    };
    const auto run = [&](const std::string& name, std::vector<std::string>& answers) {
        Engine engine;
        // A failed load leaves the vector empty, and the size checks on the main thread report it
        // after the joins.
        if (!engine.InitText(script(name)))
            return;
        for (int i = 0; i < 200; ++i)
            answers.push_back(engine.Eval("http://h/", "h"));
    };
    std::vector<std::string> first;
    std::vector<std::string> second;
    // std::thread copies its arguments, so std::ref is needed for the answers to land in the
    // vectors here. Each thread writes only to its own.
    std::thread a(run, "a", std::ref(first));
    std::thread b(run, "b", std::ref(second));
    a.join();
    b.join();
    // These must stop the test, because the loop below indexes 200 entries in both vectors.
    ASSERT_EQ(first.size(), 200u);
    ASSERT_EQ(second.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        // The first answer is "PROXY a:1" and the last "PROXY a:200". A skipped or repeated number
        // would mean the two contexts share a counter or one lost its state between calls.
        EXPECT_EQ(first[i], "PROXY a:" + std::to_string(i + 1));
        EXPECT_EQ(second[i], "PROXY b:" + std::to_string(i + 1));
    }
}

}  // namespace
