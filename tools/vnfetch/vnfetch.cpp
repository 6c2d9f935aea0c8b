// Runs one HTTP or HTTPS request through the VnConduva server, with the server's proxy,
// dial-up and credential settings, and writes the response body to a file or standard output.
#include "client/VnConduvaClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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
    "  -b, --background         no dialogs (background session)\n"
    "  -s, --silent             no progress bar\n"
    "  -h, --help               this text\n";

struct Options {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    bool hasData = false;
    std::string user;
    std::string userAgent;
    std::string output;
    bool include = false;
    bool background = false;
    bool silent = false;
};

int Fail(const char* what, HRESULT hr)
{
    std::fprintf(stderr, "vnfetch: %s (0x%08X)\n", what, static_cast<unsigned>(hr));
    return 1;
}

bool ReadBody(const std::string& argument, std::string& body)
{
    if (argument.empty() || argument[0] != '@') {
        body = argument;
        return true;
    }
    const std::string source = argument.substr(1);
    if (source == "-") {
        body.assign(std::istreambuf_iterator<char>(std::cin), {});
        return true;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return false;
    body.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    static const option longOptions[] = {
        {"request", required_argument, nullptr, 'X'}, {"header", required_argument, nullptr, 'H'},
        {"data", required_argument, nullptr, 'd'},    {"user", required_argument, nullptr, 'u'},
        {"user-agent", required_argument, nullptr, 'A'}, {"output", required_argument, nullptr, 'o'},
        {"include", no_argument, nullptr, 'i'},       {"background", no_argument, nullptr, 'b'},
        {"silent", no_argument, nullptr, 's'},        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "X:H:d:u:A:o:ibsh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'X': options.method = optarg; break;
        case 'H': {
            const std::string header = optarg;
            const auto colon = header.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "vnfetch: a header needs 'Name: value': %s\n", optarg);
                return false;
            }
            const auto value = header.find_first_not_of(' ', colon + 1);
            options.headers.emplace_back(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
            break;
        }
        case 'd':
            if (!ReadBody(optarg, options.data)) {
                std::fprintf(stderr, "vnfetch: can't read %s: %s\n", optarg + 1, std::strerror(errno));
                return false;
            }
            options.hasData = true;
            break;
        case 'u': options.user = optarg; break;
        case 'A': options.userAgent = optarg; break;
        case 'o': options.output = optarg; break;
        case 'i': options.include = true; break;
        case 'b': options.background = true; break;
        case 's': options.silent = true; break;
        case 'h': std::fputs(kUsage, stdout); std::exit(0);
        default: std::fputs(kUsage, stderr); return false;
        }
    }
    if (optind + 1 != argc) {
        std::fputs(kUsage, stderr);
        return false;
    }
    options.url = argv[optind];
    if (options.method.empty())
        options.method = options.hasData ? "POST" : "GET";
    return true;
}

// A progress bar on a terminal, redrawn at most ten times a second.
class Progress {
public:
    Progress(bool enabled, long long total) : enabled_(enabled && ::isatty(STDERR_FILENO)), total_(total) {}
    ~Progress()
    {
        if (shown_)
            std::fputc('\n', stderr);
    }
    void Update(long long done)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!enabled_ || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        shown_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? done / seconds / 1048576.0 : 0.0;
        if (total_ > 0) {
            const int width = 40;
            const int filled = static_cast<int>(width * done / total_);
            std::fprintf(stderr, "\r[%-*.*s] %3lld%% %8.1f MiB/s", width, filled,
                         "########################################", 100 * done / total_, rate);
        } else {
            std::fprintf(stderr, "\r%12lld bytes %8.1f MiB/s", done, rate);
        }
        std::fflush(stderr);
    }

private:
    bool enabled_;
    long long total_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ {};
};

