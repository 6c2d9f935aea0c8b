#include "server/localproxy/VnProxySocket.h"

#include "platform/VnLog.h"
#include "platform/VnText.h"
#include "platform/VnTransferErrorNumbers.h"
#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnQueueReadStream.h"
#include "server/http/VnQueueWriteStream.h"
#include "server/http/VnWebResult.h"
#include "server/localproxy/VnConduvaTunnelManager.h"
#include "server/localproxy/VnProxyWebRequestFactory.h"
#include "server/localproxy/WinInetConnect.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsTokenChar(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// False once the bytes can no longer begin a request line: its method is a token ended by a blank.
bool CanBeginRequest(std::string_view text)
{
    for (const char c : text) {
        if (c == ' ')
            return true;
        if (!IsTokenChar(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The fields that concern one connection only (RFC 9110 section 7.6.1); the proxy's own
// credentials never go further than the proxy they were meant for.
constexpr const char* kHopByHopFields[] = {"Connection", "Keep-Alive", "Proxy-Connection",    "TE",
                                           "Trailer",    "Upgrade",    "Proxy-Authorization", "Proxy-Authenticate"};

bool IsHopByHop(std::string_view name)
{
    return std::any_of(std::begin(kHopByHopFields), std::end(kHopByHopFields), [&](const char* field) {
        return name.size() == std::strlen(field) && ::strncasecmp(name.data(), field, name.size()) == 0;
    });
}

// The field lines of a head (the first line, the request or status line, left out), without
// their line ends.
std::vector<std::string_view> FieldLines(std::string_view head)
{
    std::vector<std::string_view> lines;
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos && ++start < head.size()) {
        const std::size_t end = head.find('\n', start);
        std::string_view line =
            head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            lines.push_back(line);
        start = end;
    }
    return lines;
}

// RFC 9112 section 5: a field name is a token directly followed by its colon (no blank between),
// a line may not continue the one before it (obs-fold), and a value holds no control characters
// but the tab. Heads that parsers would read in different ways are refused, not passed on.
bool FieldsAreStrict(std::string_view head)
{
    for (const std::string_view line : FieldLines(head)) {
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        for (const char c : line.substr(0, colon))
            if (!IsTokenChar(static_cast<unsigned char>(c)))
                return false;
        for (const char c : line.substr(colon + 1)) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
                return false;
        }
    }
    return true;
}

// The names listed by every Connection field of the head, in lower case.
std::vector<std::string> ConnectionOptions(std::string_view head)
{
    std::vector<std::string> names;
    for (const std::string_view line : FieldLines(head)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !IsHopByHop(line.substr(0, colon)) ||
            ::strncasecmp(line.data(), "Connection", colon) != 0 || colon != std::strlen("Connection"))
            continue;
        std::string value(line.substr(colon + 1));
        std::size_t start = 0;
        while (start <= value.size()) {
            const std::size_t comma = std::min(value.find(',', start), value.size());
            std::string name = VnTrim(value.substr(start, comma - start), VN_BLANKS_AND_LINE_ENDS);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!name.empty())
                names.push_back(std::move(name));
            start = comma + 1;
        }
    }
    return names;
}

bool IsPort(std::string_view digits)
{
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return false;
    const long number = std::atol(std::string(digits).c_str());
    return number > 0 && number <= 65535;
}

// host, host:port, [IPv6]:port; nothing that would change the URL's path, query or user.
bool IsPlainAuthority(std::string_view authority, bool portRequired = false)
{
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close < 3)
            return false;
        for (const char c : authority.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return false;
        host = {};
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            port = authority.substr(close + 2);
            hasPort = true;
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
        if (host.empty())
            return false;
    } else if (host.empty()) {
        return false;
    }
    for (const char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-._~!$&'()*+,;=%", c) == nullptr)
            return false;
    if (hasPort)
        return IsPort(port);
    return !portRequired;
}

// The host of an authority as a resolver takes it (the brackets of an IPv6 literal removed) and its port.
std::pair<std::string, int> SplitAuthority(const std::string& authority)
{
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return {authority.substr(1, close - 1), std::atoi(authority.c_str() + close + 2)};
    }
    const auto colon = authority.rfind(':');
    return {authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1)};
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

int PeerPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    return 0;
}

