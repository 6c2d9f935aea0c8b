#include "server/http/VnConduvaWITransceiver.h"

#include "server/http/ReceiveThreadWrapper.h"

#include "platform/VnHostText.h"
#include "platform/VnLog.h"
#include "platform/VnText.h"
#include "server/credentials/VnAuthSchemes.h"
#include "server/http/ReceiveThreadWrapper.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnHttpsHandler.h"
#include "server/http/VnTransferErrors.h"
#include "server/settings/VnProxyList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

namespace {

// A resend that the error handler keeps asking for stops after this many rounds.
constexpr int kMaxResends = 5;

// The proxy could not be connected to: refused, its name unknown, or the connect timed out.
bool IsUnreachable(std::uint32_t error)
{
    return error == VnTransferError::kCannotConnect || error == VnTransferError::kNameNotResolved ||
           error == VnTransferError::kTimeout;
}

bool IsBodyVerb(const std::string& verb)
{
    return VnEqualNoCase(verb, "POST") || VnEqualNoCase(verb, "OPTIONS") || VnEqualNoCase(verb, "PUT");
}

std::vector<std::string> SplitLines(const std::string& block)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        std::string line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The first occurrence of "Content-Length" (any case) up to and including its line feed goes.
std::string WithoutContentLength(std::string block)
{
    constexpr std::string_view kName = "Content-Length";
    for (std::size_t at = 0; at + kName.size() <= block.size(); ++at) {
        if (::strncasecmp(block.c_str() + at, kName.data(), kName.size()) != 0)
            continue;
        const std::size_t lineFeed = block.find('\n', at);
        block.erase(at, lineFeed == std::string::npos ? std::string::npos : lineFeed - at + 1);
        break;
    }
    return block;
}

bool IsChunkedFraming(const std::string& line)
{
    constexpr std::string_view kName = "Transfer-Encoding:";
    return ::strncasecmp(line.c_str(), kName.data(), kName.size()) == 0 &&
           ::strcasestr(line.c_str() + kName.size(), "chunked") != nullptr;
}

// A probe carries no body, so none of the body's framing either.
std::string WithoutBodyFraming(const std::string& block)
{
    std::string kept;
    for (const std::string& line : SplitLines(WithoutContentLength(block)))
        if (!IsChunkedFraming(line))
            kept += line + "\r\n";
    return kept;
}

std::string HeaderValue(const std::string& block, std::string_view name)
{
    for (const std::string& line : SplitLines(block)) {
        if (line.size() > name.size() && line[name.size()] == ':' && ::strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
            const std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

// "host:port" as the certificate question shows it: the port left out when it is 443.
std::string ShownServer(const std::string& host, long port)
{
    std::string shown = VnBracketedHost(host);
    if (port != 443)
        shown += ":" + std::to_string(port);
    return shown;
}

// The certificate errors that the user may accept, for the one certificate shown.
bool IsAcceptableCertificateError(std::uint32_t error)
{
    return error == VnTransferError::kCertDateInvalid || error == VnTransferError::kCertNameInvalid ||
           error == VnTransferError::kInvalidCertAuthority;
}

}  // namespace

CVnConduvaWITransceiver::CVnConduvaWITransceiver() { VnCurlGlobalInit(); }

CVnConduvaWITransceiver::~CVnConduvaWITransceiver()
{
    _closeAll();
    VnReturnMultiHandle(m_session, m_sessionKey);
}

void CVnConduvaWITransceiver::SetProxy(bool noLocal, const std::string& proxy, const std::string& exclude)
{
    bool changed = false;
    if (noLocal != m_noLocal) {
        m_noLocal = noLocal;
        changed = true;
    }
    if (proxy != m_proxy) {
        m_proxy = proxy;
        changed = true;
    }
    if (exclude != m_exclude) {
        m_exclude = exclude;
        changed = true;
    }
    if (!changed)
        return;
    m_proxyChanged = true;
    m_route.clear();
    EndReceiveDataAsync(true);
    // The next send opens a new session; the proxy itself is a setting of every exchange.
    VnReturnMultiHandle(std::exchange(m_session, nullptr), m_sessionKey);
}

void CVnConduvaWITransceiver::SetRequestCredentials(const std::string& user, const std::string& password)
{
    if (user != m_user)
        m_user = user;
    if (password != m_password)
        m_password = password;
}

CVnConduvaWITransceiver::ReceiveCallback CVnConduvaWITransceiver::SetReceiveCallback(ReceiveCallback callback)
{
    return std::exchange(m_receiveCallback, callback);
}

bool CVnConduvaWITransceiver::CarriesBody(const std::string& verb) const
{
    return IsBodyVerb(verb) || (m_passThrough && m_passThroughBody && !VnEqualNoCase(verb, "HEAD"));
}

VnTransferOptions CVnConduvaWITransceiver::BuildOptions(const VnTransferTarget& target, const std::string& headerBlock)
{
    VnTransferOptions options;
    options.url =
        std::string(target.secure ? "https://" : "http://") + VnHostPort(target.host, target.port) + target.path;
    options.verb = target.verb;
    options.receiveBlock = m_receiveBlock;
    options.sendsBody = CarriesBody(target.verb);
    options.followRedirects = !m_passThrough;
    for (std::string& line : SplitLines(headerBlock)) {
        if (::strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            options.bodyLength = std::atoll(line.c_str() + 15);
            continue;  // curl announces the length it sends itself
        }
        // A forwarding proxy's body of unknown length: curl frames it in chunks as it arrives.
        if (m_passThrough && IsChunkedFraming(line))
            options.bodyLength = -1;
        options.headerLines.push_back(std::move(line));
    }
    const VnProxyEntry entry = CurrentEntry(target);
    options.proxy = entry.CurlProxy();
    // While the list is walked, a listed proxy with an entry after it has a bound of its own, and
    // every entry after the first only what is left of the walk's. Once an entry served, its
    // exchanges (authentication rounds after a dialog, say) have the full bound again.
    const bool entryFollows = !entry.IsDirect() && m_routeIndex + 1 < m_route.size();
    if (!m_routeAnnounced && (entryFollows || m_routeIndex > 0)) {
        const long left = VnRemainingWalkMs(m_routeStart, static_cast<long>(VnProcessTransferBounds().connect.count()));
        options.proxyConnectTimeoutMs =
            std::max(1L, entryFollows ? std::min(VnListedProxyConnectTimeoutMs(), left) : left);
    }
    options.proxyUser = m_proxyUser;
    options.proxyPassword = m_proxyPassword;
    // A probe carries the request's server credentials only once the server asked: the probe
    // meets the challenge first and the scheme is chosen from it.
    if (!m_probe || m_serverPeer.challenged) {
        options.user = m_user;
        options.password = m_password;
    }
    // Until a challenge shows the scheme, curl may answer with any one but Negotiate, which is
    // used only when chosen (it needs the ticket cache, not a password).
    options.proxyAuth = m_proxyPeer.challenged ? m_proxyPeer.scheme : VnPasswordScheme(0);
    options.serverAuth = m_serverPeer.challenged ? m_serverPeer.scheme : VnPasswordScheme(0);
    // The ignore flags that the user set by accepting a certificate error act only on that
    // certificate of that server: a redirect to another server, or another certificate, is
    // verified in full and may be put to the user in turn.
    options.verifyPeer = true;
    options.verifyHost = true;
    options.acceptedCertificates = m_acceptedCertificates;
    return options;
}

VnProxyEntry CVnConduvaWITransceiver::CurrentEntry(const VnTransferTarget& target)
{
    if (m_route.empty()) {
        m_route = VnProxyRoute(m_proxy, m_exclude, m_noLocal, target.host, target.port, target.secure);
        m_routeIndex = 0;
        m_routeAnnounced = false;
        m_routeStart = std::chrono::steady_clock::now();
    }
    return m_route[std::min(m_routeIndex, m_route.size() - 1)];
}

std::string CVnConduvaWITransceiver::CredentialsTarget() const
{
    // The key of stored proxy credentials: the settings' own text for a single proxy, as before;
    // the serving entry's "host:port" in a list.
    if (m_route.size() <= 1 || m_routeIndex >= m_route.size() || m_route[m_routeIndex].IsDirect())
        return m_proxy;
    return m_route[m_routeIndex].HostPort();
}

bool CVnConduvaWITransceiver::FailOver(std::uint32_t error)
{
    if (!IsUnreachable(error) || m_routeIndex >= m_route.size())
        return false;
    const VnProxyEntry& failed = m_route[m_routeIndex];
    if (failed.IsDirect())
        return false;
    VnRememberProxyFailure(failed);
    if (m_routeIndex + 1 >= m_route.size())
        return false;
    if (VnRemainingWalkMs(m_routeStart, static_cast<long>(VnProcessTransferBounds().connect.count())) == 0) {
        const std::string message = "Proxy entry [" + failed.Text() + "] can't be reached, and the connect bound of " +
                                    std::to_string(VnProcessTransferBounds().connect.count()) +
                                    " ms is spent: " + std::to_string(m_route.size() - m_routeIndex - 1) +
                                    " entries are not tried.";
        LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::_sendAuthRequest", message.c_str(),
                   static_cast<int>(error));
        return false;
    }
    ++m_routeIndex;
    const std::string message = "Proxy entry [" + failed.Text() + "] can't be reached, next entry [" +
                                m_route[m_routeIndex].Text() + "].";
    LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::_sendAuthRequest", message.c_str(), static_cast<int>(error));
    return true;
}

std::string CVnConduvaWITransceiver::EffectiveProxy(const VnTransferTarget& target) const
{
    // The entry of the list that serves (or will serve) this execution, "host:port"; "" for direct.
    if (m_route.empty())
        return VnProxyRoute(m_proxy, m_exclude, m_noLocal, target.host, target.port, target.secure).front().HostPort();
    return m_route[std::min(m_routeIndex, m_route.size() - 1)].HostPort();
}

std::string CVnConduvaWITransceiver::PeerName(bool proxy, const VnTransferTarget& target) const
{
    return proxy ? "the proxy " + EffectiveProxy(target) : "the server " + target.host;
}

std::shared_ptr<CVnCurlTransfer> CVnConduvaWITransceiver::CurrentTransfer()
{
    std::lock_guard lock(m_transferLock);
    return m_transfer;
}

void CVnConduvaWITransceiver::CancelTransfer()
{
    if (std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer())
        transfer->Cancel();
}

std::uint32_t CVnConduvaWITransceiver::StartTransfer(const std::string& headerBlock,
                                                     std::shared_ptr<const std::string> wholeBody, bool onThisThread)
{
    if (!m_request)
        return VnTransferError::kInvalidHandle;
    std::shared_ptr<CVnCurlTransfer> previous;
    {
        std::lock_guard lock(m_transferLock);
        previous = std::move(m_transfer);
    }
    if (previous)
        previous->Shutdown();  // one exchange at a time drives the session
    VnTransferOptions options = BuildOptions(*m_request, headerBlock);
    // Kept connections serve only exchanges with the proxy and credentials they were opened with;
    // the session is taken when the first exchange shows which ones these are.
    if (std::string key = VnConnectionKey(options); m_session == nullptr || key != m_sessionKey) {
        VnReturnMultiHandle(std::exchange(m_session, nullptr), m_sessionKey);
        m_sessionKey = std::move(key);
        m_session = VnTakeMultiHandle(m_sessionKey);
        if (m_session == nullptr)
            return _processRetryError(VnTransferError::kNotEnoughMemory, "CVnConduvaWITransceiver::_initConnection",
                                      "Can't open internet connection (InternetOpen)");
    }
    auto transfer = std::make_shared<CVnCurlTransfer>(m_session, std::move(options));
    {
        std::lock_guard lock(m_transferLock);
        m_transfer = transfer;
    }
    if (onThisThread)
        return transfer->Run();
    return wholeBody ? transfer->StartWhole(std::move(wholeBody)) : transfer->Start();
}

std::uint32_t CVnConduvaWITransceiver::_initConnection(bool probe, const VnTransferTarget& target)
{
    if (probe)
        _closeAll();
    m_proxyChanged = false;
    if (!m_connection)
        m_connection = target;
    if (!m_request) {
        m_request = target;
        m_probe = probe;
        if (probe && !m_probeIsRequest)
            m_request->verb = "HEAD";
    }
    return 0;
}

std::uint32_t CVnConduvaWITransceiver::_processRetryError(std::uint32_t error, const char* method, const char* message)
{
    if (error == 0) {
        LogMessage(VN_LOG_ERROR_CODE, method, "Logical error inside _processRetryError", 0);
        return 0;
    }
    if (error == VnTransferError::kForceRetry)
        return error;
    LogMessage(VN_LOG_ERROR_CODE, method, message, static_cast<int>(error));
    const VnServerCertificate certificate = _serverCertificate();
    const std::uint32_t result = CVnHttpsHandler(m_securityFlags, m_window, m_interactive, certificate).Handle(error);
    if (result == VnTransferError::kForceRetry && IsAcceptableCertificateError(error)) {
        if (!certificate.facts.recorded || certificate.facts.fingerprint.empty())
            return error;  // nothing to hold the acceptance to
        m_acceptedCertificates.push_back(
            {certificate.facts.host, certificate.facts.port, certificate.facts.fingerprint, error});
    }
    return result;
}

VnServerCertificate CVnConduvaWITransceiver::_serverCertificate()
{
    VnServerCertificate certificate;
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    if (transfer)
        certificate.facts = transfer->PeerCertificate();
    // The server whose handshake failed, which after a redirect is not the request's.
    if (certificate.facts.recorded && !certificate.facts.host.empty())
        certificate.host = ShownServer(certificate.facts.host, certificate.facts.port);
    else if (m_request)
        certificate.host = ShownServer(m_request->host, m_request->port);
    return certificate;
}

void CVnConduvaWITransceiver::ApplyChallenge(bool proxy, const std::string& challenge, unsigned long offered)
{
    PeerAuthentication& peer = Peer(proxy);
    peer.challenged = true;
    peer.scheme = peer.negotiatePassedOver ? VnPasswordScheme(offered) : VnPreferredScheme(offered);
    // A body that streams in goes out once: only a scheme that curl answers within the first
    // request can take it: Basic, and Negotiate (a Kerberos ticket needs one leg). Anything else
    // gets the whole body with SendRequest, which curl can send again for the handshake.
    const bool streamable = challenge.rfind("Digest", 0) != 0 && challenge.rfind("NTLM", 0) != 0 &&
                            (peer.scheme == CURLAUTH_BASIC || peer.scheme == CURLAUTH_NEGOTIATE);
    (proxy ? m_proxyStreamingAllowed : m_serverStreamingAllowed) = streamable;
}

bool CVnConduvaWITransceiver::TryNegotiate(bool proxy, const VnTransferTarget& target, const std::string& challenge,
                                           unsigned long offered)
{
    const char* method = "CVnConduvaWITransceiver::_sendAuthRequest";
    PeerAuthentication& peer = Peer(proxy);
    std::string reason;
    if (peer.negotiateSent)
        reason = proxy ? "the proxy refused the Kerberos ticket" : "the server refused the Kerberos ticket";
    peer.negotiateSent = false;
    ApplyChallenge(proxy, challenge, offered);
    if (peer.scheme != CURLAUTH_NEGOTIATE)
        return false;
    if (reason.empty())
        reason = VnNegotiateUnavailableReason(proxy ? VnProxyHost(EffectiveProxy(target)) : target.host);
    if (reason.empty()) {
        peer.negotiateSent = true;
        return true;
    }
    peer.negotiatePassedOver = true;
    ApplyChallenge(proxy, challenge, offered);
    VnLogNegotiatePassedOver(method, PeerName(proxy, target), reason, peer.scheme);
    return false;
}

std::uint32_t CVnConduvaWITransceiver::_sendProbe(const std::string& headerBlock)
{
    for (int round = 0;; ++round) {
        // A HEAD probe has no body and is read whole at once: it needs no thread of its own. A
        // request that is its own probe stops at its headers; its body waits for the receiver.
        std::uint32_t error = StartTransfer(headerBlock, std::make_shared<const std::string>(), !m_probeIsRequest);
        if (error == 0 && m_probeIsRequest)
            error = CurrentTransfer()->WaitForHeaders();
        if (error == 0 && !CurrentTransfer()->HeadersReady())
            error = VnTransferError::kInvalidServerResponse;
        if (error == 0) {
            if (!m_proxy.empty() && !m_routeAnnounced) {  // once per execution, not per authentication round
                m_routeAnnounced = true;
                const std::string message = "Proxy entry [" + m_route[m_routeIndex].Text() + "] serves the request.";
                LogMessage(VN_LOG_INFO, "CVnConduvaWITransceiver::_sendAuthRequest", message.c_str());
            }
            return 0;
        }
        if (FailOver(error)) {  // the next entry of the list, within the same execution
            --round;
            continue;
        }
        error = _processRetryError(error, "CVnConduvaWITransceiver::_sendAuthRequest",
                                   "Can't send authorization request (HttpSendRequest)");
        if (error != VnTransferError::kForceRetry || round >= kMaxResends)
            return error;
    }
}

std::uint32_t CVnConduvaWITransceiver::_sendAuthRequest(const std::string& headerBlock, const VnTransferTarget& target,
                                                        VnAuthOutcome& outcome)
{
    const char* method = "CVnConduvaWITransceiver::_sendAuthRequest";
    const std::string probeHeaders = m_probeIsRequest ? headerBlock : WithoutBodyFraming(headerBlock);
    outcome = VnAuthOutcome::ProxyChallenged;
    m_proxyStreamingAllowed = true;
    m_serverStreamingAllowed = true;
    m_proxyPeer = {};
    m_serverPeer = {};
    // Proxy credentials are settled again for every execution, as a fresh connection would.
    VnWipe(m_proxyPassword);
    m_proxyUser.clear();
    VnCredentialMode proxyMode = m_interactive ? VnCredentialMode::Interactive : VnCredentialMode::Background;
    VnCredentialMode serverMode = proxyMode;
    const std::shared_ptr<IVnCredentialProvider> credentials = VnCredentialProvider();

    std::uint32_t result = 0;
    long lastChallenge = 0;  // the challenge (407 or 401) the previous probe met
    bool answered = false;   // the last probe met no challenge
    for (int pass = 0;; ++pass) {
        answered = false;
        if (pass > 0) {
            result = _initConnection(true, target);
            if (result != 0) {
                LogMessage(VN_LOG_ERROR_CODE, method, "_initConnection(true) failed", static_cast<int>(result));
                break;
            }
            // Credentials applied or typed in this execution go first; remembered ones may be
            // the very ones the proxy just refused. A probe that carries a ticket needs none.
            result = m_proxyUser.empty() && !m_proxyPeer.negotiateSent
                         ? credentials->GetProxyCredentials(CredentialsTarget(), nullptr, m_window,
                                                            VnCredentialMode::Background, m_proxyUser, m_proxyPassword)
                         : 0;
            if (result != 0 && result != VnTransferError::kForceRetry) {
                LogMessage(VN_LOG_ERROR_CODE, method, "CVnProxyCredentials::GetProxyCredentials failed",
                           static_cast<int>(result));
                break;
            }
        }
        const bool proxyCredentialsSent = !m_proxyUser.empty() && m_proxyPeer.scheme != CURLAUTH_NEGOTIATE;
        if (const std::uint32_t error = _sendProbe(probeHeaders); error != 0) {
            _closeAll();
            return error;
        }
        const std::shared_ptr<CVnCurlTransfer> probe = CurrentTransfer();
        const long status = probe->StatusCode();
        if (status == 0) {
            result = VnTransferError::kHeaderNotFound;
            LogMessage(VN_LOG_ERROR_CODE, method, "HttpQueryInfo(HTTP_QUERY_STATUS_CODE) failed", static_cast<int>(result));
            break;
        }
        if (lastChallenge != 0 && status != lastChallenge)
            VnLogSchemeServed(method, PeerName(lastChallenge == 407, target), Peer(lastChallenge == 407).scheme);
        lastChallenge = status == 407 || status == 401 ? status : 0;
        answered = lastChallenge == 0;
        if (pass == 0 && status != 407)
            outcome = VnAuthOutcome::Settled;

        result = 0;
        bool negotiating = false;
        // The client of a forwarding proxy answers its server's challenge itself.
        if (status == 401 && m_passThrough) {
            answered = true;
            break;
        }
        if (status == 407 || status == 401) {
            const bool proxy = status == 407;
            // Negotiate answers with the ticket cache, in either mode and without asking.
            negotiating = TryNegotiate(proxy, target,
                                       HeaderValue(probe->RawHeaders(), proxy ? "Proxy-Authenticate" : "WWW-Authenticate"),
                                       probe->OfferedSchemes(proxy));
            if (!negotiating && Peer(proxy).scheme == 0)
                break;  // nothing else can answer: the request brings the challenge back
        }
        if (negotiating) {
            result = VnTransferError::kForceRetry;
        } else if (proxyMode != VnCredentialMode::Background) {
            if (status == 401) {
                result = credentials->GetServerCredentials(m_user, m_password, probe->EasyHandle(), m_window, serverMode);
                serverMode = VnCredentialMode::Ask;
            } else if (status == 407) {
                result = credentials->GetProxyCredentials(CredentialsTarget(), probe->EasyHandle(), m_window, proxyMode, m_proxyUser,
                                                          m_proxyPassword);
                if (result == 0)
                    result = VnTransferError::kForceRetry;
                proxyMode = VnCredentialMode::Ask;
            }
            if (result != 0 && result != VnTransferError::kForceRetry)
                LogMessage(VN_LOG_ERROR_CODE, method, "CVnProxyCredentials::GetProxyCredentials failed.",
                           static_cast<int>(result));
        } else if (status == 407) {
            if (proxyCredentialsSent) {
                // The remembered credentials went out with this probe and the proxy still refuses.
                LogMessage(VN_LOG_ERROR, method, "Background mode: cached proxy credentials are wrong.");
                outcome = VnAuthOutcome::NeedsUser;
                break;
            }
            const std::uint32_t answer =
                credentials->GetProxyCredentials(CredentialsTarget(), probe->EasyHandle(), m_window,
                                                 VnCredentialMode::Background, m_proxyUser, m_proxyPassword);
            if (answer != 0 && answer != VnTransferError::kForceRetry) {
                LogMessage(VN_LOG_ERROR, method, "Background mode: cached proxy credentials are missing.");
                outcome = VnAuthOutcome::NeedsUser;
            } else if (!m_proxyUser.empty()) {
                result = VnTransferError::kForceRetry;  // try the remembered ones on the probe first
            }
        }
        if (result != VnTransferError::kForceRetry)
            break;
        if (pass >= kMaxResends) {
            result = 0;  // the request goes out with the last credentials and brings its answer back
            break;
        }
    }
    if (m_probeIsRequest && answered && result == 0 && outcome != VnAuthOutcome::NeedsUser) {
        // Nobody challenged the request that served as its own probe: its answer is the one.
        m_probe = false;
        m_requestUnderway = true;
        return 0;
    }
    _closeAll();
    return result;
}

std::uint32_t CVnConduvaWITransceiver::SendHeadersAsync(const VnTransferTarget& target, const std::string& headerBlock,
                                                        int attempt)
{
    m_requestUnderway = false;
    if (attempt == 0) {
        m_route.clear();  // every execution chooses again, past failures taken into account
        // A request without a body is its own probe: a challenge is met before any body goes
        // out either way, and when nobody challenges, the request is not sent a second time.
        m_probeIsRequest = !CarriesBody(target.verb);
        std::uint32_t error = _initConnection(true, target);
        if (error != 0) {
            LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::SendHeadersAsync", "_initConnection(true) failed",
                       static_cast<int>(error));
            return error;
        }
        VnAuthOutcome outcome = VnAuthOutcome::Settled;
        error = _sendAuthRequest(headerBlock, target, outcome);
        if (error != 0) {
            LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::SendHeadersAsync", "_sendAuthRequest failed",
                       static_cast<int>(error));
            _closeAll();
            return error;
        }
        if (outcome == VnAuthOutcome::NeedsUser) {
            // The request can't be authenticated without the user: no request is opened, so its
            // next step fails the request. The refused credentials are dropped.
            VnWipe(m_proxyPassword);
            m_proxyUser.clear();
            return 0;
        }
        if (m_requestUnderway)
            return 0;
    }
    m_probeIsRequest = false;
    std::uint32_t error = _initConnection(false, target);
    if (error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::SendHeadersAsync", "_initConnection(false) failed",
                   static_cast<int>(error));
        return error;
    }
    if (CarriesBody(target.verb) && (m_bodyCollected || !m_proxyStreamingAllowed || !m_serverStreamingAllowed))
        return 0;  // headers and body go out together with SendRequest
    for (int round = 0;; ++round) {
        error = StartTransfer(headerBlock, nullptr);
        if (error == 0)
            error = CurrentTransfer()->WaitUntilUnderway();
        if (error == 0)
            return 0;
        error = _processRetryError(error, "CVnConduvaWITransceiver::SendHeadersAsync",
                                   "Can't send ex request (HttpSendRequestEx)");
        if (error != VnTransferError::kForceRetry || round >= kMaxResends)
            return error;
    }
}

