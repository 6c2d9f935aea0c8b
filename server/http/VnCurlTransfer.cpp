#include "server/http/VnCurlTransfer.h"

#include "server/credentials/VnAuthSchemes.h"
#include "platform/VnLog.h"
#include "server/http/VnBodySink.h"
#include "server/http/VnTransferErrors.h"
#include "server/idl/VnClientEvents.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr long kMaxRedirects = 30;

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':';
    });
}

}  // namespace

namespace {

std::chrono::milliseconds BoundFromEnvironment(const char* name, std::chrono::milliseconds fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value > 0 ? std::chrono::milliseconds(value) : fallback;
}

}  // namespace

const VnTransferBounds& VnProcessTransferBounds()
{
    static const VnTransferBounds bounds = [] {
        VnTransferBounds fromEnvironment;
        fromEnvironment.connect = BoundFromEnvironment("VN_HTTP_CONNECT_TIMEOUT_MS", fromEnvironment.connect);
        fromEnvironment.idle = BoundFromEnvironment("VN_HTTP_IDLE_TIMEOUT_MS", fromEnvironment.idle);
        return fromEnvironment;
    }();
    return bounds;
}

void VnCurlGlobalInit()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_ALL);
    (void)initialised;
}

namespace {

// Idle multi handles kept in all; each keeps a few idle connections of its own (kKeptConnections).
constexpr std::size_t kPooledMultiHandles = 64;
constexpr long kKeptConnections = 4;

struct MultiPool {
    std::mutex lock;
    // Most recently returned last, so that the handle whose connections are freshest goes out first.
    std::vector<std::pair<std::string, CURLM*>> idle;
};

MultiPool& Pool()
{
    // Lives as long as the process: handles may return late.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): leaked on purpose
    static MultiPool* pool = new MultiPool;
    return *pool;
}

}  // namespace

std::string VnConnectionKey(const VnTransferOptions& options)
{
    const auto secret = [](const std::string& text) { return text.empty() ? std::string() : std::to_string(std::hash<std::string> {}(text)); };
    return options.proxy + '\n' + options.proxyUser + '\n' + secret(options.proxyPassword) + '\n' +
           std::to_string(options.proxyAuth) + '\n' + options.user + '\n' + secret(options.password) + '\n' +
           std::to_string(options.serverAuth);
}