// A CR that doesn't end a line, or a NUL, makes a head that parsers read in different ways.
bool HasStrayControl(std::string_view head)
{
    for (std::size_t i = 0; i < head.size(); ++i)
        if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')))
            return true;
    return false;
}

bool HasToken(std::string value, const char* token)
{
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value.find(token) != std::string::npos;
}

std::optional<std::uint64_t> ParseLength(const std::string& text)
{
    const std::string digits = VnTrim(text, VN_BLANKS_AND_LINE_ENDS);
    if (digits.empty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    return std::strtoull(digits.c_str(), nullptr, 10);
}

// Clients of this proxy speak HTTP/1.1; a status line of a newer protocol version is given the
// version they understand.
std::string ForHttp11Client(const std::string& statusLine)
{
    if (statusLine.rfind("HTTP/2", 0) == 0 || statusLine.rfind("HTTP/3", 0) == 0) {
        const auto blank = statusLine.find(' ');
        return "HTTP/1.1" + (blank == std::string::npos ? std::string(" 200 OK") : statusLine.substr(blank));
    }
    return statusLine;
}

bool StatusHasNoBody(const std::string& statusLine)
{
    const auto blank = statusLine.find(' ');
    const int code = blank == std::string::npos ? 0 : std::atoi(statusLine.c_str() + blank + 1);
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Host and port of an absolute http(s) URL; none when it has no authority.
std::optional<std::pair<std::string, std::uint16_t>> HostAndPort(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    std::string authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    const bool secure = url.compare(0, 5, "https") == 0;
    const long number = port.empty() ? (secure ? 443 : 80) : std::atol(port.c_str());
    if (number <= 0 || number > 65535)
        return std::nullopt;
    return std::pair {host, static_cast<std::uint16_t>(number)};
}

// The answer's head for the client: the status line in the version it speaks, then every field
// the origin sent, repeated ones each in its place, but those of the origin's connection.
std::string HeadForClient(const std::string& statusLine, std::string_view rawBlock)
{
    std::string head = ForHttp11Client(statusLine) + "\r\n";
    const std::vector<std::string> connectionOptions = ConnectionOptions(rawBlock);
    for (const std::string_view line : FieldLines(rawBlock)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        if (IsHopByHop(name))
            continue;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::find(connectionOptions.begin(), connectionOptions.end(), name) != connectionOptions.end())
            continue;
        head.append(line).append("\r\n");
    }
    return head + "\r\n";
}

}  // namespace

std::optional<VnHeaderEnd> VnFindHeaderEnd(std::string_view text, std::size_t from)
{
    for (auto lineEnd = text.find('\n', from); lineEnd != std::string_view::npos; lineEnd = text.find('\n', lineEnd + 1)) {
        const std::string_view next = text.substr(lineEnd + 1);
        if (next.empty() || next == "\r")
            return std::nullopt;
        if (next[0] == '\n')
            return VnHeaderEnd {lineEnd + 1, lineEnd + 2};
        if (next[0] == '\r' && next[1] == '\n')
            return VnHeaderEnd {lineEnd + 1, lineEnd + 3};
    }
    return std::nullopt;
}

const std::string& VnLocalProxyViaToken()
{
    static const std::string token = [] {
        std::random_device random;
        char text[32];
        std::snprintf(text, sizeof text, "vnconduva-%08x%08x", random(), random());
        return std::string(text);
    }();
    return token;
}

CVnProxySocket::CVnProxySocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window, const void* owner,
                               int cancelFd)
    : m_client(std::move(client)),
      m_clientPort(PeerPort(m_client.GetHandle())),
      m_configuration(configuration),
      m_window(window),
      m_owner(owner),
      m_cancelFd(cancelFd)
{
    PrepareNextExchange();
}

CVnProxySocket::~CVnProxySocket() { Close(); }

int CVnProxySocket::IdleTimeoutMs()
{
    static const int timeout = [] {
        const char* text = std::getenv("VN_LOCALPROXY_IDLE_MS");
        const int value = text ? std::atoi(text) : 0;
        return value > 0 ? value : kIdleTimeoutMs;
    }();
    return timeout;
}

