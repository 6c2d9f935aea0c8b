// Drives one web request through the HTTP client: opens the session, the connection target and
// the request, settles authentication with a probe (a HEAD ahead of a request with a body; a
// request without one is its own probe), sends headers and body, ends the request and reads the
// response. Every step blocks its caller until the client is done and answers with a transfer
// error number (0 for success).
#pragma once

#include "server/http/VnCurlTransfer.h"
#include "server/http/VnHttpSeams.h"
#include "server/idl/VnInterfaces.h"
#include "server/settings/VnProxyList.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the request sends: host, verb, path with query, version text, port, scheme.
struct VnTransferTarget {
    std::string host;
    std::string verb;
    std::string path;
    std::string version;  // always empty: the client's default
    std::int32_t port = 0;
    bool secure = false;
};

namespace VnQueryLevel {
constexpr int kStatusCode = 19;
constexpr int kRawHeadersCrLf = 22;
constexpr int kWwwAuthenticate = 40;
constexpr int kRequestMethod = 45;
constexpr int kProxyAuthenticate = 78;
}  // namespace VnQueryLevel

// What the authentication probe settled, by the numbers the logs have always shown.
enum class VnAuthOutcome : int {
    Settled = 0,          // the first probe met no proxy challenge
    ProxyChallenged = 1,  // the first probe met a proxy challenge, answered in later passes
    NeedsUser = 2,        // background mode: the proxy can't be answered without the user
};

class CVnConduvaWITransceiver {
public:
    // Called for every received block; a non-zero status stops receiving.
    using ReceiveCallback = std::uint32_t (*)(const std::uint8_t* block, std::uint32_t bufferSize,
                                              std::uint32_t byteCount, void* parameter);

    CVnConduvaWITransceiver();
    ~CVnConduvaWITransceiver();
    CVnConduvaWITransceiver(const CVnConduvaWITransceiver&) = delete;
    CVnConduvaWITransceiver& operator=(const CVnConduvaWITransceiver&) = delete;

    void SetProxy(bool noLocal, const std::string& proxy, const std::string& exclude);
    void SetRequestCredentials(const std::string& user, const std::string& password);
    void SetWindowHandle(OLE_HANDLE window) { m_window = window; }
    void SetInteractive(bool interactive) { m_interactive = interactive; }
    // Bytes curl receives at once (0: curl's own 16 KiB); larger blocks mean fewer calls per body.
    void SetReceiveBlock(std::size_t bytes) { m_receiveBlock = bytes; }
    bool IsInteractive() const { return m_interactive; }
    // For a forwarding proxy's exchange: redirects and the server's 401 go back to the client
    // (the proxy's 407 is still answered here); a method other than the engine's own carries a
    // body when hasBody says so.
    void SetPassThrough(bool passThrough, bool hasBody)
    {
        m_passThrough = passThrough;
        m_passThroughBody = hasBody;
    }
    ReceiveCallback SetReceiveCallback(ReceiveCallback callback);

    // Blocks until the headers are underway (or the probe has ended the attempt).
    std::uint32_t SendHeadersAsync(const VnTransferTarget& target, const std::string& headerBlock, int attempt);
    std::uint32_t SendData(const std::uint8_t* bytes, std::uint32_t count);
    // Headers and the whole body in one go; curl may send the body again (authentication rounds,
    // a 307 or 308) from the shared text.
    std::uint32_t SendRequest(const std::string& headerBlock, std::shared_ptr<const std::string> body);
    // A collected body goes out with SendRequest: SendHeadersAsync only settles authentication.
    void SetBodyCollected(bool collected) { m_bodyCollected = collected; }
    // The answer came before the body had gone out; the rest of the body was not wanted.
    bool UploadAnswered();
    std::uint32_t EndSendData();
    // Blocks: reads the whole response through the receive callback before it returns.
    std::uint32_t ReceiveDataAsync(std::uint8_t* buffer, void* parameter);
    // Runs synchronously: the transfer's handles are closed when it returns.
    std::uint32_t EndReceiveDataAsync(bool closeAll);
    // The rest of the response body to a descriptor instead of the receive callback (see
    // CVnCurlTransfer::PumpTo).
    std::uint32_t PumpBodyTo(int descriptor, std::string& rest, std::uint64_t& moved);
    std::uint32_t QueryHeaders(int level, std::string& text);
    // Where the answer that QueryHeaders reads came from (after redirects); empty before it.
    std::string EffectiveUrl();
    std::uint32_t _lastRequestVerb(std::string& verb);
    bool IsProxyStreamingAllowed() const { return m_proxyStreamingAllowed; }
    bool IsServerStreamingAllowed() const { return m_serverStreamingAllowed; }