CURLM* VnTakeMultiHandle(const std::string& key)
{
    VnCurlGlobalInit();
    {
        MultiPool& pool = Pool();
        std::lock_guard lock(pool.lock);
        for (auto entry = pool.idle.rbegin(); entry != pool.idle.rend(); ++entry) {
            if (entry->first != key)
                continue;
            CURLM* multi = entry->second;
            pool.idle.erase(std::next(entry).base());
            return multi;
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return multi;
}

void VnReturnMultiHandle(CURLM* multi, const std::string& key)
{
    if (multi == nullptr)
        return;
    CURLM* dropped = multi;
    {
        MultiPool& pool = Pool();
        std::lock_guard lock(pool.lock);
        pool.idle.emplace_back(key, multi);
        dropped = nullptr;
        if (pool.idle.size() > kPooledMultiHandles) {  // the one unused longest goes
            dropped = pool.idle.front().second;
            pool.idle.erase(pool.idle.begin());
        }
    }
    if (dropped != nullptr)
        curl_multi_cleanup(dropped);
}

CVnCurlTransfer::CVnCurlTransfer(CURLM* multi, VnTransferOptions options) : m_multi(multi), m_options(std::move(options)) {}

CVnCurlTransfer::~CVnCurlTransfer()
{
    Shutdown();
    if (m_easy != nullptr)
        curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headerList);
}

bool CVnCurlTransfer::Configure(std::string preloadedBody, std::shared_ptr<const std::string> wholeBody)
{
    m_easy = curl_easy_init();
    if (m_easy == nullptr)
        return false;
    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_URL, m_options.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (m_options.receiveBlock > 0)
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(m_options.receiveBlock));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m_options.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    const VnTransferBounds& bounds = VnProcessTransferBounds();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bounds.connect.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, bounds.keepAliveIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, bounds.keepAliveIntervalSeconds);
    // The progress counters tell the idle bound about body bytes that curl has sent.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CVnCurlTransfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    // The proxy was chosen and the exclusions applied already: curl neither excludes hosts by
    // its own rules nor takes a proxy or an exclusion list from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, m_options.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // A listed proxy with another entry after it may have a tighter connect bound.
    if (m_options.proxyConnectTimeoutMs > 0 && m_options.proxyConnectTimeoutMs < bounds.connect.count())
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, m_options.proxyConnectTimeoutMs);
    if (m_options.proxyAuth == CURLAUTH_NEGOTIATE) {
        VnUseNegotiate(e, true);
    } else if (!m_options.proxyUser.empty() && m_options.proxyAuth != 0) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, m_options.proxyUser.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, m_options.proxyPassword.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, m_options.proxyAuth);
    }
    if (m_options.serverAuth == CURLAUTH_NEGOTIATE) {
        VnUseNegotiate(e, false);
    } else if (!m_options.user.empty() && m_options.serverAuth != 0) {
        curl_easy_setopt(e, CURLOPT_USERNAME, m_options.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, m_options.password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, m_options.serverAuth);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, m_options.verifyPeer ? 1L : 0L);
    // With accepted certificates the name is checked in the verification (CVnPeerCertificate).
    const bool accepting = !m_options.acceptedCertificates.empty();
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, m_options.verifyHost && !accepting ? 2L : 0L);
    if (accepting) {
        // A connection or TLS session that passed by an accepted certificate serves no other
        // transfer, and this one resumes none that skipped its own check.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    // The trust store follows the usual OpenSSL variables when they are set.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(e, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    m_peerCertificate = CVnPeerCertificate::AttachTo(e, m_options.acceptedCertificates);  // for the certificate question

    for (const std::string& line : m_options.headerLines)
        m_headerList = curl_slist_append(m_headerList, line.c_str());
    // curl's own additions that the request did not ask for are left out.
    m_headerList = curl_slist_append(m_headerList, "Expect:");
    if (!HasHeader(m_options.headerLines, "Accept"))
        m_headerList = curl_slist_append(m_headerList, "Accept:");
    if (m_options.sendsBody && !HasHeader(m_options.headerLines, "Content-Type"))
        m_headerList = curl_slist_append(m_headerList, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);

    if (m_options.verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m_options.sendsBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_options.bodyLength));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &CVnCurlTransfer::OnUploadRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        if (m_options.verb != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_options.verb.c_str());
    } else if (m_options.verb != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_options.verb.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CVnCurlTransfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CVnCurlTransfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CVnCurlTransfer::OnPrerequisite);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);

    const bool bodyComplete = wholeBody != nullptr;
    if (bodyComplete && m_options.sendsBody) {  // authentication rounds and redirects may need the body again
        m_wholeBody = std::move(wholeBody);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CVnCurlTransfer::OnSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    } else if (m_options.sendsBody) {
        // A body that streams in can't be sent again, so curl can't retry it on a fresh connection
        // when a kept-alive one turns out to have been closed by the peer (proxies that close
        // after every response without saying so). Such a body never goes out on a reused one.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    // curl sends a request again on a fresh connection when a kept one turns out to have been
    // closed by the peer; a POST must not go out twice, so it never goes out on a kept one. NTLM
    // is the exception: it authenticates the connection that the probe opened, and the POST has
    // to follow on that one.
    const bool ntlmBound = (!m_options.proxyUser.empty() && (m_options.proxyAuth & CURLAUTH_NTLM) != 0) ||
                           (!m_options.user.empty() && (m_options.serverAuth & CURLAUTH_NTLM) != 0);
    if (m_options.verb == "POST" && !ntlmBound)
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    m_uploadQueued =
        m_wholeBody ? static_cast<std::int64_t>(m_wholeBody->size()) : static_cast<std::int64_t>(preloadedBody.size());
    m_upload = std::move(preloadedBody);
    m_uploadEnded = bodyComplete || !m_options.sendsBody;
    return true;
}

std::uint32_t CVnCurlTransfer::Start(std::string preloadedBody, bool bodyComplete)
{
    if (bodyComplete)
        return StartWhole(std::make_shared<const std::string>(std::move(preloadedBody)));
    if (!Configure(std::move(preloadedBody), nullptr))
        return VnTransferError::kNotEnoughMemory;
    std::lock_guard drive(m_driveLock);
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
        return VnTransferError::kInternalError;
    m_inMulti = true;
    return 0;
}

std::uint32_t CVnCurlTransfer::StartWhole(std::shared_ptr<const std::string> body)
{
    if (!Configure({}, std::move(body)))
        return VnTransferError::kNotEnoughMemory;
    std::lock_guard drive(m_driveLock);
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
        return VnTransferError::kInternalError;
    m_inMulti = true;
    return 0;
}

std::uint32_t CVnCurlTransfer::Run()
{
    if (const std::uint32_t error = Start({}, true); error != 0)
        return error;
    return WaitUntilFinished();
}

bool CVnCurlTransfer::NeedsDriverAttention()
{
    const bool receiveMayGoOn = m_receivePaused && m_received.size() - m_receivedOffset < kLowWater;
    const bool sendMayGoOn = m_sendPaused && (!m_upload.empty() || m_uploadEnded);
    return receiveMayGoOn || sendMayGoOn;
}