int CVnProxySocket::SendTimeoutMs()
{
    const char* text = std::getenv("VN_LOCALPROXY_SEND_TIMEOUT_MS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : kSendTimeoutMs;
}

void CVnProxySocket::SetPeerWait(int sendTimeoutMs, CSocket::WaitListener* listener)
{
    m_sendTimeoutMs = sendTimeoutMs;
    m_peerWaitListener = listener;
}

void CVnProxySocket::Stop()
{
    m_stopping = true;
    std::lock_guard guard(m_stopLock);
    // Wakes a thread sending to the client or waiting for the response body; a tunnel's
    // connection is ended by the tunnels.
    if (m_client.GetHandle() >= 0 && !m_handedOver)
        ::shutdown(m_client.GetHandle(), SHUT_RDWR);
    if (m_currentBody)
        m_currentBody->Done(true);
    if (m_currentRequest)
        m_currentRequest->CancelTransfer();  // a body the origin is slow to send
}

bool CVnProxySocket::OnReadable()
{
    if (m_stopping)
        return false;
    if (ReadAvailable() == Arrival::Closed) {
        LogMessage(VN_LOG_INFO, "ProxyManager", "Socket Was Removed");
        return false;
    }
    // A served request may have had the next one behind it already.
    while (!m_stopping) {
        const Step step = Advance();
        if (step == Step::Close)
            return false;
        if (step == Step::NeedMore)
            return true;
    }
    return false;
}

// What is readable now, up to a bound per wake-up (the rest stays readable for the next).
CVnProxySocket::Arrival CVnProxySocket::ReadAvailable()
{
    constexpr std::size_t kMostPerWakeUp = 256 * 1024;
    char block[16 * 1024];
    std::size_t taken = 0;
    while (taken < kMostPerWakeUp) {
        const ssize_t got = ::recv(m_client.GetHandle(), block, sizeof block, MSG_DONTWAIT);
        if (got > 0) {
            m_input.append(block, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            // Less than asked for: the socket had no more just now, and what comes later (or the
            // client's end) makes the connection ready again. No call to hear that it is empty.
            if (static_cast<std::size_t>(got) < sizeof block)
                break;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The end of the client's bytes (or a failure): what came before it is served first.
        return taken > 0 ? Arrival::Bytes : Arrival::Closed;
    }
    return taken > 0 ? Arrival::Bytes : Arrival::Nothing;
}

CVnProxySocket::Step CVnProxySocket::Advance()
{
    if (m_readingHead) {
        const Step head = ReadHead();
        if (head != Step::Served)
            return head;
    }
    if (const Step body = PassBody(); body != Step::Served)
        return body;
    LogMessage(VN_LOG_INFO, "ProxySocket", "Before ExecuteRequest....");
    const HRESULT hr = Execute();
    LogMessage(VN_LOG_INFO, "ProxySocket", "After  ExecuteRequest....");
    if (hr != S_OK || m_closeAfterExchange)
        return Step::Close;
    PrepareNextExchange();
    return Step::Served;
}

// Served here means: the head is complete and taken.
CVnProxySocket::Step CVnProxySocket::ReadHead()
{
    // Empty lines before a request line are skipped (some clients send one after a body).
    const auto start = m_input.find_first_not_of("\r\n");
    m_input.erase(0, start == std::string::npos ? m_input.size() : start);
    m_scanFrom = std::min(m_scanFrom, m_input.size());
    if (m_input.empty())
        return Step::NeedMore;
    if (!CanBeginRequest(std::string_view(m_input).substr(0, std::min(m_input.size(), kMaxHeadBytes)))) {
        Refuse(400, "Bad Request", "The proxy could not read this request.");
        return Step::Close;
    }
    const auto end = VnFindHeaderEnd(m_input, m_scanFrom);
    if (!end && m_input.size() <= kMaxHeadBytes) {
        m_scanFrom = m_input.size() < 2 ? 0 : m_input.size() - 2;
        return Step::NeedMore;
    }
    if (!end || end->bodyStart > kMaxHeadBytes) {
        Refuse(431, "Request Header Fields Too Large", "The request head is larger than 64 KiB.");
        return Step::Close;
    }
    const std::string head = m_input.substr(0, end->headerLength);
    m_input.erase(0, end->bodyStart);
    m_scanFrom = 0;
    m_readingHead = false;
    return StartExchange(head) ? Step::Served : Step::Close;
}

// Bytes past the announced length belong to the next request, not to this body. Served here
// means: the body is complete.
CVnProxySocket::Step CVnProxySocket::PassBody()
{
    if (m_chunked)
        return TakeChunks();
    if (m_bodyLeft == 0)
        return Step::Served;
    if (!OpenRequestStream())
        return Step::Close;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, m_input.size()));
    if (count > 0) {
        m_requestStream->WriteToQueue(reinterpret_cast<const std::uint8_t*>(m_input.data()), 0, static_cast<std::int32_t>(count));
        m_input.erase(0, count);
        m_bodyLeft -= count;
    }
    return m_bodyLeft == 0 ? Step::Served : Step::NeedMore;
}

// The stream the body goes into; opening it sends the request's head, so that the body streams
// to the peer as it arrives.
bool CVnProxySocket::OpenRequestStream()
{
    if (m_requestStream)
        return true;
    std::shared_ptr<IVnStream> stream;
    if (FAILED(m_webRequest->get_DataStream(stream)) ||
        !(m_requestStream = std::dynamic_pointer_cast<CVnQueueWriteStream>(stream))) {
        Refuse(502, "Bad Gateway", "The request body could not be passed on.");
        return false;
    }
    return true;
}

// Decodes what has arrived of a chunked body (RFC 9112 section 7.1) and passes the data on at
// once; Served once its last chunk and trailer are in.
CVnProxySocket::Step CVnProxySocket::TakeChunks()
{
    constexpr std::size_t kMaxChunkLine = 4096;
    for (;;) {
        if (m_chunkLeft > 0) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunkLeft, m_input.size()));
            PassChunkData(count);
            m_chunkLeft -= count;
            if (m_chunkLeft > 0)
                return Step::NeedMore;
        }
        const auto lineEnd = m_input.find('\n');
        if (lineEnd == std::string::npos) {
            if (m_input.size() <= kMaxChunkLine)
                return Step::NeedMore;
            Refuse(400, "Bad Request", "A chunk line of this request's body is too long.");
            return Step::Close;
        }
        std::string line = m_input.substr(0, lineEnd);
        m_input.erase(0, lineEnd + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (m_chunkDataEnd) {  // the line end after a chunk's data
            m_chunkDataEnd = false;
            if (line.empty())
                continue;
        } else if (m_chunkTrailer) {
            if (line.empty()) {
                m_chunked = false;
                return Step::Served;
            }
            continue;  // trailer fields are not passed on
        } else {
            const std::string size = VnTrim(line.substr(0, line.find(';')), VN_BLANKS_AND_LINE_ENDS);
            if (!size.empty() && size.size() <= 15 && std::all_of(size.begin(), size.end(), ::isxdigit)) {
                m_chunkLeft = std::strtoull(size.c_str(), nullptr, 16);
                m_chunkTrailer = m_chunkLeft == 0;
                m_chunkDataEnd = m_chunkLeft > 0;
                // The request goes out once its body is seen to be well framed so far.
                if (!OpenRequestStream())
                    return Step::Close;
                // A body the peer may need twice is collected, within the bound of a collected body.
                if (m_webRequest->GetMode() != CVnWebRequest::CachedBody ||
                    m_chunkedTaken + m_chunkLeft <= kMaxChunkedBodyBytes)
                    continue;
                Refuse(413, "Content Too Large", "A chunked request body larger than 64 MiB is not taken.");
                return Step::Close;
            }
        }
        Refuse(400, "Bad Request", "The chunked body of this request is malformed.");
        return Step::Close;
    }
}