std::uint32_t CVnConduvaWITransceiver::SendData(const std::uint8_t* bytes, std::uint32_t count)
{
    for (int round = 0;; ++round) {
        const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
        std::uint32_t error = transfer ? transfer->Write(bytes, count) : VnTransferError::kInvalidHandle;
        if (error == 0)
            return 0;
        error = _processRetryError(error, "CVnConduvaWITransceiver::SendData", "Can't write file. (InternetWriteFile)");
        if (error != VnTransferError::kForceRetry || round >= kMaxResends)
            return error;
    }
}

std::uint32_t CVnConduvaWITransceiver::SendRequest(const std::string& headerBlock,
                                                   std::shared_ptr<const std::string> body)
{
    if (!body)
        body = std::make_shared<const std::string>();
    const std::string headers =
        WithoutContentLength(headerBlock) + "Content-Length: " + std::to_string(body->size()) + "\r\n";
    for (int round = 0;; ++round) {
        std::uint32_t error = m_request ? StartTransfer(headers, body) : VnTransferError::kInvalidHandle;
        if (error == 0)
            error = CurrentTransfer()->WaitForHeaders();
        if (error == 0)
            return 0;
        // curl sends an authentication round on any idle connection, and one that the proxy had
        // closed fails the send. The peer never had the whole request, so it goes again from the
        // whole body on a fresh connection.
        if (round < kMaxResends && CurrentTransfer() && CurrentTransfer()->FailedBeforeAnswer()) {
            LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::SendRequest",
                       "The connection broke before the request had gone out; sending it again.",
                       static_cast<int>(error));
            continue;
        }
        error = _processRetryError(error, "CVnConduvaWITransceiver::_sendAuthRequest",
                                   "Can't send authorization request (HttpSendRequest)");
        if (error != VnTransferError::kForceRetry || round >= kMaxResends) {
            _closeAll();
            return error;
        }
    }
}