std::chrono::milliseconds CVnCurlTransfer::IdleTimeLeft() const
{
    using namespace std::chrono;
    constexpr milliseconds kLongestPoll {1000};
    // Connecting has curl's own bound; a receive paused for the reader waits for nobody's peer.
    if (!m_underway || m_receivePaused || SinkWaitsForRoom())
        return kLongestPoll;
    const auto idle = duration_cast<milliseconds>(steady_clock::now() - m_lastActivity);
    return std::min(kLongestPoll, VnProcessTransferBounds().idle - idle);
}

template <typename Condition>
void CVnCurlTransfer::DriveUntil(Condition done)
{
    // A client call that is given up ends the exchange its thread waits for.
    const std::stop_callback onCallStop(VnCurrentCallStopToken(), [this] { Cancel(); });
    std::lock_guard drive(m_driveLock);
    {
        std::lock_guard lock(m_lock);
        m_lastActivity = std::chrono::steady_clock::now();  // time in which nobody drove is no idle time
    }
    for (;;) {
        bool resume = false;
        bool cancelled = false;
        {
            std::lock_guard lock(m_lock);
            cancelled = m_cancelled;  // a cancelled exchange lets go of its connection at once
            if (m_sinkFd >= 0)
                FlushToSink();
            if (m_finished || (!cancelled && done()))
                return;
            if (NeedsDriverAttention()) {
                m_receivePaused = m_sendPaused = false;
                m_lastActivity = std::chrono::steady_clock::now();
                resume = true;
            }
        }
        if (cancelled) {
            Finish(CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        // Callbacks take m_lock, so curl is resumed without holding it. A side that still has
        // to wait pauses itself again from its callback.
        if (resume)
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
        int running = 0;
        curl_multi_perform(m_multi, &running);
        {
            std::lock_guard lock(m_lock);
            if (m_sinkFd >= 0)
                FlushToSink();  // what this round received, in one write
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
                Finish(message->data.result);
                return;
            }
        }
        std::chrono::milliseconds wait {0};
        curl_waitfd sinkRoom {};  // a full descriptor of PumpTo wakes the driver once it has room
        unsigned extraFds = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_cancelled && done())
                return;
            wait = IdleTimeLeft();
            if (SinkWaitsForRoom()) {
                sinkRoom = {m_sinkFd, CURL_WAIT_POLLOUT, 0};
                extraFds = 1;
            }
        }
        if (wait.count() <= 0) {
            Finish(CURLE_OPERATION_TIMEDOUT);
            return;
        }
        curl_multi_poll(m_multi, extraFds > 0 ? &sinkRoom : nullptr, extraFds, static_cast<int>(wait.count()), nullptr);
    }
}

namespace {

// The status code of a header block's status line; 0 for none.
long StatusOf(const std::string& block)
{
    const std::size_t blank = block.find(' ');
    return blank == std::string::npos ? 0 : std::atol(block.c_str() + blank + 1);
}

// The Content-Length of a header block; -1 when it has none.
std::int64_t AnnouncedLength(const std::string& block)
{
    std::string_view rest = block;
    for (std::size_t end; (end = rest.find("\r\n")) != std::string_view::npos; rest.remove_prefix(end + 2)) {
        const std::string_view line = rest.substr(0, end);
        if (StartsWithNoCase(line, "Content-Length:"))
            return std::atoll(std::string(line.substr(15)).c_str());
    }
    return -1;
}

}  // namespace

void CVnCurlTransfer::Finish(CURLcode code)
{
    long verifyResult = 0;
    curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    if (m_inMulti) {  // an ended exchange hands its connection back to the pool
        curl_multi_remove_handle(m_multi, m_easy);
        m_inMulti = false;
    }
    std::lock_guard lock(m_lock);
    if (m_finished)
        return;
    m_finished = true;
    // The peer that answered in whole before the body had gone out may stop reading it and close
    // (a proxy cuts the upload once the origin has answered): the answer is the exchange's outcome.
    const bool answerExplainsCut = (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) && AnswerMakesUploadMoot();
    if (answerExplainsCut)
        m_uploadAnswered = true;
    // An authentication challenge is no answer: the request went again and failed while it sent.
    const long challenge = StatusOf(m_candidateBlock);
    m_sendFailed =
        code == CURLE_SEND_ERROR && !m_headersReady && (challenge == 0 || challenge == 401 || challenge == 407);
    m_error = m_cancelled         ? VnTransferError::kOperationCancelled
              : answerExplainsCut ? 0
                                  : VnTransferErrorFromCurl(code, verifyResult);
    if (!m_headersReady && !m_candidateBlock.empty() && m_error == 0)
        TakeCandidateHeaders();
    // curl stops sending by itself when an error status or a redirect it keeps comes first.
    if (m_error == 0 && AnswerMakesUploadMoot())
        m_uploadAnswered = true;
}

bool CVnCurlTransfer::AnswerMakesUploadMoot() const
{
    const bool uploadComplete =
        m_options.bodyLength >= 0 ? m_uploadTaken >= m_options.bodyLength : m_uploadEnded && m_upload.empty();
    if (!m_headersReady || !m_options.sendsBody || uploadComplete)
        return false;
    return m_answerBodyless || (m_answerLength >= 0 && m_bodyDelivered >= m_answerLength);
}