void CVnProxySocket::PassChunkData(std::size_t count)
{
    if (count == 0)
        return;
    m_requestStream->WriteToQueue(reinterpret_cast<const std::uint8_t*>(m_input.data()), 0,
                                  static_cast<std::int32_t>(count));
    m_input.erase(0, count);
    m_chunkedTaken += count;
}

bool CVnProxySocket::StartExchange(const std::string& head)
{
    const std::string requestLine = VnTrim(head.substr(0, head.find('\n')), VN_BLANKS_AND_LINE_ENDS);
    const auto firstBlank = requestLine.find(' ');
    const auto lastBlank = requestLine.rfind(' ');
    if (HasStrayControl(head) || firstBlank == std::string::npos || lastBlank == firstBlank ||
        requestLine.compare(lastBlank + 1, 5, "HTTP/") != 0) {
        Refuse(400, "Bad Request", "The proxy could not read this request.", "StatusLine header error.");
        return false;
    }
    if (!FieldsAreStrict(head)) {
        Refuse(400, "Bad Request",
               "A header field of this request is malformed: a blank before its colon, a folded line or a control "
               "character.");
        return false;
    }
    m_method = requestLine.substr(0, firstBlank);
    const std::string target = VnTrim(requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1), VN_BLANKS_AND_LINE_ENDS);
    const std::string version = requestLine.substr(lastBlank + 1);
    if (m_method == "CONNECT") {
        OpenTunnel(target);
        return false;
    }

    std::shared_ptr<IVnEnumVARIANT> collection;
    if (FAILED(m_webRequest->get_Headers(collection)) ||
        !(m_requestHeaders = std::dynamic_pointer_cast<CVnHTTPHeaders>(collection))) {
        Refuse(502, "Bad Gateway", "The proxy could not prepare this request.", "WebRequest->get_Headers failed.");
        return false;
    }
    m_requestHeaders->InitHeaders(head.c_str());

    std::string value;
    // An HTTP/1.0 client keeps its connection only when it asked to (RFC 9112 section 9.3).
    if (version == "HTTP/1.0")
        m_closeAfterExchange =
            !((m_requestHeaders->GetHeaderValue("Connection", value) == 0 && HasToken(value, "keep-alive")) ||
              (m_requestHeaders->GetHeaderValue("Proxy-Connection", value) == 0 && HasToken(value, "keep-alive")));
    for (const char* name : {"Connection", "Proxy-Connection"})
        if (m_requestHeaders->GetHeaderValue(name, value) == 0 && HasToken(value, "close"))
            m_closeAfterExchange = true;
    m_bodyLeft = 0;
    if (m_requestHeaders->GetHeaderValue("Transfer-Encoding", value) == 0) {
        // Both framings at once is how requests are smuggled past one reader (RFC 9112 section 6.3).
        if (VnTrim(value, VN_BLANKS_AND_LINE_ENDS).size() != 7 || !HasToken(value, "chunked") ||
            m_requestHeaders->GetHeaderValue("Content-Length", value) == 0) {
            Refuse(400, "Bad Request",
                   "A request body must be chunked or have a Content-Length, not both or another coding.");
            return false;
        }
        m_chunked = true;
    } else if (m_requestHeaders->GetHeaderValue("Content-Length", value) == 0) {
        const auto length = ParseLength(value);
        if (!length) {
            Refuse(400, "Bad Request", "The Content-Length of this request is not a number.");
            return false;
        }
        m_bodyLeft = *length;
    }

    std::string url;
    if (!TakeTarget(target, url))
        return false;
    if (IsLoop(url)) {
        Refuse(508, "Loop Detected", "This request would come back to the proxy itself.",
               "Request refused: it would come back to this process's own proxy or tunnel.");
        return false;
    }
    RemoveHopByHopFields(head);
    // The client waits for this before its body; the origin's own answer to it would come too late.
    if (m_requestHeaders->GetHeaderValue("Expect", value) == 0 && HasToken(value, "100-continue")) {
        m_requestHeaders->RemoveHeader("Expect");
        if ((m_bodyLeft > 0 || m_chunked) && !Send("HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
    }
    const std::string via = "1.1 " + VnLocalProxyViaToken();
    m_requestHeaders->SetHeader("Via", m_requestHeaders->GetHeaderValue("Via", value) == 0 ? value + ", " + via : via);
    if (FAILED(m_webRequest->put_method(m_method)) || FAILED(m_webRequest->put_url(url))) {
        Refuse(400, "Bad Request", "The proxy could not read this request.");
        return false;
    }
    return true;
}

// The URL the request goes to. An absolute URL names its server, and the Host field becomes its
// authority (a Host naming another server would reach one the proxy did not choose the route
// for); a path takes the server from Host, which must then be a plain authority (a Host of
// "h:1/path?" would change the path).
bool CVnProxySocket::TakeTarget(const std::string& target, std::string& url)
{
    if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
        const auto authorityStart = target.find("://") + 3;
        std::string authority =
            target.substr(authorityStart, target.find_first_of("/?#", authorityStart) - authorityStart);
        if (const auto at = authority.rfind('@'); at != std::string::npos)
            authority = authority.substr(at + 1);
        if (!IsPlainAuthority(authority)) {
            Refuse(400, "Bad Request", "The server named by this request's URL is malformed.");
            return false;
        }
        m_requestHeaders->RemoveHeader("Host");
        m_requestHeaders->SetHeader("Host", authority);
        url = target;
        return true;
    }
    if (target.empty() || target.front() != '/') {
        Refuse(400, "Bad Request", "The target of this request is neither an http URL nor a path.");
        return false;
    }
    std::string host;
    if (m_requestHeaders->GetHeaderValue("Host", host) != 0) {
        Refuse(400, "Bad Request", "The proxy could not read this request.", "GetHeaderValue(Host) not found.");
        return false;
    }
    if (!IsPlainAuthority(host)) {
        Refuse(400, "Bad Request", "The Host of this request is not a plain host and port.");
        return false;
    }
    url = "http://" + host + target;
    return true;
}

