// Runs one HTTP or HTTPS request through the VnConduva server, with the server's proxy,
// dial-up and credential settings, and writes the response body to a file or standard output.
// Options, messages and exit codes follow curl's where both do the same thing.
#include "client/VnCallFailure.h"
#include "client/VnConduvaClient.h"
#include "platform/VnFileSystem.h"
#include "platform/VnTransferErrorNumbers.h"
#include "tools/common/VnServerReach.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Goes to standard output for -h and to standard error after a usage mistake. An option added here
// also needs its letter in the getopt_long string, its row in longOptions and its case in
// ParseOptions; nothing ties the four together at compile time.
constexpr const char* kUsage =
    "Usage: vnfetch [options] URL\n"
    "Runs one request through the VnConduva server and writes the response body.\n"
    "  -X, --request METHOD     the HTTP verb (default GET, or POST with a body)\n"
    "  -H, --header 'Name: v'   adds a request header (repeatable)\n"
    "  -d, --data TEXT          request body; @FILE reads a file, @- standard input\n"
    "  -u, --user NAME:PASS     server credentials\n"
    "  -A, --user-agent TEXT    the User-Agent\n"
    "  -o, --output FILE        writes the body to FILE instead of standard output\n"
    "  -i, --include            writes the status line and headers before the body\n"
    "  -f, --fail               fails with exit code 22 on an HTTP status of 400 or more\n"
    "  -m, --max-time SECONDS   gives up after that long (exit code 28)\n"
    "  -s, --silent             no progress bar, no error messages\n"
    "  -S, --show-error         error messages even with -s\n"
    "  -v, --verbose            request and response headers on standard error\n"
    "  -w, --write-out FORMAT   writes FORMAT after the transfer: %{http_code}, %{size_download}, %{url}\n"
    "  -b, --background         no dialogs (background session)\n"
    "  -V, --version            the version\n"
    "  -h, --help               this text\n";

// curl's exit codes for the same failures.
enum ExitCode : int {
    kExitOk = 0,
    // The catch-all: failures for which no closer code is chosen end with this one, among them an
    // unreachable server, an unknown verb and a refused header.
    kExitFailure = 1,
    kExitUsage = 2,
    kExitBadUrl = 3,
    kExitUnknownHost = 6,
    kExitRefused = 7,
    // For a body that broke off after the response had begun. A failure before that comes out of
    // ReportExecuteFailure with a connection, TLS or general code instead.
    kExitPartialBody = 18,
    kExitHttpError = 22,
    kExitWriteError = 23,
    // Concerns only the local file named by -d @FILE, found unreadable while the options are
    // parsed and before the server is contacted.
    kExitReadError = 26,
    kExitTimeout = 28,
    kExitTlsHandshake = 35,
    kExitRecvError = 56,
    kExitCertificate = 60,
};

// Filled once by ParseOptions and read-only afterwards. Fetch keeps a reference to it, so the
// object in main has to outlive the Fetch.
struct Options {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    // Kept apart from data because an empty body is still a body: -d "" makes the request a POST
    // with Content-Length 0, while leaving out -d makes it a GET.
    bool hasData = false;
    std::string user;
    std::string userAgent;
    std::string output;
    std::string writeOut;
    // Seconds, fractions allowed; 0 means no limit, and Deadline then starts no thread.
    double maxTime = 0;
    bool include = false;
    bool background = false;
    bool silent = false;
    bool showError = false;
    bool fail = false;
    bool verbose = false;
};

// Error messages: "vnfetch: (code) text", the server's HRESULT after it when there is one, with
// the server's description of the failure after that when it gave one.
class Reporter {
public:
    // The flags are read here once, so a Reporter has to be made after the options are parsed. -s
    // alone silences it; -s together with -S does not.
    explicit Reporter(const Options& options) : m_quiet(options.silent && !options.showError) {}
    // Hands code back even when nothing is printed, so callers can report and return in one
    // statement and -s never changes the exit status. S_OK stands for "no HRESULT to show", and
    // detail is printed only next to an HRESULT.
    int Fail(int code, const std::string& text, HRESULT hr = S_OK, const std::string& detail = {}) const
    {
        if (m_quiet)
            return code;
        if (hr != S_OK)
            std::fprintf(stderr, "vnfetch: (%d) %s (0x%08X%s%s)\n", code, text.c_str(), static_cast<unsigned>(hr),
                         detail.empty() ? "" : " ", detail.c_str());
        else
            std::fprintf(stderr, "vnfetch: (%d) %s\n", code, text.c_str());
        return code;
    }

private:
    bool m_quiet;
};