bool CVnConduvaWITransceiver::UploadAnswered()
{
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    return transfer && transfer->UploadAnswered();
}

std::uint32_t CVnConduvaWITransceiver::EndSendData()
{
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    const std::uint32_t error = transfer ? transfer->EndUpload() : VnTransferError::kInvalidHandle;
    if (error == 0)
        return 0;
    return _processRetryError(error, "CVnConduvaWITransceiver::EndSendData", "Can't end request. (HttpEndRequest)");
}

std::uint32_t CVnConduvaWITransceiver::ReceiveDataAsync(std::uint8_t* buffer, void* parameter)
{
    if (m_receiveCallback == nullptr) {
        LogMessage(VN_LOG_ERROR, "CVnConduvaWITransceiver::ReceiveDataAsync", "m_lpfnReceiveDataCallback is not set.");
        return static_cast<std::uint32_t>(-1);
    }
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    for (int resends = 0;;) {
        std::size_t count = 0;
        std::uint32_t error = transfer ? transfer->Read(buffer, 4096, count) : VnTransferError::kInvalidHandle;
        if (error != 0) {
            error = _processRetryError(error, "CVnConduvaWITransceiver::ReceiveDataAsync",
                                       "Can't read response. (InternetReadFile)");
            if (error == VnTransferError::kForceRetry && ++resends <= kMaxResends)
                continue;
            return error;
        }
        const std::uint32_t status = m_receiveCallback(buffer, 4096, static_cast<std::uint32_t>(count), parameter);
        if (status == ReceiveThreadWrapper::kSwitchToSink)
            return status;  // the body goes on through PumpBodyTo
        if (status != 0) {
            LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::ReceiveDataAsync", "m_lpfnReceiveDataCallback failed",
                       static_cast<int>(status));
            return status;
        }
        if (count == 0)
            return 0;
    }
}

