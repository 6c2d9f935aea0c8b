/*
 * Opens the remote side of a tunnel, either as a plain TCP connection or through a proxy, where
 * libcurl does the CONNECT or SOCKS handshake and its socket is then taken over. Connect walks the
 * proxy list under one time bound, and moves on only when an entry can't be connected to. After a
 * proxied connect the curl transfer and m_remoteSocket each own a descriptor of the same
 * connection, and Disconnect gives up both. The interactive flag and the cancel descriptor have to
 * be set before Connect to affect it; the credentials provider is shared by the whole process
 * under a lock.
 */
#include "server/localproxy/WinInetConnect.h"

#include "platform/VnHostText.h"
#include "platform/VnLog.h"
#include "platform/VnTransferErrorNumbers.h"
#include "server/credentials/VnAuthSchemes.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The provider's answers and this step's results are ints.
constexpr int kForceRetry = VnTransferError::kForceRetry;
constexpr int kCancelled = VnTransferError::kCancelled;
constexpr int kCannotConnect = VnTransferError::kCannotConnect;
constexpr int kMaxPasses = 10;  // a provider that keeps handing out refused credentials

std::mutex g_providerLock;
CWinInetConnect::ProxyCredentialsProvider g_provider;

// Calls a copy of the provider outside the lock, because a provider may wait for the user and
// other tunnels must not wait with it. With no provider set the answer is kCancelled, which ends
// the attempt.
int AskForProxyCredentials(const std::string& proxy, CURL* transfer, OLE_HANDLE window, VnCredentialMode mode)
{
    CWinInetConnect::ProxyCredentialsProvider provider;
    {
        std::lock_guard guard(g_providerLock);
        provider = g_provider;
    }
    return provider ? provider(proxy, transfer, window, mode) : kCancelled;
}

// An entry's connect bound: what is left of the walk's, and no more than a listed proxy's when
// another entry follows.
long EntryConnectBoundMs(bool entryFollows, long walkLeftMs)
{
    // With 2500 ms left and a listed bound of 10000 ms, both cases give 2500. The floor of 1
    // matters when the time has just run out: ConnectThroughProxy takes 0 as "no bound given" and
    // would fall back to the full 60 seconds.
    return std::max(1L, entryFollows ? std::min(VnListedProxyConnectTimeoutMs(), walkLeftMs) : walkLeftMs);
}

// Ports are stored in network byte order: the bytes 1F 90 become 8080. Any other address family
// gives 0.
int PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// Progress callback of the CONNECT transfer: non-zero ends it.
int CancelRequested(void* cancelFd, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A poll with timeout 0 only looks and doesn't wait. A hang-up or error on the descriptor also
    // counts as a request to cancel, since poll reports those unasked.
    pollfd wait {*static_cast<int*>(cancelFd), POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0 ? 1 : 0;
}

}  // namespace

void CWinInetConnect::SetProxyCredentialsProvider(ProxyCredentialsProvider provider)
{
    std::lock_guard guard(g_providerLock);
    g_provider = std::move(provider);
}

CWinInetConnect::~CWinInetConnect() { Disconnect(); }

// Host and port are stored before anything is tried, so the getters name the wanted target even
// after a failure. The result is that of the last entry tried, or -1 when the route is empty.
int CWinInetConnect::Connect(const VnTunnelConnectionRequest& request, bool mayAskUser)
{
    m_remoteHost = VnBareHost(request.remoteHost);  // "[::1]" from a client connects as "::1"
    m_remotePort = request.remotePort;
    m_lastProxyStatus = 0;
    m_timedOut = false;
    const VnCredentialMode mode =
        m_interactive && mayAskUser ? VnCredentialMode::Interactive : VnCredentialMode::Background;
    // The entries of the proxy list in turn, until one can be connected to.
    const std::vector<VnProxyEntry> route =
        VnProxyRoute(request.proxy, request.bypass, request.noLocal, m_remoteHost, m_remotePort, true);
    int result = -1;
    const auto walkStart = std::chrono::steady_clock::now();
    const long walkBoundMs = kConnectTimeoutSeconds * 1000L;
    for (std::size_t index = 0; index < route.size(); ++index) {
        const VnProxyEntry& entry = route[index];
        // The first entry is tried whatever the clock says. If it uses up the bound in a route of
        // three, index is 1 and the log reports 3 - 1 = 2 entries as not tried.
        if (index > 0 && VnRemainingWalkMs(walkStart, walkBoundMs) == 0) {
            const std::string message = "The connect bound of " + std::to_string(walkBoundMs) +
                                        " ms is spent: " + std::to_string(route.size() - index) +
                                        " entries are not tried.";
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", message.c_str(), result);
            return result;
        }
        // A direct entry that fails, even with ELOOP, lets the walk go on to the next one. A
        // cancel ends it, since the next entry would be cancelled too.
        if (entry.IsDirect()) {
            result = ConnectDirect();
            if (result == 0 || result == ECANCELED)
                return result;
            continue;
        }
        // Stored credentials belong to the settings' own text for a single proxy, to the entry in a list.
        const bool entryFollows = index + 1 < route.size();
        result = ConnectThroughProxy(request, entry, route.size() == 1 ? request.proxy : entry.HostPort(), mode,
                                     EntryConnectBoundMs(entryFollows, VnRemainingWalkMs(walkStart, walkBoundMs)));
        // Only an unreachable proxy leads to the next entry. One that answered and refused, or
        // whose credentials failed, ends the walk with its own result.
        if (result != kCannotConnect)
            return result;
        // A cancelled transfer can also come back as kCannotConnect, so the descriptor is looked
        // at again before the proxy is remembered as failed.
        if (m_cancelFd >= 0 && CancelRequested(&m_cancelFd, 0, 0, 0, 0))
            return result;  // the tunnel is going away: no proxy failed
        VnRememberProxyFailure(entry);
        if (index + 1 < route.size())
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect",
                       ("Proxy entry [" + entry.Text() + "] can't be reached, next entry [" + route[index + 1].Text() + "].").c_str(),
                       result);
    }
    return result;
}