void CVnCurlTransfer::EndAnswered()
{
    {
        std::lock_guard lock(m_lock);
        m_uploadAnswered = true;
    }
    std::lock_guard drive(m_driveLock);
    if (!m_inMulti)
        return;
    // Not done yet for curl: it closes the connection instead of handing it to the next exchange.
    Finish(CURLE_OK);
}

bool CVnCurlTransfer::FailedBeforeAnswer()
{
    std::lock_guard lock(m_lock);
    return m_sendFailed;
}

bool CVnCurlTransfer::UploadAnswered()
{
    std::lock_guard lock(m_lock);
    return m_uploadAnswered;
}

void CVnCurlTransfer::TakeCandidateHeaders()
{
    const long status = StatusOf(m_candidateBlock);
    m_answerLength = AnnouncedLength(m_candidateBlock);
    m_answerBodyless = status == 204 || status == 304 || m_candidateMethod == "HEAD";
    m_headers = std::move(m_candidateBlock);
    m_method = std::move(m_candidateMethod);
    const char* url = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
        m_effectiveUrl = url;
    m_candidateBlock.clear();
    m_headersReady = true;
}

size_t CVnCurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // A CR or LF inside a header line (RFC 9112, 2.2) would split it into lines of its own further
    // on: such a response is refused rather than read in a way the server didn't mean.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
        LogMessage(VN_LOG_ERROR, "CVnCurlTransfer::OnHeader", "Response refused: a header line holds a bare CR or LF.");
        return 0;
    }

    std::lock_guard lock(transfer->m_lock);
    transfer->m_lastActivity = std::chrono::steady_clock::now();
    if (StartsWithNoCase(line, "HTTP/")) {
        transfer->m_bodyDelivered = 0;
        transfer->m_currentBlock.clear();
        transfer->m_currentHasLocation = false;
        const std::size_t blank = line.find(' ');
        transfer->m_currentStatus = blank == std::string_view::npos
                                        ? 0
                                        : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
        transfer->KeepRedirectWithoutBody();
    }
    if (!line.empty()) {
        if (StartsWithNoCase(line, "Location:"))
            transfer->m_currentHasLocation = true;
        transfer->m_currentBlock.append(line).append("\r\n");
        return length;
    }
    // The block ended. Interim responses are dropped; one that curl may still answer itself (a
    // redirect it follows, an authentication round) waits until its body or the end shows it was
    // final; any other is the response.
    const long status = transfer->m_currentStatus;
    if (status >= 100 && status < 200)
        return length;
    // A success that comes before the request went out is a proxy's answer to CONNECT: the
    // response itself comes through the tunnel, after the TLS handshake.
    if (!transfer->m_requestGoneOut && status >= 200 && status < 300)
        return length;
    transfer->m_candidateBlock = transfer->m_currentBlock + "\r\n";
    char* method = nullptr;
    curl_easy_getinfo(transfer->m_easy, CURLINFO_EFFECTIVE_METHOD, &method);
    transfer->m_candidateMethod = method != nullptr ? method : transfer->m_options.verb;
    const bool mayBeFollowed =
        status >= 300 && status < 400 && status != 304 && transfer->m_currentHasLocation && !transfer->m_keepsRedirect;
    const bool mayBeAnswered = (status == 401 && !transfer->m_options.user.empty()) ||
                               (status == 407 && !transfer->m_options.proxyUser.empty());
    if (!mayBeFollowed && !mayBeAnswered)
        transfer->TakeCandidateHeaders();
    else
        transfer->m_requestGoneOut = false;  // curl sends the next request, maybe through a new tunnel
    return length;
}

void CVnCurlTransfer::KeepRedirectWithoutBody()
{
    // A 307 or 308 sends the body again, to the new location; a body that streamed in can't go
    // twice, so such a redirect is the answer. curl reads the option when it meets the Location
    // field, which comes after the status line of this handle's own exchange.
    if (m_keepsRedirect || !m_options.sendsBody || m_wholeBody || (m_currentStatus != 307 && m_currentStatus != 308))
        return;
    char* method = nullptr;
    curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_METHOD, &method);
    if (method == nullptr || ::strcasecmp(method, "GET") == 0 || ::strcasecmp(method, "HEAD") == 0)
        return;  // an earlier 303 made it a GET, which follows without a body
    m_keepsRedirect = true;
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
}