std::uint32_t CVnConduvaWITransceiver::PumpBodyTo(int descriptor, std::string& rest, std::uint64_t& moved)
{
    moved = 0;
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    if (!transfer)
        return VnTransferError::kInvalidHandle;
    const std::uint32_t error = transfer->PumpTo(descriptor, rest, moved);
    if (error != 0)
        LogMessage(VN_LOG_ERROR_CODE, "CVnConduvaWITransceiver::PumpBodyTo", "Can't move the response to its descriptor.",
                   static_cast<int>(error));
    return error;
}

void CVnConduvaWITransceiver::_closeHandleInternet()
{
    std::shared_ptr<CVnCurlTransfer> transfer;
    {
        std::lock_guard lock(m_transferLock);
        transfer = std::move(m_transfer);
    }
    if (transfer)
        transfer->Shutdown();
    m_request.reset();
}

void CVnConduvaWITransceiver::_closeAll()
{
    _closeHandleInternet();
    m_connection.reset();
}

std::uint32_t CVnConduvaWITransceiver::EndReceiveDataAsync(bool closeAll)
{
    if (closeAll)
        _closeAll();
    else
        _closeHandleInternet();
    return 0;
}

std::string CVnConduvaWITransceiver::EffectiveUrl()
{
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    return transfer && transfer->HeadersReady() ? transfer->EffectiveUrl() : std::string();
}