// The fields of the connection between the client and this proxy stay here: those RFC 9110
// names and those the client's Connection lists (but the ones this proxy frames the request by).
void CVnProxySocket::RemoveHopByHopFields(const std::string& head)
{
    for (const std::string& name : ConnectionOptions(head))
        if (name != "host" && name != "content-length" && name != "transfer-encoding" && name != "via")
            m_requestHeaders->RemoveHeader(name);
    for (const char* name : kHopByHopFields)
        m_requestHeaders->RemoveHeader(name);
}

void CVnProxySocket::OpenTunnel(const std::string& authority)
{
    if (!IsPlainAuthority(authority, true)) {
        Refuse(400, "Bad Request", "CONNECT needs a host and a port.");
        return;
    }
    const auto [host, port] = SplitAuthority(authority);
    if (VnTargetsOwnEndpoint(VnOwnEndpoint::LocalProxy, host, port)) {
        Refuse(508, "Loop Detected", "This tunnel would come back to the proxy itself.",
               "Request refused: it would come back to this process's own proxy or tunnel.");
        return;
    }
    // The proxy a request for the same server would take: mode, script, list, exclusions.
    std::string proxy;
    std::string bypass;
    const HRESULT status =
        VnProxyResolver()->GetProxyAddress("https://" + authority + "/", m_configuration, proxy, bypass);
    if (FAILED(status)) {
        Refuse(502, "Bad Gateway", "No proxy could be chosen for " + authority + ".");
        return;
    }
    VnTunnelConnectionRequest request;
    if (status == S_OK) {
        request.proxy = proxy;
        request.bypass = bypass;
    }
    request.noLocal = m_configuration.m_ProxyNoLocal;
    request.remoteHost = host;
    request.remotePort = port;
    request.window = m_window;
    auto connection = std::make_unique<CWinInetConnect>();
    connection->SetInteractive(m_configuration.IsInteractive());
    connection->SetCancelHandle(m_cancelFd);
    const int result = connection->Connect(request);
    const auto remote = connection->GetRemoteSocket();
    if (result != 0 || !connection->IsConnected() || !remote) {
        RefuseTunnel(*connection, result);
        return;
    }
    m_closeAfterExchange = true;
    if (!Send("HTTP/1.1 200 Connection established\r\n\r\n"))
        return;
    // Bytes the client sent without waiting for the answer (a TLS hello) go first.
    if (!m_input.empty() && !remote->SendAll(m_input.data(), m_input.size(), m_sendTimeoutMs, m_peerWaitListener))
        return;
    std::string().swap(m_input);
    // The tunnels relay on a descriptor of their own: the pool forgets this one when the
    // connection leaves it, and the tunnel ends the connection.
    const int own = ::fcntl(m_client.GetHandle(), F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    if (!CVnConduvaTunnelManager::GetInstance().AddOwnedLink(m_owner, CSocket(own), std::move(connection)))
        return;
    std::lock_guard guard(m_stopLock);
    m_handedOver = true;
}

void CVnProxySocket::RefuseTunnel(const CWinInetConnect& connection, int result)
{
    const std::string remote = connection.GetRemoteHost() + ":" + std::to_string(connection.GetRemotePort());
    if (result == ELOOP)
        Refuse(508, "Loop Detected", "This tunnel would come back to this process.",
               "Request refused: it would come back to this process's own proxy or tunnel.");
    else if (connection.LastProxyStatus() == 407 || result == static_cast<int>(VnTransferError::kCancelled))
        Refuse(407, "Proxy Authentication Required",
               "The proxy refused the credentials for a tunnel to " + remote + ".");
    else if (connection.TimedOut())
        Refuse(504, "Gateway Timeout", "The connection to " + remote + " timed out.");
    else
        Refuse(502, "Bad Gateway",
               "The tunnel to " + remote + " could not be opened (error " + std::to_string(result) + ").");
}

// A request that names one of this process's own local proxies, or that carries this process's Via
// token, would be forwarded to itself without end.
bool CVnProxySocket::IsLoop(const std::string& url)
{
    std::string via;
    if (m_requestHeaders->GetHeaderValue("Via", via) == 0 && via.find(VnLocalProxyViaToken()) != std::string::npos)
        return true;
    const auto target = HostAndPort(url);
    return target && VnTargetsOwnEndpoint(VnOwnEndpoint::LocalProxy, target->first, target->second);
}

HRESULT CVnProxySocket::Execute()
{
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "Executing ...");
    std::shared_ptr<IVnWebResult> result;
    if (FAILED(m_webRequest->Execute(result)) || !result) {
        Refuse(502, "Bad Gateway", "The proxy could not reach the server.", "WebRequest->Execute failed.");
        return E_FAIL;
    }
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "Execut finished.");

    std::shared_ptr<IVnEnumVARIANT> collection;
    std::shared_ptr<CVnHTTPHeaders> headers;
    if (FAILED(result->get_Headers(collection)) || !(headers = std::dynamic_pointer_cast<CVnHTTPHeaders>(collection))) {
        Refuse(502, "Bad Gateway", "The server's response could not be read.", "WebRequest->get_Headers failed.");
        return E_FAIL;
    }
    std::string statusLine;
    if (headers->GetStatusLine(statusLine) != 0 || statusLine.empty()) {
        Refuse(502, "Bad Gateway", "The server's response had no status line.",
               "GetHeaderValue(StatusLine) not found.");
        return 1;
    }

    // Only the configured proxy's challenge is this service's to answer; one that is left (from
    // the origin, or credentials refused) would ask the client for credentials meant for nobody.
    if (std::int32_t code = 0; headers->GetResultCode(code) == S_OK && code == 407) {
        Refuse(502, "Bad Gateway", "The server asked for proxy authentication.");
        return E_FAIL;
    }
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "Getting Data Stream...");
    std::shared_ptr<IVnStream> stream;
    std::shared_ptr<CVnQueueReadStream> body;
    if (FAILED(result->get_DataStream(stream)) || !(body = std::dynamic_pointer_cast<CVnQueueReadStream>(stream))) {
        Refuse(502, "Bad Gateway", "The server's response body could not be read.",
               "WebRequest->get_DataStream failed.");
        return E_FAIL;
    }
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "DataStream Finished.");

    // The transfer has already removed any chunk framing; chunked bodies are framed again for the
    // client, and bodies delimited only by the end of the connection end this connection too.
    std::string value;
    const bool chunked = headers->GetHeaderValue("Transfer-Encoding", value) == 0 && HasToken(value, "chunked");
    const bool delimitedByClose = !chunked && headers->GetHeaderValue("Content-Length", value) != 0 &&
                                  m_method != "HEAD" && !StatusHasNoBody(statusLine);
    if (delimitedByClose)
        m_closeAfterExchange = true;

    // A response without a body goes out in one send; otherwise the client gets the head at once,
    // and then the body block by block as this thread receives it.
    const auto* answer = dynamic_cast<const CVnWebResult*>(result.get());
    std::string head = answer ? HeadForClient(statusLine, answer->RawHeaderBlock())
                              : ForHttp11Client(statusLine) + "\r\n" + headers->GetHeaderBlock();
    if (!body->IsDone()) {
        if (!Send(head))
            return E_FAIL;
        head.clear();
    }
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY START ====---");
    bool sent = BeginReceiving(body);
    if (sent)
        m_webRequest->ReceiveBody([&] { return sent = SendQueued(*body, chunked, head); });
    const HRESULT hr = sent ? SendBody(*body, chunked, std::move(head)) : E_FAIL;
    {
        std::lock_guard guard(m_stopLock);
        m_currentBody.reset();
        m_currentRequest.reset();
    }
    if (hr == S_OK && headers->GetHeaderValue("Proxy-Connection", value) == 0 && value == "close")
        m_closeAfterExchange = true;
    return hr;
}