// Replaces body rather than adding to it, so of several -d options the last one counts. Returns
// false only when the named file can't be opened; errno is then still what the caller prints.
bool ReadBody(const std::string& argument, std::string& body)
{
    if (argument.empty() || argument[0] != '@') {
        body = argument;
        return true;
    }
    const std::string source = argument.substr(1);
    if (source == "-") {
        // Reads up to end of file, so the whole body is in memory before the request starts;
        // Prepare needs its size for Content-Length.
        body.assign(std::istreambuf_iterator<char>(std::cin), {});
        return true;
    }
    // Binary mode and stream buffer iterators take the bytes as they are, with line ends and NULs
    // kept.
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return false;
    body.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Splits at the first colon, so later colons stay in the value: "X-Time: 10:30" gives the name
// "X-Time" and the value "10:30". Headers are kept in the order given, and a repeated name is sent
// as a further header, not as a replacement.
bool AddHeaderOption(const char* argument, Options& options)
{
    const std::string header = argument;
    const auto colon = header.find(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "vnfetch: a header needs 'Name: value': %s\n", argument);
        return false;
    }
    // Skips spaces after the colon. With nothing but spaces there, or nothing at all, as in
    // "X-Empty:", the search yields npos and the value becomes empty; substr would throw on npos.
    const auto value = header.find_first_not_of(' ', colon + 1);
    options.headers.emplace_back(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
    return true;
}

bool ParseSeconds(const char* argument, double& seconds)
{
    char* end = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    seconds = std::strtod(argument, &end);
    // Four rejections: out of range, no number at all ("abc"), something after the number ("5s",
    // where end stops at the "s"), and a negative number. "2.5" passes.
    if (errno != 0 || end == argument || *end != '\0' || seconds < 0) {
        std::fprintf(stderr, "vnfetch: -m needs a number of seconds: %s\n", argument);
        return false;
    }
    return true;
}

// 0: go on; otherwise the exit code (help and version end with 0 through std::exit).
int ParseOptions(int argc, char** argv, Options& options)
{
    // Each long option returns the letter of its short form, so both share one case below. The row
    // of nulls ends the table for getopt_long.
    static const option longOptions[] = {
        {"request", required_argument, nullptr, 'X'},    {"header", required_argument, nullptr, 'H'},
        {"data", required_argument, nullptr, 'd'},       {"user", required_argument, nullptr, 'u'},
        {"user-agent", required_argument, nullptr, 'A'}, {"output", required_argument, nullptr, 'o'},
        {"include", no_argument, nullptr, 'i'},          {"background", no_argument, nullptr, 'b'},
        {"silent", no_argument, nullptr, 's'},           {"show-error", no_argument, nullptr, 'S'},
        {"fail", no_argument, nullptr, 'f'},             {"max-time", required_argument, nullptr, 'm'},
        {"verbose", no_argument, nullptr, 'v'},          {"write-out", required_argument, nullptr, 'w'},
        {"version", no_argument, nullptr, 'V'},          {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    // A colon after a letter means that the option takes an argument, so optarg is not null in
    // those cases. getopt_long moves arguments that are not options to the end, so the URL may
    // stand before, between or after the options.
    for (int c; (c = getopt_long(argc, argv, "X:H:d:u:A:o:ibsSfm:vw:Vh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'X': options.method = optarg; break;
        case 'H':
            if (!AddHeaderOption(optarg, options))
                return kExitUsage;
            break;
        case 'd':
            if (!ReadBody(optarg, options.data)) {
                // Only the @FILE form can fail, so optarg + 1 skips the "@" and shows the bare
                // file name. The message is printed directly because no Reporter exists while
                // options are still being read.
                std::fprintf(stderr, "vnfetch: (26) can't read %s: %s\n", optarg + 1, std::strerror(errno));
                return kExitReadError;
            }
            options.hasData = true;
            break;
        case 'u': options.user = optarg; break;
        case 'A': options.userAgent = optarg; break;
        case 'o': options.output = optarg; break;
        case 'i': options.include = true; break;
        case 'b': options.background = true; break;
        case 's': options.silent = true; break;
        case 'S': options.showError = true; break;
        case 'f': options.fail = true; break;
        case 'm':
            if (!ParseSeconds(optarg, options.maxTime))
                return kExitUsage;
            break;
        case 'v': options.verbose = true; break;
        case 'w': options.writeOut = optarg; break;
        case 'V': std::printf("vnfetch %s (VnConduva client library)\n", VN_VERSION); std::exit(0);
        case 'h': std::fputs(kUsage, stdout); std::exit(0);
        // getopt_long has already named the unknown option or the missing argument on standard
        // error; the usage text follows it.
        default: std::fputs(kUsage, stderr); return kExitUsage;
        }
    }
    // Exactly one argument must be left over. No URL and two URLs both end here.
    if (optind + 1 != argc) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    options.url = argv[optind];
    // As curl: a URL without a scheme is an http URL.
    if (options.url.find("://") == std::string::npos)
        options.url = "http://" + options.url;
    // Decided after the loop because -X and -d may come in either order. An explicit verb wins: -X
    // PUT -d text stays PUT.
    if (options.method.empty())
        options.method = options.hasData ? "POST" : "GET";
    return kExitOk;
}

// Where the body goes: written with write(2), so that a full disk or a closed pipe is seen at
// once (SIGPIPE is ignored, as curl does).
class Output {
public:
    // An empty path or "-" keeps standard output. An existing file is emptied at once, which is
    // why Receive opens it only after the request has succeeded and -f has let the status through.
    // On false, errno tells why.
    bool Open(const std::string& path)
    {
        if (path.empty() || path == "-")
            return true;
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // Ownership decides who closes: a file opened here is closed by this object, standard
        // output never is.
        m_owned = m_fd >= 0;
        return m_owned;
    }
    // Covers the early returns, where the outcome of closing no longer matters. The successful
    // path calls Close first, to learn of an error.
    ~Output()
    {
        if (m_owned)
            ::close(m_fd);
    }
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False means that not all bytes were written.
    bool Write(const void* data, std::size_t size)
    {
        return VnWriteAll(m_fd, std::string_view(static_cast<const char*>(data), size));
    }
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    bool Close()
    {
        if (!m_owned)
            return true;
        // Cleared before closing, so that the destructor doesn't close the same number a second
        // time; by then it could belong to another descriptor.
        m_owned = false;
        // Some file systems report a failed write only at close, so the result counts as part of
        // writing the body.
        return ::close(m_fd) == 0;
    }
    bool IsTerminal() const { return ::isatty(m_fd) != 0; }
    // Lent to ReadAllTo, which writes the body to it directly; ownership stays here.
    int Descriptor() const { return m_fd; }

private:
    int m_fd = STDOUT_FILENO;
    bool m_owned = false;
};

// A progress bar on standard error when that is a terminal, redrawn at most ten times a second,
// and drawn once more at the end so that a complete transfer shows 100%.
class Progress {
public:
    // total is the expected size in bytes. 0 means unknown, and Update then shows a plain byte
    // count instead of a bar.
    Progress(bool enabled, long long total) : m_enabled(enabled), m_total(total) {}
    ~Progress()
    {
        // Ends the line that was redrawn in place, so that later output starts on a fresh one.
        // Nothing is printed when no bar was ever drawn.
        if (m_shown)
            std::fputc('\n', stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // done is the total so far, not the size of the latest piece. final passes over the time
    // limit, since the last piece often arrives less than 100 ms after the previous drawing.
    void Update(long long done, bool final = false)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!final && now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        m_shown = true;
        const double seconds = std::chrono::duration<double>(now - m_start).count();
        // The average in MiB/s since this object was made, not the current speed; 1048576 is 1024
        // * 1024. The test avoids a division by zero when the clock has not moved yet.
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds / 1048576.0 : 0.0;
        if (m_total > 0) {
            const int width = 40;
            // Both values are cut down to whole numbers, so 100% appears only once done reaches
            // the total. With 5 MiB of 20 MiB, percent is 100 * 5 / 20 = 25 and filled is 40 * 5 /
            // 20 = 10.
            const long long percent = 100 * done / m_total;
            const int filled = static_cast<int>(width * done / m_total);
            // The field is always width characters wide and filled is the precision, that is, how
            // many "#" are taken from the string; the rest is padded with spaces. The string has
            // to be at least width long. "\r" goes back to the start of the line to draw over the
            // old text.
            std::fprintf(stderr, "\r[%-*.*s] %3lld%% %8.1f MiB/s", width, filled,
                         "########################################", percent, rate);
        } else {
            std::fprintf(stderr, "\r%12lld bytes %8.1f MiB/s", done, rate);
        }
        // There is no line end to push the text out, so it is flushed by hand.
        std::fflush(stderr);
    }

private:
    bool m_enabled;
    long long m_total;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    // Zero lies far back on the steady clock, so the first Update draws at once.
    std::chrono::steady_clock::time_point m_last {};
};

// -m: ends the process with 28 when the whole operation takes longer; the server lets go of
// the request's objects when this client leaves the bus.
class Deadline {
public:
    // Starts one thread that sleeps until the limit or until the destructor wakes it. The thread
    // uses reporter and received by reference, so both must live until this object is destroyed;
    // in Fetch they are members and the Deadline is a local of Run.
    Deadline(double seconds, const Reporter& reporter, const std::atomic<long long>& received)
    {
        if (seconds <= 0)
            return;
        m_thread = std::thread([this, seconds, &reporter, &received] {
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
            std::unique_lock lock(m_mutex);
            // The predicate is checked before waiting and after every wake-up, so a transfer that
            // finishes before the thread gets here is noticed and a spurious wake-up doesn't count
            // as the end. For -m 2.5 the limit is 2500 ms. True means finished in time.
            if (m_done.wait_for(lock, limit, [this] { return m_finished; }))
                return;
            reporter.Fail(kExitTimeout, "Operation timed out after " + std::to_string(limit.count()) +
                                            " milliseconds with " + std::to_string(received.load()) + " bytes received");
            // Leaves without destructors or exit handlers, because the main thread may be blocked
            // in a call to the server and can't be unwound from here. The body bytes are written
            // with write(2), so none wait in a stdio buffer.
            std::_Exit(kExitTimeout);
        });
    }
    ~Deadline()
    {
        // No thread was started when there is no limit.
        if (!m_thread.joinable())
            return;
        {
            // Setting the flag under the mutex keeps it from falling between the thread's check
            // and its wait. The notification would otherwise be lost, and join would last until
            // the limit ran out and the process ended with 28.
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_one();
        m_thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Used for messages and the -v output only; the request itself is made from the URL text in
// Options.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;          // the scheme's default when the URL names none
    std::string explicitPort;  // empty when the URL names none
    std::string target = "/";  // path and query, as the request line has them
};

// The URL's parts for messages and -v, through GLib's parser (the server checks the URL itself);
// empty parts when it can't be parsed. vnfetch needs no HTTP library of its own, so it starts
// without loading one.
UrlParts SplitUrl(const std::string& url)
{
    UrlParts parts;
    // The encoded flag keeps percent escapes as the user wrote them, so the target is shown in
    // that form. The automatic pointer frees the parsed URL on every return.
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (uri == nullptr)
        return parts;
    // GLib gives a null pointer for a missing part, and a std::string can't be made from one.
    const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    g_autofree gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    parts.scheme = scheme;
    parts.host = text(g_uri_get_host(uri));
    if (parts.host.find(':') != std::string::npos)
        parts.host = "[" + parts.host + "]";  // an IPv6 address, written as in the URL
    const int port = g_uri_get_port(uri);
    if (port > 0)
        parts.explicitPort = std::to_string(port);
    parts.port = port > 0 ? parts.explicitPort : parts.scheme == "https" ? "443" : "80";
    const std::string path = text(g_uri_get_path(uri));
    parts.target = path.empty() ? "/" : path;
    // An empty query is not null, so "/a?" keeps its question mark. A fragment is left out, as it
    // is not part of a request line.
    if (const char* query = g_uri_get_query(uri))
        parts.target += std::string("?") + query;
    return parts;
}

// The transfer error number the server named for the failed call that returned hr, 0 for none.
std::uint32_t TransferErrorOf(HRESULT hr)
{
    // The record describes a past call, so it is used only when its HRESULT is the one being
    // reported. Ask before making further calls to the server, which could replace it.
    const VnCallFailure failure = VnLastCallFailure();
    return failure.hr == hr ? failure.transferError : 0;
}

// "transfer error <number>: <words>" as the server gave them, for the message's end.
std::string TransferErrorDetail()
{
    const VnCallFailure failure = VnLastCallFailure();
    return failure.transferError == 0 ? ""
                                      : "transfer error " + std::to_string(failure.transferError) + ": " + failure.text;
}

// The server names the transfer error behind a failed call; curl's exit code and text for it.
struct TransferFailure {
    int code;
    std::string text;
};

// Several errors share a code where curl makes no finer difference; the server's own number and
// words still reach the user through TransferErrorDetail. An error without a case here gets the
// general code 1.
TransferFailure DescribeTransferError(std::uint32_t error, const UrlParts& parts)
{
    switch (error) {
    case VnTransferError::kNameNotResolved:
        return {kExitUnknownHost, "Could not resolve host: " + parts.host};
    case VnTransferError::kCannotConnect:
        return {kExitRefused, "Failed to connect to " + parts.host + " port " + parts.port};
    case VnTransferError::kConnectionAborted:
    case VnTransferError::kConnectionReset:
        return {kExitRecvError, "Failure when receiving data from the peer"};
    case VnTransferError::kTimeout:
        return {kExitTimeout, "Operation timed out"};
    case VnTransferError::kCancelled: return {kExitFailure, "Cancelled by the user"};
    case VnTransferError::kSecurityChannelError:
        return {kExitTlsHandshake, "SSL connect error"};
    case VnTransferError::kCertDateInvalid:
    case VnTransferError::kCertNameInvalid:
    case VnTransferError::kInvalidCertAuthority:
    case VnTransferError::kRevocationCheckFailed:
    case VnTransferError::kInvalidCertificate:
        return {kExitCertificate, "SSL certificate problem"};
    default:
        return {kExitFailure, "The request failed"};
    }
}

// Goes from the most exact cause to the least: HRESULTs with a clear meaning of their own, then
// the transfer error recorded for this call, then the plain connection failure, then the general
// message. Returns the exit code for the caller to pass on.
int ReportExecuteFailure(const Reporter& reporter, const std::string& url, HRESULT hr)
{
    const UrlParts parts = SplitUrl(url);
    if (hr == VnHr(0x80040205))
        return reporter.Fail(kExitBadUrl, "URL rejected: not an http or https URL: " + url, hr);
    if (hr == VnHr(0x80040202))
        return reporter.Fail(kExitRefused, "No network connection available", hr);
    if (const std::uint32_t error = TransferErrorOf(hr); error != 0) {
        const TransferFailure described = DescribeTransferError(error, parts);
        return reporter.Fail(described.code, described.text, hr, TransferErrorDetail());
    }
    // Must come after the transfer error check: with this HRESULT a recorded error may say more,
    // such as an unresolved host with code 6, where this line can only say that connecting failed
    // with code 7.
    if (hr == VnHr(0x80040203))
        return reporter.Fail(kExitRefused, "Failed to connect to " + parts.host + " port " + parts.port, hr);
    return reporter.Fail(kExitFailure, "The request failed", hr);
}

// Fetches in batches of up to 16, which saves a call for each header. Items that are not strings
// are skipped, and a failure part of the way through gives the texts collected so far.
std::vector<std::string> HeaderTexts(const CVnEnumVariantClient& headers)
{
    std::vector<std::string> texts;
    std::vector<VnVariant> items;
    while (headers.Next(16, items) >= 0 && !items.empty()) {
        for (const auto& item : items)
            if (const auto* text = std::get_if<std::string>(&item))
                texts.push_back(*text);
        // Emptied for each round, so that a batch without items ends the loop.
        items.clear();
    }
    return texts;
}

// Called after Prepare and before Execute, so the headers set from the options are already in the
// request and can be listed. The request line and Host are put together from the URL here, not
// read back from the server.
void ShowRequest(const Options& options, const CVnWebRequestClient& request)
{
    const UrlParts parts = SplitUrl(options.url);
    std::fprintf(stderr, "* Request through VnConduva to %s port %s\n", parts.host.c_str(), parts.port.c_str());
    // Host carries a port only when the URL names one: "example.org:8080" but plain "example.org"
    // for the default port.
    const std::string host = parts.explicitPort.empty() ? parts.host : parts.host + ":" + parts.explicitPort;
    std::fprintf(stderr, "> %s %s HTTP/1.1\n> Host: %s\n", options.method.c_str(), parts.target.c_str(), host.c_str());
    CVnEnumVariantClient headers;
    if (SUCCEEDED(request.get_Headers(headers)))
        for (const std::string& line : HeaderTexts(headers))
            std::fprintf(stderr, "> %s\n", line.c_str());
    std::fputs(">\n", stderr);
}

// The reason phrase HTTP gives the status code (RFC 9110); the result object carries the code
// only, so a server's own wording of the phrase is not known here.
const char* ReasonPhrase(std::int32_t code)
{
    static const std::pair<std::int32_t, const char*> phrases[] = {{100, "Continue"},
                                                                   {101, "Switching Protocols"},
                                                                   {200, "OK"},
                                                                   {201, "Created"},
                                                                   {202, "Accepted"},
                                                                   {203, "Non-Authoritative Information"},
                                                                   {204, "No Content"},
                                                                   {205, "Reset Content"},
                                                                   {206, "Partial Content"},
                                                                   {300, "Multiple Choices"},
                                                                   {301, "Moved Permanently"},
                                                                   {302, "Found"},
                                                                   {303, "See Other"},
                                                                   {304, "Not Modified"},
                                                                   {305, "Use Proxy"},
                                                                   {307, "Temporary Redirect"},
                                                                   {308, "Permanent Redirect"},
                                                                   {400, "Bad Request"},
                                                                   {401, "Unauthorized"},
                                                                   {402, "Payment Required"},
                                                                   {403, "Forbidden"},
                                                                   {404, "Not Found"},
                                                                   {405, "Method Not Allowed"},
                                                                   {406, "Not Acceptable"},
                                                                   {407, "Proxy Authentication Required"},
                                                                   {408, "Request Timeout"},
                                                                   {409, "Conflict"},
                                                                   {410, "Gone"},
                                                                   {411, "Length Required"},
                                                                   {412, "Precondition Failed"},
                                                                   {413, "Content Too Large"},
                                                                   {414, "URI Too Long"},
                                                                   {415, "Unsupported Media Type"},
                                                                   {416, "Range Not Satisfiable"},
                                                                   {417, "Expectation Failed"},
                                                                   {421, "Misdirected Request"},
                                                                   {422, "Unprocessable Content"},
                                                                   {426, "Upgrade Required"},
                                                                   {428, "Precondition Required"},
                                                                   {429, "Too Many Requests"},
                                                                   {431, "Request Header Fields Too Large"},
                                                                   {500, "Internal Server Error"},
                                                                   {501, "Not Implemented"},
                                                                   {502, "Bad Gateway"},
                                                                   {503, "Service Unavailable"},
                                                                   {504, "Gateway Timeout"},
                                                                   {505, "HTTP Version Not Supported"}};
    // A plain search is enough for a table used once or twice in a run. A code outside it gives
    // null, and ResponseHead then leaves out the phrase and the space before it.
    for (const auto& [known, phrase] : phrases)
        if (known == code)
            return phrase;
    return nullptr;
}

// The status line and headers as the response had them (the server keeps HTTP/1.1).
std::string ResponseHead(const CVnWebResultClient& result, std::int32_t code, const char* prefix)
{
    const char* phrase = ReasonPhrase(code);
    std::string head =
        std::string(prefix) + "HTTP/1.1 " + std::to_string(code) + (phrase ? std::string(" ") + phrase : "") + "\r\n";
    CVnEnumVariantClient headers;
    if (SUCCEEDED(result.get_Headers(headers)))
        for (const std::string& line : HeaderTexts(headers))
            head += prefix + line + "\r\n";
    return head + prefix + "\r\n";
}

// The body goes through a pipe that a thread of ours fills: the server reads it itself where it
// takes descriptors, or the library sends what it reads by Write calls.
HRESULT SendBody(const CVnWebRequestClient& request, const std::string& body)
{
    CVnStreamClient stream;
    if (const HRESULT hr = request.get_DataStream(stream); FAILED(hr))
        return hr;
    int ends[2] = {-1, -1};
    // The close-on-exec flag keeps the ends out of child processes. A copy of the write end held
    // open elsewhere would keep the reader from seeing the end of the body.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return E_OUTOFMEMORY;
    CVnFileDescriptor readEnd(ends[0]);
    // The thread owns the write end and closes it when done, which is the reader's end of file.
    // body is taken by reference, which holds because the thread is joined before this function
    // returns.
    std::thread writer([writeEnd = ends[1], &body] {
        VnWriteAll(writeEnd, body);  // stops early when the reading side has gone (EPIPE)
        ::close(writeEnd);
    });
    std::int64_t written = 0;
    const HRESULT hr = stream.WriteAllFrom(readEnd.Get(), written);
    // Has to come before join. If WriteAllFrom fails early while the pipe is full, the thread
    // would stay blocked in its write and join would never return. With SIGPIPE ignored in main,
    // closing this end makes that write fail with EPIPE instead.
    readEnd.Reset();  // a writer still waiting for room learns that nobody reads any more
    writer.join();
    return hr;
}

// "%{http_code} %{size_download}\n" with status 200 and 1234 bytes becomes "200 1234" and a line
// end. The two characters backslash and n count as a variable too, because the shell passes them
// on unchanged in quotes. Unknown variables stay as written.
std::string WriteOutText(const std::string& format, std::int32_t code, long long size, const std::string& url,
                         const std::string& effectiveUrl)
{
    std::string text = format;
    char status[16];
    std::snprintf(status, sizeof status, "%03d", code);  // "000": no status was received
    const std::pair<std::string, std::string> variables[] = {
        {"%{http_code}", status}, {"%{response_code}", status},       {"%{size_download}", std::to_string(size)},
        {"%{url}", url},          {"%{url_effective}", effectiveUrl}, {"\\n", "\n"}};
    for (const auto& [name, value] : variables)
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// Carries one request from session to body. Run is the entry: Transfer calls Execute for the
// request, then Receive for the response, and the first step that fails reports it and gives the
// exit code.
class Fetch {
public:
    explicit Fetch(const Options& options) : m_options(options), m_reporter(options) {}

    int Run()
    {
        // Made first, so the limit also covers reaching the server and sending the body, and
        // destroyed last, after the -w text is written.
        Deadline deadline(m_options.maxTime, m_reporter, m_received);
        std::int32_t status = 0;
        const int code = Transfer(status);
        // As curl: -w is written whatever the outcome, "000" standing for a status never received.
        if (!m_options.writeOut.empty())
            std::fputs(WriteOutText(m_options.writeOut, status, m_received.load(), m_options.url,
                                    m_effectiveUrl.empty() ? m_options.url : m_effectiveUrl)
                           .c_str(),
                       stdout);
        return code;
    }

private:
    // status stays 0 when Execute fails, which -w shows as "000".
    int Transfer(std::int32_t& status)
    {
        CVnWebResultClient result;
        if (const int code = Execute(result); code != kExitOk)
            return code;
        // Only these options show the status: one call less before the body otherwise.
        if (m_options.verbose || m_options.fail || m_options.include || !m_options.writeOut.empty())
            result.get_ResultCode(status);
        // Where redirects led; a server without the member leaves the URL given.
        if (m_options.writeOut.find("%{url_effective}") != std::string::npos)
            result.get_EffectiveUrl(m_effectiveUrl);
        if (m_options.verbose)
            std::fputs(ResponseHead(result, status, "< ").c_str(), stderr);
        // Returns before Receive, so with -f an error page is not written and an existing output
        // file is left untouched. The header output of -v has already been printed by then.
        if (m_options.fail && status >= 400)
            return m_reporter.Fail(kExitHttpError, "The requested URL returned error: " + std::to_string(status));
        return Receive(result, status);
    }

    // The access, session and request objects are local and are released on return; only result
    // lives on for reading the status, headers and body.
    int Execute(CVnWebResultClient& result)
    {
        CVnConduvaClient access;
        if (const HRESULT hr = CVnConduvaClient::Create(access); FAILED(hr))
            return m_reporter.Fail(kExitFailure, "The server can't be reached: " + VnTool::DescribeUnreachableServer(), hr);
        CVnWebSessionClient session;
        // 1 lets the server show dialogs, such as for dialling or credentials; 0 is the background
        // session of -b.
        const std::int32_t flags = m_options.background ? 0 : 1;
        if (const HRESULT hr = access.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, flags, session); FAILED(hr))
            return m_reporter.Fail(kExitFailure, "The server could not open a session", hr);
        CVnWebRequestClient request;
        // A failure here is either the verb, which has its own HRESULT, or is treated like a
        // failed execution, where a rejected URL gets exit code 3.
        if (const HRESULT hr = session.CreateWebRequest(m_options.url, m_options.method, request); FAILED(hr))
            return hr == VnHr(0x80040206) ? m_reporter.Fail(kExitFailure, "Unknown HTTP verb: " + m_options.method, hr)
                                          : ReportExecuteFailure(m_reporter, m_options.url, hr);
        // The server takes a request for a verb it does not send and fails it only when executed:
        // asking again names the verb.
        if (const HRESULT hr = request.put_method(m_options.method); hr == VnHr(0x80040206))
            return m_reporter.Fail(kExitFailure, "Unknown HTTP verb: " + m_options.method, hr);
        // Headers, credentials and body have to be in place before Execute sends the request.
        if (const int code = Prepare(request); code != kExitOk)
            return code;
        if (m_options.verbose)
            ShowRequest(m_options, request);
        if (const HRESULT hr = request.Execute(result); FAILED(hr))
            return ReportExecuteFailure(m_reporter, m_options.url, hr);
        return kExitOk;
    }

    // Puts the options into the request in a fixed order, the body last, since the server may
    // start to stream it as soon as it is written.
    int Prepare(const CVnWebRequestClient& request)
    {
        for (const auto& [name, value] : m_options.headers)
            if (const HRESULT hr = request.AddHeader(name, value); FAILED(hr))
                return m_reporter.Fail(kExitFailure,
                                       "Header refused: \"" + name + "\" (a name or value with CR, LF or NUL)", hr);
        if (!m_options.userAgent.empty())
            request.put_UserAgent(m_options.userAgent);
        // The first colon divides name and password, so a password may contain colons: "ann:a:b"
        // gives "ann" and "a:b". Without a colon, substr(0, npos) is the whole text and the
        // password is empty.
        if (const auto colon = m_options.user.find(':'); !m_options.user.empty()) {
            request.put_UserName(m_options.user.substr(0, colon));
            request.put_Password(colon == std::string::npos ? "" : m_options.user.substr(colon + 1));
        }
        if (!m_options.hasData)
            return kExitOk;
        // A known length lets the server stream the body while it is written.
        request.AddHeader("Content-Length", std::to_string(m_options.data.size()));
        if (const HRESULT hr = SendBody(request, m_options.data); FAILED(hr))
            return m_reporter.Fail(kExitFailure, "Sending the request body failed", hr);
        return kExitOk;
    }

    int Receive(const CVnWebResultClient& result, std::int32_t status)
    {
        // Declared before the Progress and the body stream, so it is destroyed after them and its
        // descriptor stays open as long as the stream could use it.
        Output out;
        if (!out.Open(m_options.output))
            return m_reporter.Fail(kExitWriteError, "Failure writing output to destination: can't open " +
                                                         m_options.output + ": " + std::strerror(errno));
        // Written before the first body byte through the same descriptor, so head and body stay in
        // order without any buffer between them.
        if (m_options.include && !out.Write(ResponseHead(result, status, "")))
            return WriteFailed();
        // As curl: no bar with -s or -v, nor when the body itself goes to the terminal.
        const bool bar = !m_options.silent && !m_options.verbose && ::isatty(STDERR_FILENO) && !out.IsTerminal();
        std::string length;
        if (bar)  // only the bar needs the length: one call less otherwise
            result.GetHeaderValue("Content-Length", length);
        // Without a bar or without the header the text is empty and atoll gives 0, the unknown
        // size, for which Progress counts bytes.
        Progress progress(bar, std::atoll(length.c_str()));
        CVnStreamClient body;
        if (const HRESULT hr = result.get_DataStream(body); FAILED(hr))
            return m_reporter.Fail(kExitFailure, "The response has no body stream", hr);
        std::int64_t received = 0;
        // The callback gets the running total. It is stored for the timeout message and for
        // %{size_download}, so both are right even when the transfer breaks off.
        const HRESULT hr = body.ReadAllTo(out.Descriptor(), received, [&](std::int64_t bytes) {
            m_received = bytes;
            progress.Update(bytes);
        });
        // Separates trouble on this side, a full disk or a closed pipe, from trouble with the
        // response; errno still has to be that of the failed write.
        if (hr == VN_E_OUTPUT_WRITE)
            return WriteFailed();
        // The same HRESULT covers every broken transfer. A timeout is picked out first to get 28;
        // the next test takes the others as a partial body with 18.
        if (hr == VnHr(0x80040216) && TransferErrorOf(hr) == VnTransferError::kTimeout)
            return m_reporter.Fail(kExitTimeout, "Operation timed out", hr, TransferErrorDetail());
        if (hr == VnHr(0x80040216))
            return m_reporter.Fail(kExitPartialBody, "Transferred a partial file", hr, TransferErrorDetail());
        if (FAILED(hr))
            return m_reporter.Fail(kExitFailure, "Reading the response body failed", hr);
        progress.Update(m_received.load(), true);
        // Only a file that also closes without an error counts as written.
        return out.Close() ? kExitOk : WriteFailed();
    }

    // Reads errno, so it has to be called directly after the failed write or close, before another
    // call can change it.
    int WriteFailed() const
    {
        return m_reporter.Fail(kExitWriteError, std::string("Failure writing output to destination: ") + std::strerror(errno));
    }

    const Options& m_options;
    Reporter m_reporter;
    // Atomic because the main thread stores it while the Deadline thread may read it for the
    // timeout message.
    std::atomic<long long> m_received = 0;
    std::string m_effectiveUrl;
};

}  // namespace

int main(int argc, char** argv)
{
    // Set before any output, so that writing to a closed pipe comes back as an error and ends with
    // code 23 instead of the signal killing the process. SendBody's thread relies on it too.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (const int code = ParseOptions(argc, argv, options); code != kExitOk)
        return code;
    return Fetch(options).Run();
}
