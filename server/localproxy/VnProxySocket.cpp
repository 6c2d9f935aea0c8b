#include "server/localproxy/VnProxySocket.h"

#include "server/host/VnLog.h"
#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnQueueReadStream.h"
#include "server/http/VnQueueWriteStream.h"
#include "server/localproxy/VnProxyWebRequestFactory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kMethods[] = {"GET", "POST", "OPTIONS", "HEAD", "PUT", "DELETE", "TRACE", "CONNECT"};

// True when the bytes begin with a method, or are the first letters of one: a request line may
// be split anywhere, even inside its method.
bool BeginsWithMethod(const std::uint8_t* data, std::size_t length)
{
    return length > 0 && std::any_of(std::begin(kMethods), std::end(kMethods), [&](const char* method) {
        return std::memcmp(data, method, std::min(length, std::strlen(method))) == 0;
    });
}

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

std::uint32_t LeadingDecimal(const std::string& text)
{
    std::uint32_t value = 0;
    for (std::size_t i = text.find_first_not_of(" \t"); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return value;
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool HasToken(std::string value, const char* token)
{
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value.find(token) != std::string::npos;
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

}  // namespace

CVnProxySocket::CVnProxySocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window, CVnWebProxy* owner)
    : m_client(std::move(client)), m_configuration(configuration), m_window(window), m_owner(owner),
      m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    PrepareNextExchange();
}

CVnProxySocket::~CVnProxySocket()
{
    m_client.Close();
    if (m_stopEvent >= 0)
        ::close(m_stopEvent);
}

void CVnProxySocket::Stop()
{
    const std::uint64_t one = 1;
    if (m_stopEvent >= 0)
        [[maybe_unused]] auto written = ::write(m_stopEvent, &one, sizeof one);
    // Wakes a thread blocked in sending to the client or in waiting for the response body.
    ::shutdown(m_client.GetHandle(), SHUT_RDWR);
    std::lock_guard guard(m_bodyLock);
    if (m_currentBody)
        m_currentBody->Done(true);
}

void CVnProxySocket::Serve()
{
    LogMessage(VN_LOG_INFO_STATUS, "Proxy", "Enter proxy thread.", ThreadId());
    for (;;) {
        pollfd waits[2] = {{m_client.GetHandle(), POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            LogMessage(VN_LOG_ERROR, "ProxyManager", "Event error.");
            break;
        }
        if (waits[1].revents != 0) {
            LogMessage(VN_LOG_INFO, "ProxyManager", "Socket Event Was Closed From Destructor");
            break;
        }
        std::vector<std::uint8_t> received = m_client.ReceiveBytes();
        if (received.empty()) {  // readable with nothing to read: the client closed
            LogMessage(VN_LOG_INFO, "ProxyManager", "Socket Was Removed");
            break;
        }
        LogMessage(VN_LOG_INFO, "ProxyManager", "Socket Was Run BEGIN");
        const HRESULT hr = Run(std::move(received));
        LogMessage(VN_LOG_INFO, "ProxyManager", "Socket Was Run END");
        if (FAILED(hr) || m_closeAfterExchange)
            break;
    }
    ::shutdown(m_client.GetHandle(), SHUT_RDWR);  // the descriptor closes with this object
    LogMessage(VN_LOG_INFO_STATUS, "ProxyManager", "Exit proxy thread.", ThreadId());
    m_finished = true;
}

HRESULT CVnProxySocket::Run(std::vector<std::uint8_t> received)
{
    if (m_client.GetHandle() < 0)
        return E_FAIL;
    if (m_readingHeaders == 1)
        m_readingHeaders = ParseRequest(received);
    if (m_readingHeaders == 0 && m_headersPending == 1) {
        m_headersPending = InitHeaders();
        if (m_headersPending != 0) {
            Refuse(400, "Bad Request", "The proxy could not read this request.");
            return E_FAIL;
        }
        if (m_method == "CONNECT") {
            Refuse(501, "Not Implemented", "This proxy does not tunnel; ask the server for a tunnel instead.");
            return E_FAIL;
        }
    }
    if (m_headersPending == 0 && m_contentLength != 0) {
        m_bodyPending = InitBody(received);
        if (FAILED(m_bodyPending)) {
            Refuse(502, "Bad Gateway", "The request body could not be passed on.");
            return E_FAIL;
        }
    }
    if (m_bodyPending == 0 || (m_headersPending == 0 && m_contentLength == 0)) {
        m_bodyBlock.clear();
        LogMessage(VN_LOG_INFO, "ProxySocket", "Before ExecuteRequest....");
        const HRESULT hr = Execute();
        LogMessage(VN_LOG_INFO, "ProxySocket", "After  ExecuteRequest....");
        if (hr != S_OK)
            return FAILED(hr) ? hr : E_FAIL;
        PrepareNextExchange();
    }
    return S_OK;
}

int CVnProxySocket::ParseRequest(std::vector<std::uint8_t>& received)
{
    std::size_t offset = 0;
    if (BeginsWithMethod(received.data(), received.size())) {
        m_headerText.clear();
        m_bodyBlock.clear();
    } else if (BeginsWithMethod(reinterpret_cast<const std::uint8_t*>(m_headerText.data()), m_headerText.size())) {
        offset = m_headerText.size();
    } else {
        return 1;
    }
    m_headerText.append(received.begin(), received.end());

    std::size_t end = m_headerText.find("\n\n");
    std::size_t half = 1;
    if (end == std::string::npos) {
        end = m_headerText.find("\r\n\r\n");
        half = 2;
    }
    if (end == std::string::npos) {
        received.clear();
        return 1;
    }
    const std::size_t bodyStart = end + 2 * half;
    if (bodyStart < offset + received.size()) {
        const std::size_t from = bodyStart > offset ? bodyStart - offset : 0;
        m_bodyBlock.insert(m_bodyBlock.end(), received.begin() + static_cast<std::ptrdiff_t>(from), received.end());
    }
    m_headerText.resize(end + half);
    received.clear();
    m_bodyReceived = static_cast<std::uint32_t>(m_bodyBlock.size());
    return 0;
}

int CVnProxySocket::InitHeaders()
{
    std::shared_ptr<IVnEnumVARIANT> collection;
    if (FAILED(m_webRequest->get_Headers(collection)) ||
        !(m_requestHeaders = std::dynamic_pointer_cast<CVnHTTPHeaders>(collection))) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::InitHeaders", "WebRequest->get_Headers failed.");
        return E_FAIL;
    }
    m_requestHeaders->InitHeaders(m_headerText.c_str());

    std::string value;
    m_contentLength = m_requestHeaders->GetHeaderValue("Content-Length", value) == 0 ? LeadingDecimal(value) : 0;
    for (const char* name : {"Connection", "Proxy-Connection"})
        if (m_requestHeaders->GetHeaderValue(name, value) == 0 && HasToken(value, "close"))
            m_closeAfterExchange = true;

    std::string requestLine;
    if (m_requestHeaders->GetStatusLine(requestLine) != 0 || requestLine.empty()) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "CVnHTTPHeaders.GetStatusLine(tstrStatusLine)");
        return 1;
    }
    const auto blank = requestLine.find(' ');
    if (blank == std::string::npos) {
        LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "StatusLine header error.");
        return E_FAIL;
    }
    m_method = requestLine.substr(0, blank);
    std::string target = requestLine.substr(blank + 1);
    target = Trim(target.substr(0, target.find("HTTP")));

    std::string url = target;
    if (!target.empty() && target.front() == '/') {
        std::string host;
        if (m_requestHeaders->GetHeaderValue("Host", host) != 0) {
            LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "GetHeaderValue(Host) not found.");
            return 1;
        }
        url = "http://" + host + target;
    }
    m_webRequest->put_method(m_method);
    m_webRequest->put_url(url);
    return 0;
}