size_t CVnCurlTransfer::OnBody(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    const size_t length = size * count;
    std::lock_guard lock(transfer->m_lock);
    if (transfer->m_cancelled)
        return 0;
    if (!transfer->m_headersReady && !transfer->m_candidateBlock.empty())
        transfer->TakeCandidateHeaders();
    if (transfer->m_sinkFd >= 0)
        return transfer->TakeBodyForSink(data, length);
    if (transfer->m_received.size() - transfer->m_receivedOffset >= kHighWater) {
        transfer->m_receivePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer->m_receivedOffset >= kLowWater) {  // drop what was read before it piles up
        transfer->m_received.erase(0, transfer->m_receivedOffset);
        transfer->m_receivedOffset = 0;
    }
    transfer->m_received.append(data, length);
    transfer->m_bodyDelivered += static_cast<std::int64_t>(length);
    transfer->m_lastActivity = std::chrono::steady_clock::now();
    return length;
}

size_t CVnCurlTransfer::TakeBodyForSink(const char* data, size_t length)
{
    // curl hands each receive over in pieces of at most 16 KiB; a write per piece would wake the
    // reader per piece. The pieces gather here and go out in one write when the driver gets
    // control back from curl (or once kHighWater has gathered), so a receive is one write.
    // While a splice is wanted nothing pauses: the driver takes over once this round of curl's
    // work has ended, so at most one receive comes on top of the backlog.
    if (m_received.size() - m_receivedOffset >= kHighWater)
        FlushToSink();
    if (m_sinkBroken)
        return 0;  // ends the exchange: nobody reads the body any more
    if (m_received.size() - m_receivedOffset >= kHighWater && !m_spliceWanted) {
        m_receivePaused = true;  // the driver resumes once the descriptor took the backlog
        return CURL_WRITEFUNC_PAUSE;
    }
    if (m_receivedOffset >= kLowWater) {  // drop what went out before it piles up
        m_received.erase(0, m_receivedOffset);
        m_receivedOffset = 0;
    }
    m_received.append(data, length);
    m_bodyDelivered += static_cast<std::int64_t>(length);
    m_lastActivity = std::chrono::steady_clock::now();
    return length;
}

void CVnCurlTransfer::FlushToSink()
{
    while (m_receivedOffset < m_received.size() && !m_sinkBroken) {
        const ssize_t result =
            ::write(m_sinkFd, m_received.data() + m_receivedOffset, m_received.size() - m_receivedOffset);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 && errno != EAGAIN)
            m_sinkBroken = true;
        if (result <= 0)
            break;
        m_receivedOffset += static_cast<std::size_t>(result);
        m_sinkMoved += static_cast<std::uint64_t>(result);
        m_lastActivity = std::chrono::steady_clock::now();
    }
    if (m_receivedOffset == m_received.size()) {
        m_received.clear();
        m_receivedOffset = 0;
    }
}

bool CVnCurlTransfer::SinkWaitsForRoom() const
{
    return m_sinkFd >= 0 && !m_sinkBroken && m_receivedOffset < m_received.size();
}

std::uint32_t CVnCurlTransfer::PumpTo(int descriptor, std::string& rest, std::uint64_t& moved)
{
    const bool spliceable = BodyMaySpliceThrough();
    {
        std::lock_guard lock(m_lock);
        m_sinkFd = descriptor;
        m_sinkBroken = false;
        m_sinkMoved = 0;
        m_spliceWanted = spliceable;
    }
    DriveUntil([this] { return m_sinkBroken || m_spliceWanted; });
    if (spliceable && !SpliceRest(descriptor)) {
        {
            std::lock_guard lock(m_lock);
            m_spliceWanted = false;
        }
        DriveUntil([this] { return m_sinkBroken; });
    }
    bool broken = false;
    std::uint32_t result = 0;
    {
        std::lock_guard lock(m_lock);
        FlushToSink();
        rest.assign(m_received, m_receivedOffset);
        m_received.clear();
        m_receivedOffset = 0;
        moved = m_sinkMoved;
        m_sinkFd = -1;
        broken = m_sinkBroken;
        result = m_finished ? m_error : VnTransferError::kOperationCancelled;
    }
    if (broken) {
        Cancel();
        return VnTransferError::kConnectionAborted;
    }
    return result;
}

bool CVnCurlTransfer::BodyMaySpliceThrough()
{
    std::lock_guard drive(m_driveLock);
    if (!m_inMulti || m_options.verb == "HEAD")
        return false;
    // A proxy named with a scheme other than http may wrap the connection in TLS.
    const std::string& proxy = m_options.proxy;
    if (proxy.find("://") != std::string::npos && !StartsWithNoCase(proxy, "http://"))
        return false;
    const char* scheme = nullptr;
    long version = 0;
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
        ::strcasecmp(scheme, "http") != 0 ||
        curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) ||
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < kSpliceAtLeast)
        return false;
    std::lock_guard lock(m_lock);
    const std::size_t blank = m_headers.find(' ');
    const long status = blank == std::string::npos ? 0 : std::atol(m_headers.c_str() + blank + 1);
    if (status == 204 || status == 304)  // no body, whatever the length says
        return false;
    // curl takes a chunked body apart itself; only a body sent as it is may bypass it.
    std::string_view headers = m_headers;
    for (std::size_t end; m_headersReady && !headers.empty(); headers.remove_prefix(end + 2)) {
        end = headers.find("\r\n");
        if (end == std::string_view::npos)
            break;
        if (StartsWithNoCase(headers.substr(0, end), "Transfer-Encoding:"))
            return false;
    }
    return m_headersReady;
}

