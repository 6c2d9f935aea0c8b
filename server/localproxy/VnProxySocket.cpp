#include "server/localproxy/VnProxySocket.h"

#include "platform/VnText.h"
#include "platform/VnLog.h"
#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnQueueReadStream.h"
#include "server/http/VnQueueWriteStream.h"
#include "server/localproxy/VnProxyWebRequestFactory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The methods the request engine carries; CONNECT is refused (tunnels are asked of the server).
constexpr const char* kCarriedMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE"};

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

CVnProxySocket::CVnProxySocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window)
    : m_client(std::move(client)), m_configuration(configuration), m_window(window)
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

void CVnProxySocket::Stop()
{
    m_stopping = true;
    std::lock_guard guard(m_stopLock);
    // Wakes a thread sending to the client or waiting for the response body.
    if (m_client.GetHandle() >= 0)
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
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ReadHead", "The request line is malformed.");
        Refuse(400, "Bad Request", "The proxy could not read this request.");
        return Step::Close;
    }
    const auto end = VnFindHeaderEnd(m_input, m_scanFrom);
    if (!end && m_input.size() <= kMaxHeadBytes) {
        m_scanFrom = m_input.size() < 2 ? 0 : m_input.size() - 2;
        return Step::NeedMore;
    }
    if (!end || end->bodyStart > kMaxHeadBytes) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ReadHead", "The request head is larger than 64 KiB.");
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
    if (m_bodyLeft == 0)
        return Step::Served;
    if (!m_requestStream) {
        std::shared_ptr<IVnStream> stream;
        if (FAILED(m_webRequest->get_DataStream(stream)) ||
            !(m_requestStream = std::dynamic_pointer_cast<CVnQueueWriteStream>(stream))) {
            LogMessage(VN_LOG_ERROR, "CVnProxySocket::InitBody", "WebRequest->get_DataStream failed.");
            Refuse(502, "Bad Gateway", "The request body could not be passed on.");
            return Step::Close;
        }
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, m_input.size()));
    if (count > 0) {
        m_requestStream->WriteToQueue(reinterpret_cast<const std::uint8_t*>(m_input.data()), 0, static_cast<std::int32_t>(count));
        m_input.erase(0, count);
        m_bodyLeft -= count;
    }
    return m_bodyLeft == 0 ? Step::Served : Step::NeedMore;
}

bool CVnProxySocket::StartExchange(const std::string& head)
{
    const std::string requestLine = VnTrim(head.substr(0, head.find('\n')), VN_BLANKS_AND_LINE_ENDS);
    const auto firstBlank = requestLine.find(' ');
    const auto lastBlank = requestLine.rfind(' ');
    if (HasStrayControl(head) || firstBlank == std::string::npos || lastBlank == firstBlank ||
        requestLine.compare(lastBlank + 1, 5, "HTTP/") != 0) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "StatusLine header error.");
        Refuse(400, "Bad Request", "The proxy could not read this request.");
        return false;
    }
    m_method = requestLine.substr(0, firstBlank);
    const std::string target = VnTrim(requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1), VN_BLANKS_AND_LINE_ENDS);
    if (m_method == "CONNECT") {
        Refuse(501, "Not Implemented", "This proxy does not tunnel; ask the server for a tunnel instead.");
        return false;
    }
    if (std::none_of(std::begin(kCarriedMethods), std::end(kCarriedMethods), [&](const char* m) { return m_method == m; })) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "The request method is not carried.");
        Refuse(501, "Not Implemented", "This proxy does not carry this request method.");
        return false;
    }

    std::shared_ptr<IVnEnumVARIANT> collection;
    if (FAILED(m_webRequest->get_Headers(collection)) ||
        !(m_requestHeaders = std::dynamic_pointer_cast<CVnHTTPHeaders>(collection))) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::InitHeaders", "WebRequest->get_Headers failed.");
        Refuse(502, "Bad Gateway", "The proxy could not prepare this request.");
        return false;
    }
    m_requestHeaders->InitHeaders(head.c_str());

    std::string value;
    for (const char* name : {"Connection", "Proxy-Connection"})
        if (m_requestHeaders->GetHeaderValue(name, value) == 0 && HasToken(value, "close"))
            m_closeAfterExchange = true;
    if (m_requestHeaders->GetHeaderValue("Transfer-Encoding", value) == 0) {
        Refuse(411, "Length Required", "This proxy takes request bodies with a Content-Length only.");
        return false;
    }
    m_bodyLeft = 0;
    if (m_requestHeaders->GetHeaderValue("Content-Length", value) == 0) {
        const auto length = ParseLength(value);
        if (!length) {
            Refuse(400, "Bad Request", "The Content-Length of this request is not a number.");
            return false;
        }
        m_bodyLeft = *length;
    }

    std::string url = target;
    if (!target.empty() && target.front() == '/') {
        std::string host;
        if (m_requestHeaders->GetHeaderValue("Host", host) != 0) {
            LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "GetHeaderValue(Host) not found.");
            Refuse(400, "Bad Request", "The proxy could not read this request.");
            return false;
        }
        url = "http://" + host + target;
    }
    if (IsLoop(url)) {
        LogMessage(VN_LOG_WARNING, "CVnProxySocket::ExecuteRequest",
                   "Request refused: it would come back to this process's own proxy or tunnel.");
        Refuse(508, "Loop Detected", "This request would come back to the proxy itself.");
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
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "WebRequest->Execute failed.");
        Refuse(502, "Bad Gateway", "The proxy could not reach the server.");
        return E_FAIL;
    }
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "Execut finished.");

    std::shared_ptr<IVnEnumVARIANT> collection;
    std::shared_ptr<CVnHTTPHeaders> headers;
    if (FAILED(result->get_Headers(collection)) || !(headers = std::dynamic_pointer_cast<CVnHTTPHeaders>(collection))) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "WebRequest->get_Headers failed.");
        Refuse(502, "Bad Gateway", "The server's response could not be read.");
        return E_FAIL;
    }
    std::string statusLine;
    if (headers->GetStatusLine(statusLine) != 0 || statusLine.empty()) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "GetHeaderValue(StatusLine) not found.");
        Refuse(502, "Bad Gateway", "The server's response had no status line.");
        return 1;
    }

    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "Getting Data Stream...");
    std::shared_ptr<IVnStream> stream;
    std::shared_ptr<CVnQueueReadStream> body;
    if (FAILED(result->get_DataStream(stream)) || !(body = std::dynamic_pointer_cast<CVnQueueReadStream>(stream))) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "WebRequest->get_DataStream failed.");
        Refuse(502, "Bad Gateway", "The server's response body could not be read.");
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
    std::string head = ForHttp11Client(statusLine) + "\r\n" + headers->GetHeaderBlock();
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
        m_client.Close();
    }
    std::string().swap(m_input);
}

void CVnProxySocket::Refuse(int status, const char* reason, const char* explanation)
{
    const std::string body = std::string(explanation) + "\n";
    Send("HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" + body);
    m_closeAfterExchange = true;
}

bool CVnProxySocket::Send(const std::string& bytes)
{
    return m_client.GetHandle() >= 0 && m_client.SendAll(bytes.data(), bytes.size());
}