// Stop can end the body's transfer from now on; false when it was called already.
bool CVnProxySocket::BeginReceiving(const std::shared_ptr<CVnQueueReadStream>& body)
{
    std::lock_guard guard(m_stopLock);
    m_currentBody = body;
    m_currentRequest = m_webRequest;
    return !m_stopping;
}

// Sends what the body's stream holds now, behind the head while that has not gone out.
bool CVnProxySocket::SendQueued(CVnQueueReadStream& body, bool chunked, std::string& head)
{
    std::int32_t count = 0;
    const auto block = body.TakeQueued(0, count);
    if (count <= 0 || !block)
        return true;
    std::string piece = std::move(head);
    head.clear();
    if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(count));
        piece += size;
    }
    piece.append(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(count));
    if (chunked)
        piece += "\r\n";
    return Send(piece);
}

// The body has been received: what is left of it goes out, then its end.
HRESULT CVnProxySocket::SendBody(CVnQueueReadStream& body, bool chunked, std::string head)
{
    if (!SendQueued(body, chunked, head))
        return E_FAIL;
    std::uint32_t transferError = 0;
    if (body.EndStatus(0, transferError) != S_OK)
        return BodyBrokeOff(head);
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY OK ====---");
    if (chunked)
        head += "0\r\n\r\n";
    if (!head.empty() && !Send(head))
        return E_FAIL;
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY FINISHED ====---");
    return S_OK;
}