curl_socket_t CVnCurlTransfer::TransferSocket()
{
    // The multi handle serves this exchange alone, so the one socket curl waits on is its
    // connection (curl names a transfer's socket by itself only once it has ended).
    fd_set reads;
    fd_set writes;
    fd_set errors;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&errors);
    int highest = -1;
    if (curl_multi_fdset(m_multi, &reads, &writes, &errors, &highest) != CURLM_OK || highest < 0)
        return CURL_SOCKET_BAD;
    curl_socket_t found = CURL_SOCKET_BAD;
    for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &reads) && !FD_ISSET(fd, &writes))
            continue;
        if (found != CURL_SOCKET_BAD || !FD_ISSET(fd, &reads))
            return CURL_SOCKET_BAD;  // more than one, or not one to read from
        found = fd;
    }
    return found;
}

bool CVnCurlTransfer::SpliceRest(int pipe)
{
    const std::stop_callback onCallStop(VnCurrentCallStopToken(), [this] { Cancel(); });
    std::lock_guard drive(m_driveLock);
    if (!m_inMulti)
        return true;  // curl ended the exchange meanwhile: its outcome stands
    bool paused = false;
    {
        std::lock_guard lock(m_lock);
        paused = std::exchange(m_receivePaused, false);
    }
    if (paused)  // curl hands over what it held back before it returns (our callback takes it all now)
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    curl_off_t length = -1;
    curl_off_t taken = -1;
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_DOWNLOAD_T, &taken);
    const curl_socket_t socket = TransferSocket();
    {
        std::lock_guard lock(m_lock);
        // Every byte curl read from the socket must have reached us, or the splice would skip it.
        if (m_finished || m_cancelled || m_sinkBroken || socket == CURL_SOCKET_BAD || taken != m_bodyDelivered ||
            length - taken < kSpliceAtLeast)
            return m_finished || m_cancelled || m_sinkBroken;
        m_spliceWake = CVnFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_spliceWake)
            return false;
    }
    if (!FlushAllToSink(pipe)) {  // what curl handed over goes first
        Finish(CURLE_WRITE_ERROR);
        return true;
    }
    constexpr std::size_t kMostAtOnce = 1024 * 1024;
    std::int64_t left = length - taken;
    CURLcode outcome = CURLE_OK;
    while (left > 0) {
        {
            std::lock_guard lock(m_lock);
            if (m_cancelled)
                break;
        }
        const ssize_t moved = ::splice(socket, nullptr, pipe, nullptr, std::min<std::size_t>(kMostAtOnce, left),
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (moved > 0) {
            left -= moved;
            std::lock_guard lock(m_lock);
            m_sinkMoved += static_cast<std::uint64_t>(moved);
            m_lastActivity = std::chrono::steady_clock::now();
            continue;
        }
        if (moved == 0) {
            outcome = CURLE_PARTIAL_FILE;  // the peer closed the connection before the announced end
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EPIPE) {  // the reader closed its end (SIGPIPE is blocked on this thread)
            std::lock_guard lock(m_lock);
            m_sinkBroken = true;
            outcome = CURLE_WRITE_ERROR;
            break;
        }
        if (errno != EAGAIN) {
            outcome = CURLE_RECV_ERROR;
            break;
        }
        pollfd room {pipe, POLLOUT, 0};
        const bool pipeFull = ::poll(&room, 1, 0) == 0;
        if (pipeFull ? WaitForRoom(pipe) : WaitForBytes(socket, pipe))
            continue;
        std::lock_guard lock(m_lock);
        if (m_sinkBroken)
            outcome = CURLE_WRITE_ERROR;
        else if (!m_cancelled)
            outcome = CURLE_OPERATION_TIMEDOUT;
        break;
    }
    Finish(outcome);  // the connection closes: curl did not see the body's end
    return true;
}

bool CVnCurlTransfer::FlushAllToSink(int pipe)
{
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            FlushToSink();
            if (m_sinkBroken || m_cancelled)
                return false;
            if (m_receivedOffset == m_received.size())
                return true;
        }
        if (!WaitForRoom(pipe))
            return false;
    }
}

bool CVnCurlTransfer::WaitForRoom(int pipe)
{
    const bool ready = VnWaitReady(pipe, POLLOUT, m_spliceWake.Get());
    std::lock_guard lock(m_lock);
    m_lastActivity = std::chrono::steady_clock::now();  // waiting for the reader is no idle time
    return ready;
}