int CVnProxySocket::InitBody(std::vector<std::uint8_t>& received)
{
    if (m_bodyReceived < m_contentLength)
        m_bodyReceived += static_cast<std::uint32_t>(received.size());
    if (!m_requestStream) {
        std::shared_ptr<IVnStream> stream;
        if (FAILED(m_webRequest->get_DataStream(stream)) ||
            !(m_requestStream = std::dynamic_pointer_cast<CVnQueueWriteStream>(stream))) {
            LogMessage(VN_LOG_ERROR, "CVnProxySocket::InitBody", "WebRequest->get_DataStream failed.");
            return E_FAIL;
        }
    }
    std::vector<std::uint8_t>& bytes = received.empty() ? m_bodyBlock : received;
    // Bytes past the announced length belong to the next request, not to this body.
    const std::uint64_t room = m_contentLength - std::min<std::uint64_t>(m_contentLength, m_bodyWritten);
    const auto count = static_cast<std::int32_t>(std::min<std::uint64_t>(room, bytes.size()));
    if (count > 0)
        m_requestStream->WriteToQueue(bytes.data(), 0, count);
    m_bodyWritten += static_cast<std::uint32_t>(count);
    bytes.clear();
    return m_bodyReceived < m_contentLength ? 1 : 0;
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

    if (!Send(ForHttp11Client(statusLine) + "\r\n" + headers->GetHeaderBlock()))
        return E_FAIL;
    LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY START ====---");
    {
        std::lock_guard guard(m_bodyLock);
        m_currentBody = body;
    }
    const HRESULT hr = SendBody(*body, chunked);
    {
        std::lock_guard guard(m_bodyLock);
        m_currentBody.reset();
    }
    if (hr == S_OK && headers->GetHeaderValue("Proxy-Connection", value) == 0 && value == "close")
        m_closeAfterExchange = true;
    return hr;
}

HRESULT CVnProxySocket::SendBody(CVnQueueReadStream& body, bool chunked)
{
    for (;;) {
        std::int32_t available = 0;
        if (const HRESULT hr = body.get_AvailableBytes(available); FAILED(hr)) {
            LogMessage(VN_LOG_ERROR_CODE, "CVnProxySocket::ExecuteRequest", "VnQueueReadtream::get_AvailableBytes failed.", hr);
            return E_FAIL;
        }
        if (available < 0) {
            LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY OK ====---");
            if (chunked && !Send("0\r\n\r\n"))
                return E_FAIL;
            LogMessage(VN_LOG_INFO, "CVnProxySocket::Execute", "----==== BODY FINISHED ====---");
            return S_OK;
        }
        std::int32_t count = 0;
        const auto block = body.ReadFromQueue(available, &count);
        if (count < 0) {  // the body ended short: the client must not take it as complete
            LogMessage(VN_LOG_ERROR, "CVnProxySocket::ExecuteRequest", "Response body ended short of its length.");
            return E_FAIL;
        }
        if (count == 0 || !block)
            continue;
        std::string piece(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(count));
        if (chunked) {
            char size[16];
            std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(count));
            piece = size + piece + "\r\n";
        }
        if (!Send(piece))
            return E_FAIL;
    }
}

void CVnProxySocket::PrepareNextExchange()
{
    m_webRequest = VnCreateProxyWebRequest(m_configuration, m_window);
    m_requestHeaders.reset();
    m_requestStream.reset();
    m_headerText.clear();
    m_bodyBlock.clear();
    m_bodyReceived = 0;
    m_bodyWritten = 0;
    m_readingHeaders = m_headersPending = m_bodyPending = 1;
    m_contentLength = 0;
    m_method.clear();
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