// The body ended short of its length or was broken off: the client must not take it as complete,
// so no closing chunk goes out and the connection ends (a 502 when nothing was sent yet).
HRESULT CVnProxySocket::BodyBrokeOff(const std::string& unsentHead)
{
    LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "Response body ended short of its length.");
    if (!unsentHead.empty())
        Refuse(502, "Bad Gateway", "The server's response body broke off.");
    return E_FAIL;
}

void CVnProxySocket::PrepareNextExchange()
{
    m_webRequest = VnCreateProxyWebRequest(m_configuration, m_window);
    m_requestHeaders.reset();
    m_requestStream.reset();
    m_readingHead = true;
    m_scanFrom = 0;
    m_bodyLeft = 0;
    m_chunked = false;
    m_chunkLeft = 0;
    m_chunkDataEnd = false;
    m_chunkTrailer = false;
    m_chunkedTaken = 0;
    m_method.clear();
}

// The descriptor and the buffers go back as soon as the connection ends.
void CVnProxySocket::Close()
{
    // The request goes first: its upstream connections are back in the pool before the client
    // sees the end and sends its next request on a new connection.
    m_webRequest.reset();
    m_requestHeaders.reset();
    m_requestStream.reset();
    {
        std::lock_guard guard(m_stopLock);
        if (m_handedOver)
            m_client = CSocket(-1);  // the tunnel's own descriptor carries the connection on
        else
            m_client.Close();
    }
    std::string().swap(m_input);
}

void CVnProxySocket::Refuse(int status, const char* reason, const std::string& explanation, const char* logReason)
{
    const std::string record = "Refused with " + std::to_string(status) + " for the client at port " +
                               std::to_string(m_clientPort) + ": " + (logReason ? logReason : explanation.c_str());
    LogMessage(VN_LOG_WARNING, "CVnProxySocket", record.c_str());
    const std::string body = explanation + "\n";
    Send("HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" + body);
    m_closeAfterExchange = true;
}

bool CVnProxySocket::Send(const std::string& bytes)
{
    if (m_client.GetHandle() < 0)
        return false;
    if (m_client.SendAll(bytes.data(), bytes.size(), m_sendTimeoutMs, m_peerWaitListener))
        return true;
    if (errno == ETIMEDOUT) {
        const std::string record = "The client at port " + std::to_string(m_clientPort) + " took nothing for " +
                                   std::to_string(m_sendTimeoutMs) + " ms: its connection is closed.";
        LogMessage(VN_LOG_WARNING, "CVnProxySocket", record.c_str());
    }
    return false;
}