std::uint32_t CVnConduvaWITransceiver::QueryHeaders(int level, std::string& text)
{
    text.clear();
    const std::shared_ptr<CVnCurlTransfer> transfer = CurrentTransfer();
    if (!transfer)
        return VnTransferError::kInvalidHandle;
    if (!transfer->HeadersReady())
        return VnTransferError::kIncorrectHandleState;
    switch (level) {
    case VnQueryLevel::kRawHeadersCrLf:
        text = transfer->RawHeaders();
        break;
    case VnQueryLevel::kStatusCode:
        text = std::to_string(transfer->StatusCode());
        break;
    case VnQueryLevel::kRequestMethod:
        text = transfer->EffectiveMethod();
        break;
    case VnQueryLevel::kWwwAuthenticate:
        text = HeaderValue(transfer->RawHeaders(), "WWW-Authenticate");
        break;
    case VnQueryLevel::kProxyAuthenticate:
        text = HeaderValue(transfer->RawHeaders(), "Proxy-Authenticate");
        break;
    default:
        break;  // an unknown level names no header: absent, which is no failure
    }
    return 0;
}

std::uint32_t CVnConduvaWITransceiver::_lastRequestVerb(std::string& verb)
{
    const std::uint32_t error = QueryHeaders(VnQueryLevel::kRequestMethod, verb);
    if (error != 0 && error != VnTransferError::kHeaderNotFound)
        LogMessage(VN_LOG_ERROR_CODE, "_lastRequestVerb::_sendAuthRequest", "HttpQueryInfo(HTTP_QUERY_REQUEST_METHOD) failed",
                   static_cast<int>(error));
    return error == VnTransferError::kHeaderNotFound ? 0 : error;
}