bool CVnCurlTransfer::WaitForBytes(int socket, int pipe)
{
    for (;;) {
        std::chrono::milliseconds left {0};
        {
            std::lock_guard lock(m_lock);
            left = VnProcessTransferBounds().idle -
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lastActivity);
        }
        if (left.count() <= 0)
            return false;
        // The pipe's POLLERR: its reader has gone while the origin sends nothing.
        pollfd fds[3] = {{socket, POLLIN, 0}, {m_spliceWake.Get(), POLLIN, 0}, {pipe, 0, 0}};
        const int ready = ::poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if ((fds[2].revents & POLLERR) != 0) {
            std::lock_guard lock(m_lock);
            m_sinkBroken = true;
            return false;
        }
        if (ready != 0)
            return fds[1].revents == 0;
    }
}

size_t CVnCurlTransfer::OnUploadRead(char* buffer, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    std::lock_guard lock(transfer->m_lock);
    if (transfer->m_cancelled)
        return CURL_READFUNC_ABORT;
    if (const std::shared_ptr<const std::string>& whole = transfer->m_wholeBody) {
        const size_t piece = std::min(size * count, whole->size() - transfer->m_wholeOffset);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): curl's buffer takes bytes, not a string
        std::memcpy(buffer, whole->data() + transfer->m_wholeOffset, piece);
        transfer->m_wholeOffset += piece;
        transfer->m_uploadTaken = static_cast<std::int64_t>(transfer->m_wholeOffset);
        return piece;
    }
    if (!transfer->m_upload.empty()) {
        const size_t piece = std::min(size * count, transfer->m_upload.size());
        // curl's buffer takes bytes, not a string: nothing to terminate.
        std::memcpy(buffer, transfer->m_upload.data(), piece);  // NOLINT(bugprone-not-null-terminated-result)
        transfer->m_upload.erase(0, piece);
        transfer->m_uploadTaken += static_cast<std::int64_t>(piece);
        return piece;
    }
    if (transfer->m_uploadEnded)
        return 0;
    transfer->m_sendPaused = true;
    return CURL_READFUNC_PAUSE;
}

int CVnCurlTransfer::OnPrerequisite(void* self, char*, char*, int, int)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    std::lock_guard lock(transfer->m_lock);
    transfer->m_underway = true;
    transfer->m_requestGoneOut = true;
    transfer->m_lastActivity = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

int CVnCurlTransfer::OnProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    std::lock_guard lock(transfer->m_lock);
    if (received + sent != transfer->m_progress) {
        transfer->m_progress = received + sent;
        transfer->m_lastActivity = std::chrono::steady_clock::now();
    }
    return 0;
}

std::uint32_t CVnCurlTransfer::WaitUntilUnderway()
{
    DriveUntil([this] { return m_underway || m_headersReady || m_cancelled; });
    std::lock_guard lock(m_lock);
    if (m_cancelled && !m_finished)
        return VnTransferError::kOperationCancelled;
    return m_finished && !m_headersReady ? m_error : 0;
}

std::uint32_t CVnCurlTransfer::Write(const std::uint8_t* data, std::size_t count)
{
    std::uint32_t result = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_uploadAnswered)
            return 0;  // the answer is in: the rest of the body is not wanted
        if (m_finished || m_cancelled)
            return m_error != 0 ? m_error : VnTransferError::kConnectionAborted;
        // Bytes beyond the announced length have no place in the request.
        const std::int64_t room = m_options.bodyLength - m_uploadQueued;
        if (m_options.bodyLength >= 0 && static_cast<std::int64_t>(count) > room) {
            count = room > 0 ? static_cast<std::size_t>(room) : 0;
            result = VnTransferError::kInvalidParameter;
        }
        m_upload.append(reinterpret_cast<const char*>(data), count);
        m_uploadQueued += static_cast<std::int64_t>(count);
    }
    DriveUntil([this] { return m_upload.empty() || m_cancelled || AnswerMakesUploadMoot(); });
    bool answered = false;
    {
        std::lock_guard lock(m_lock);
        answered = !m_cancelled && (m_uploadAnswered || AnswerMakesUploadMoot());
        if (answered)
            m_upload.clear();
    }
    if (answered) {
        EndAnswered();
        return 0;
    }
    std::lock_guard lock(m_lock);
    if (!m_upload.empty())
        return m_error != 0 ? m_error : VnTransferError::kOperationCancelled;
    return result;
}

std::uint32_t CVnCurlTransfer::EndUpload()
{
    bool shortBody = false;
    bool answered = false;
    {
        std::lock_guard lock(m_lock);
        m_uploadEnded = true;
        answered = AnswerMakesUploadMoot();
        shortBody = m_options.sendsBody && m_uploadQueued < m_options.bodyLength && !m_finished && !answered;
    }
    if (answered)  // the answer explains why the body stopped
        EndAnswered();
    if (shortBody) {
        // The peer would wait for the missing bytes for good.
        Shutdown();
        return VnTransferError::kConnectionAborted;
    }
    return WaitForHeaders();
}