HRESULT SendBody(const CVnWebRequestClient& request, const std::string& body)
{
    CVnStreamClient stream;
    if (const HRESULT hr = request.get_DataStream(stream); FAILED(hr))
        return hr;
    constexpr std::size_t kBlock = 1 << 20;
    for (std::size_t offset = 0; offset < body.size(); offset += kBlock) {
        const std::size_t count = std::min(kBlock, body.size() - offset);
        const VnBytes block(body.begin() + static_cast<std::ptrdiff_t>(offset),
                            body.begin() + static_cast<std::ptrdiff_t>(offset + count));
        std::int32_t written = 0;
        if (const HRESULT hr = stream.Write(block, 0, static_cast<std::int32_t>(count), written); FAILED(hr))
            return hr;
    }
    return S_OK;
}

void WriteHead(const CVnWebResultClient& result, std::FILE* out)
{
    std::int32_t code = 0;
    result.get_ResultCode(code);
    std::fprintf(out, "Status: %d\n", code);
    CVnEnumVariantClient headers;
    std::vector<VnVariant> items;
    if (SUCCEEDED(result.get_Headers(headers)))
        while (headers.Next(16, items) >= 0 && !items.empty()) {
            for (const auto& item : items)
                if (const auto* text = std::get_if<std::string>(&item))
                    std::fprintf(out, "%s\n", text->c_str());
            items.clear();
        }
    std::fputc('\n', out);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    CVnConduvaClient access;
    if (const HRESULT hr = CVnConduvaClient::Create(access); FAILED(hr))
        return Fail("the server can't be reached", hr);
    CVnWebSessionClient session;
    if (const HRESULT hr = access.CreateSession(static_cast<std::uint32_t>(::getpid()), 0, options.background ? 0 : 1, session); FAILED(hr))
        return Fail("CreateSession failed", hr);
    CVnWebRequestClient request;
    if (const HRESULT hr = session.CreateWebRequest(options.url, options.method, request); FAILED(hr))
        return Fail("CreateWebRequest failed", hr);
    for (const auto& [name, value] : options.headers)
        request.AddHeader(name, value);
    if (!options.userAgent.empty())
        request.put_UserAgent(options.userAgent);
    if (const auto colon = options.user.find(':'); !options.user.empty()) {
        request.put_UserName(options.user.substr(0, colon));
        request.put_Password(colon == std::string::npos ? "" : options.user.substr(colon + 1));
    }
    if (options.hasData) {
        // A known length lets the server stream the body while it is written.
        request.AddHeader("Content-Length", std::to_string(options.data.size()));
        if (const HRESULT hr = SendBody(request, options.data); FAILED(hr))
            return Fail("sending the request body failed", hr);
    }

    CVnWebResultClient result;
    if (const HRESULT hr = request.Execute(result); FAILED(hr))
        return Fail("the request failed", hr);

    std::FILE* out = options.output.empty() ? stdout : std::fopen(options.output.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "vnfetch: can't write %s: %s\n", options.output.c_str(), std::strerror(errno));
        return 1;
    }
    if (options.include)
        WriteHead(result, out);

    std::string length;
    result.GetHeaderValue("Content-Length", length);
    Progress progress(!options.silent && !options.output.empty(), std::atoll(length.c_str()));
    CVnStreamClient body;
    if (const HRESULT hr = result.get_DataStream(body); FAILED(hr))
        return Fail("the response has no body stream", hr);
    long long received = 0;
    for (VnBytes block;;) {
        const HRESULT hr = body.Read(1 << 20, block);
        if (FAILED(hr))
            return Fail(hr == VnHr(0x80040216) ? "the body ended short of its length" : "reading the body failed", hr);
        if (block.empty())
            break;
        std::fwrite(block.data(), 1, block.size(), out);
        received += static_cast<long long>(block.size());
        progress.Update(received);
    }
    if (out != stdout)
        std::fclose(out);
    std::int32_t code = 0;
    result.get_ResultCode(code);
    return code >= 400 ? 22 : 0;
}