    // Ends a transfer in progress at once (its waiting steps return), from any thread.
    void CancelTransfer();

private:
    std::uint32_t _initConnection(bool probe, const VnTransferTarget& target);
    std::uint32_t _sendAuthRequest(const std::string& headerBlock, const VnTransferTarget& target,
                                   VnAuthOutcome& outcome);
    std::uint32_t _processRetryError(std::uint32_t error, const char* method, const char* message);
    // The server of the request and the certificate its last handshake showed.
    VnServerCertificate _serverCertificate();
    std::uint32_t _sendProbe(const std::string& headerBlock);
    void _closeHandleInternet();
    void _closeAll();

    bool CarriesBody(const std::string& verb) const;
    VnTransferOptions BuildOptions(const VnTransferTarget& target, const std::string& headerBlock);
    // The entry of the proxy list that the next exchange goes through (the route is chosen on first use).
    VnProxyEntry CurrentEntry(const VnTransferTarget& target);
    std::string CredentialsTarget() const;
    // After an exchange failed with error: moves to the next entry when the current proxy could not
    // be reached and one is left; remembers the unreachable proxy.
    bool FailOver(std::uint32_t error);
    // wholeBody: the whole body (none for a body that streams in with SendData).
    std::uint32_t StartTransfer(const std::string& headerBlock, std::shared_ptr<const std::string> wholeBody,
                                bool onThisThread = false);
    std::shared_ptr<CVnCurlTransfer> CurrentTransfer();
    // How the proxy or the server is answered in this execution.
    struct PeerAuthentication {
        bool challenged = false;           // a challenge was met
        unsigned long scheme = 0;          // the CURLAUTH_* scheme chosen from it; 0: none can answer
        bool negotiateSent = false;        // the last probe carried a Kerberos ticket
        bool negotiatePassedOver = false;  // Negotiate can't serve: the next scheme answers
    };
    PeerAuthentication& Peer(bool proxy) { return proxy ? m_proxyPeer : m_serverPeer; }
    // The scheme and streaming for the next exchange from a challenge (text, offered CURLAUTH_* bits).
    void ApplyChallenge(bool proxy, const std::string& challenge, unsigned long offered);
    // Negotiate comes first when offered and a ticket for the peer can be had; otherwise it is
    // passed over (logged) for the next scheme. True when the probe goes again with the ticket.
    bool TryNegotiate(bool proxy, const VnTransferTarget& target, const std::string& challenge, unsigned long offered);
    std::string EffectiveProxy(const VnTransferTarget& target) const;
    std::string PeerName(bool proxy, const VnTransferTarget& target) const;

    CURLM* m_session = nullptr;                     // the connection pool
    std::string m_sessionKey;                       // the proxy and credentials its connections were opened with
    std::optional<VnTransferTarget> m_connection;   // where the connection goes
    std::optional<VnTransferTarget> m_request;      // the opened request (verb HEAD for a probe)
    std::mutex m_transferLock;
    std::shared_ptr<CVnCurlTransfer> m_transfer;    // the exchange of the last send

    ReceiveCallback m_receiveCallback = nullptr;
    bool m_proxyChanged = true;
    bool m_noLocal = false;
    bool m_proxyStreamingAllowed = true;
    bool m_serverStreamingAllowed = true;
    bool m_bodyCollected = false;
    std::string m_proxy;
    std::string m_user;
    std::string m_password;
    std::string m_exclude;
    std::vector<VnProxyEntry> m_route;  // this execution's entries, in the order they are tried
    std::size_t m_routeIndex = 0;
    bool m_routeAnnounced = false;  // the log named the serving entry
    std::chrono::steady_clock::time_point m_routeStart;  // the walk of the route began: it shares one connect bound
    std::string m_proxyUser;
    std::string m_proxyPassword;
    PeerAuthentication m_proxyPeer;
    PeerAuthentication m_serverPeer;
    bool m_probe = false;  // the opened request is a probe
    bool m_probeIsRequest = false;   // a bodiless request probes with its own verb, not with HEAD
    bool m_requestUnderway = false;  // the last probe's exchange is the request itself
    OLE_HANDLE m_window = 0;
    bool m_interactive = true;
    bool m_passThrough = false;
    bool m_passThroughBody = false;
    std::size_t m_receiveBlock = 0;
    std::uint32_t m_securityFlags = 0;
    std::vector<VnAcceptedCertificate> m_acceptedCertificates;  // what the user accepted, certificate by certificate
};