std::uint32_t CVnCurlTransfer::WaitForHeaders()
{
    DriveUntil([this] { return m_headersReady || m_cancelled; });
    bool bodyless = false;
    {
        std::lock_guard lock(m_lock);
        const std::size_t blank = m_headers.find(' ');
        const long status = blank == std::string::npos ? 0 : std::atol(m_headers.c_str() + blank + 1);
        bodyless = m_headersReady && (m_method == "HEAD" || status == 204 || status == 304);
    }
    if (bodyless)  // ends at once; letting it end keeps its connection for the next exchange
        DriveUntil([this] { return m_cancelled; });
    std::lock_guard lock(m_lock);
    if (m_headersReady)
        return 0;
    if (m_cancelled && !m_finished)
        return VnTransferError::kOperationCancelled;
    return m_error != 0 ? m_error : VnTransferError::kInvalidServerResponse;
}

std::uint32_t CVnCurlTransfer::WaitUntilFinished()
{
    DriveUntil([this] { return m_cancelled; });
    std::lock_guard lock(m_lock);
    return m_finished ? m_error : VnTransferError::kOperationCancelled;
}

void CVnCurlTransfer::Complete()
{
    DriveUntil([this] { return m_cancelled; });
}

std::uint32_t CVnCurlTransfer::Read(std::uint8_t* buffer, std::size_t maximum, std::size_t& count)
{
    count = 0;
    DriveUntil([this] { return m_receivedOffset < m_received.size() || m_cancelled || AnswerMakesUploadMoot(); });
    bool answered = false;
    {
        std::lock_guard lock(m_lock);
        answered = m_receivedOffset == m_received.size() && !m_cancelled && !m_finished && AnswerMakesUploadMoot();
    }
    if (answered)
        EndAnswered();
    std::lock_guard lock(m_lock);
    if (m_cancelled)
        return VnTransferError::kOperationCancelled;
    const std::size_t queued = m_received.size() - m_receivedOffset;
    if (queued == 0)
        return m_error;  // the end of the body, or what ended it
    count = std::min(maximum, queued);
    std::memcpy(buffer, m_received.data() + m_receivedOffset, count);
    m_receivedOffset += count;
    if (m_receivedOffset == m_received.size()) {
        m_received.clear();
        m_receivedOffset = 0;
    }
    return 0;
}

void CVnCurlTransfer::Shutdown()
{
    Cancel();
    std::lock_guard drive(m_driveLock);  // the thread driving now notices the cancel and lets go
    if (m_inMulti)
        Finish(CURLE_ABORTED_BY_CALLBACK);
}

int CVnCurlTransfer::OnSeek(void* self, curl_off_t offset, int origin)
{
    auto* transfer = static_cast<CVnCurlTransfer*>(self);
    std::lock_guard lock(transfer->m_lock);
    if (!transfer->m_wholeBody || origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > transfer->m_wholeBody->size())
        return CURL_SEEKFUNC_CANTSEEK;
    transfer->m_wholeOffset = static_cast<std::size_t>(offset);
    transfer->m_uploadTaken = offset;
    return CURL_SEEKFUNC_OK;
}

void CVnCurlTransfer::Cancel()
{
    {
        std::lock_guard lock(m_lock);
        if (m_cancelled || m_finished)
            return;
        m_cancelled = true;
        if (m_spliceWake) {
            const std::uint64_t one = 1;
            (void)!::write(m_spliceWake.Get(), &one, sizeof one);
        }
    }
    curl_multi_wakeup(m_multi);
}

bool CVnCurlTransfer::HeadersReady()
{
    std::lock_guard lock(m_lock);
    return m_headersReady;
}

std::string CVnCurlTransfer::RawHeaders()
{
    std::lock_guard lock(m_lock);
    return m_headers;
}

long CVnCurlTransfer::StatusCode()
{
    std::lock_guard lock(m_lock);
    const std::size_t blank = m_headers.find(' ');
    return blank == std::string::npos ? 0 : std::atol(m_headers.c_str() + blank + 1);
}

unsigned long CVnCurlTransfer::OfferedSchemes(bool proxy)
{
    std::lock_guard drive(m_driveLock);  // not while curl works on the handle
    long offered = 0;
    if (m_easy == nullptr || curl_easy_getinfo(m_easy, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL,
                                               &offered) != CURLE_OK)
        return 0;
    return static_cast<unsigned long>(offered);
}

std::string CVnCurlTransfer::EffectiveMethod()
{
    std::lock_guard lock(m_lock);
    return m_method;
}

std::string CVnCurlTransfer::EffectiveUrl()
{
    std::lock_guard lock(m_lock);
    return m_effectiveUrl;
}