// Returns 0, ELOOP for a target that is one of this process's tunnels, the socket error's own
// code, or -1 when the error carries none.
int CWinInetConnect::ConnectDirect()
{
    // Each client of such a tunnel would open a connection to the tunnel itself, without end.
    if (VnTargetsOwnEndpoint(VnOwnEndpoint::Tunnel, m_remoteHost, m_remotePort)) {
        LogMessage(VN_LOG_ERROR, "CWinInetConnect::Connect", "Connection refused: the remote side is a tunnel of this process.");
        return ELOOP;
    }
    try {
        m_remoteSocket = CSocketClient(m_remoteHost, m_remotePort, kConnectTimeoutSeconds * 1000, m_cancelFd);
        m_flags |= 1;
        return 0;
    } catch (const CSocketException& failure) {
        m_timedOut = failure.code() == ETIMEDOUT;
        return failure.hasCode() ? failure.code() : -1;
    }
}

int CWinInetConnect::ConnectThroughProxy(const VnTunnelConnectionRequest& request, const VnProxyEntry& proxy,
                                         const std::string& credentialsTarget, VnCredentialMode mode,
                                         long listedConnectTimeoutMs)
{
    // Each entry starts with a fresh handle, so no options or credentials set for the previous
    // proxy reach this one.
    m_transfer.reset(curl_easy_init());
    if (!m_transfer) {
        LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "InternetOpen failed.", -1);
        LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "CWinInetConnect::_initonnection failed.", -1);
        return -1;
    }
    CURL* transfer = m_transfer.get();
    const std::string url = "http://" + VnHostPort(m_remoteHost, m_remotePort) + "/";
    curl_easy_setopt(transfer, CURLOPT_URL, url.c_str());
    const std::string proxyUrl = proxy.CurlProxy();
    const bool socks = proxy.kind == VnProxyKind::Socks4 || proxy.kind == VnProxyKind::Socks5;
    curl_easy_setopt(transfer, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(transfer, CURLOPT_NOPROXY, "");
    // The tunnel option makes curl send CONNECT even for an http URL, and CONNECT_ONLY stops it
    // once the connection stands. No request goes to the remote host, and the socket is left for
    // SaveSocket.
    curl_easy_setopt(transfer, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(transfer, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(transfer, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // Keeps curl from using signals for its timeouts, which don't go well with several threads.
    curl_easy_setopt(transfer, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(transfer, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Set after the option in seconds because curl uses whichever of the two was set last.
    if (listedConnectTimeoutMs > 0)  // what is left of the walk's bound, or another entry is waiting
        curl_easy_setopt(transfer, CURLOPT_CONNECTTIMEOUT_MS, listedConnectTimeoutMs);
    // Covers a whole pass, the proxy's answer included, and starts anew with each
    // curl_easy_perform.
    curl_easy_setopt(transfer, CURLOPT_TIMEOUT, kConnectTimeoutSeconds);
    if (m_cancelFd >= 0) {
        // curl calls the progress function only when NOPROGRESS is 0.
        curl_easy_setopt(transfer, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(transfer, CURLOPT_XFERINFOFUNCTION, &CancelRequested);
        curl_easy_setopt(transfer, CURLOPT_XFERINFODATA, &m_cancelFd);
    }

    const std::string peer = "the proxy " + proxy.HostPort();
    bool credentialsAsked = false;
    bool negotiateSent = false;
    bool negotiatePassedOver = false;
    unsigned long scheme = 0;  // the scheme that answered the last challenge
    // Each pass sends the CONNECT again with what the last challenge led to. For a proxy that
    // offers Negotiate and Basic but refuses the ticket: pass 0 gets 407 and turns on Negotiate,
    // pass 1 gets 407 again and asks the provider for a password, pass 2 gets 200.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const CURLcode result = curl_easy_perform(transfer);
        long status = 0;
        curl_easy_getinfo(transfer, CURLINFO_HTTP_CONNECTCODE, &status);
        m_lastProxyStatus = status;
        m_timedOut = result == CURLE_OPERATION_TIMEDOUT;
        // A SOCKS proxy has no CONNECT status, so there curl's own result decides.
        if (result == CURLE_OK && (status == 200 || socks)) {
            if (scheme != 0)
                VnLogSchemeServed("CWinInetConnect::Connect", peer, scheme);
            return SaveSocket();
        }
        // Here the SOCKS proxy was reached but the handshake failed, which ends the walk. The
        // three excepted results fall through to the status 0 case, where the next entry gets its
        // turn.
        if (socks && result != CURLE_COULDNT_CONNECT && result != CURLE_COULDNT_RESOLVE_PROXY &&
            result != CURLE_OPERATION_TIMEDOUT) {
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "SOCKS connect failed.", static_cast<int>(result));
            return -1;
        }
        if (status == 0) {  // the proxy itself could not be reached
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "InternetConnect failed.", kCannotConnect);
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "CWinInetConnect::_initonnection failed.", kCannotConnect);
            return kCannotConnect;
        }
        if (status != 401 && status != 407)
            break;
        long offered = 0;
        curl_easy_getinfo(transfer, CURLINFO_PROXYAUTH_AVAIL, &offered);
        // Negotiate comes first, answered with the ticket cache in either mode and without asking.
        if (!negotiatePassedOver && (offered & CURLAUTH_NEGOTIATE) != 0) {
            // The reason is both the decision and the log text: when it is empty, Negotiate is
            // tried.
            const std::string reason = negotiateSent ? "the proxy refused the Kerberos ticket"
                                                     : VnNegotiateUnavailableReason(proxy.host);
            if (reason.empty()) {
                negotiateSent = true;
                scheme = CURLAUTH_NEGOTIATE;
                VnUseNegotiate(transfer, true);
                continue;
            }
            negotiatePassedOver = true;
            scheme = VnPasswordScheme(static_cast<unsigned long>(offered));
            VnLogNegotiatePassedOver("CWinInetConnect::Connect", peer, reason, scheme);
            curl_easy_setopt(transfer, CURLOPT_PROXYUSERPWD, nullptr);
            // Negotiate has to be masked out, or curl would choose it again ahead of the password
            // schemes.
            curl_easy_setopt(transfer, CURLOPT_PROXYAUTH, CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE);
            if (scheme == 0)
                break;  // no scheme is left that credentials could answer
        }
        scheme = VnPasswordScheme(static_cast<unsigned long>(offered));
        // Background mode gets one answer from the provider; a second challenge means that answer
        // was refused.
        if (mode == VnCredentialMode::Background && credentialsAsked) {
            LogMessage(VN_LOG_ERROR, "CWinInetConnect::Connect", "Background mode: cached proxy credentials are wrong.");
            return -1;
        }
        const int answer = AskForProxyCredentials(credentialsTarget, transfer, request.window, mode);
        credentialsAsked = true;
        // Both 0 and kForceRetry lead to another pass; any other answer is passed up as the
        // result.
        if (answer != 0 && answer != kForceRetry) {
            LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::Connect", "CVnProxyCredentials::GetProxyCredentials failed.", answer);
            return answer;
        }
        // Credentials from memory or the store were refused if the proxy asks again: from then on
        // only the user can help (background mode never asks).
        if (mode != VnCredentialMode::Background)
            mode = VnCredentialMode::Ask;
    }
    // Reached by a status other than 200, 401 or 407, when no scheme is left, or after ten passes.
    LogMessage(VN_LOG_ERROR, "CWinInetConnect::Connect", "Status code not equal to 200.");
    return -1;
}

int CWinInetConnect::SaveSocket()
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_transfer.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) {
        LogMessage(VN_LOG_ERROR_CODE, "CWinInetConnect::SaveSocket", "InternetQueryOption failed.", -1);
        return -1;
    }
    if (socket == CURL_SOCKET_BAD)
        return 0;
    // The transfer keeps its own descriptor until Disconnect; the tunnel relays on a duplicate.
    const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return 0;
    m_remoteSocket = CSocket(own);
    sockaddr_storage local {}, peer {};
    socklen_t length = sizeof local;
    if (::getsockname(own, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        m_sourcePort = PortOf(local);
    // getsockname has overwritten length with the size it used, so it is set again for the second
    // call.
    length = sizeof peer;
    if (::getpeername(own, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        m_destinationPort = PortOf(peer);
    m_flags |= 1;
    return 0;
}

// Can be called again without effect, as the destructor does after an earlier Disconnect.
void CWinInetConnect::Disconnect()
{
    m_transfer.reset();
    if (m_remoteSocket)
        m_remoteSocket->Close();
    m_remoteSocket.reset();
    m_flags &= ~1u;
}
