// The remote side of a tunnel: a direct TCP connection, or one carried by a proxy's "CONNECT".
#pragma once

#include "platform/VnCurlOwners.h"
#include "server/credentials/VnCredentialMode.h"
#include "server/idl/VnInterfaces.h"
#include "server/localproxy/Socket.h"
#include "server/settings/VnProxyList.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef void CURL;

// What a tunnel hands to Connect.
struct VnTunnelConnectionRequest {
    std::string proxy;  // empty: direct
    std::string bypass;
    bool noLocal = false;
    std::string remoteHost;
    int remotePort = 0;
    OLE_HANDLE window = 0;
};

class CWinInetConnect {
public:
    // Puts proxy credentials on the CONNECT transfer; 0, 12032 (send again), or a failure that ends
    // the attempt.
    using ProxyCredentialsProvider =
        std::function<int(const std::string& proxy, CURL* transfer, OLE_HANDLE window, VnCredentialMode mode)>;
    static void SetProxyCredentialsProvider(ProxyCredentialsProvider provider);

    CWinInetConnect() = default;
    ~CWinInetConnect();
    CWinInetConnect(const CWinInetConnect&) = delete;
    CWinInetConnect& operator=(const CWinInetConnect&) = delete;

    // 0 when the remote connection is open; otherwise the error number (or -1). Without mayAskUser
    // the connect runs in background mode even for an interactive tunnel.
    int Connect(const VnTunnelConnectionRequest& request, bool mayAskUser = true);
    void Disconnect();

    bool IsConnected() const { return (m_flags & 1) != 0; }
    void SetInteractive(bool interactive) { m_interactive = interactive; }
    // A descriptor that, once readable, makes a connect in progress give up.
    void SetCancelHandle(int fd) { m_cancelFd = fd; }
    // How long opening the remote connection may take, the proxy's answer to CONNECT included.
    static constexpr long kConnectTimeoutSeconds = 60;
    const std::string& GetRemoteHost() const { return m_remoteHost; }
    int GetRemotePort() const { return m_remotePort; }
    std::optional<CSocket> GetRemoteSocket() const { return m_remoteSocket; }
    // After a failed Connect: the status of the last proxy's answer to CONNECT (0 when none came),
    // and whether the connection or that answer ran out of time.
    long LastProxyStatus() const { return m_lastProxyStatus; }
    bool TimedOut() const { return m_timedOut; }

private:
    int ConnectDirect();
    // listedConnectTimeoutMs: the connect bound of a list entry that another one follows (0: none).
    int ConnectThroughProxy(const VnTunnelConnectionRequest& request, const VnProxyEntry& proxy,
                            const std::string& credentialsTarget, VnCredentialMode mode, long listedConnectTimeoutMs);
    int SaveSocket();

    unsigned m_flags = 0;
    VnCurlPtr m_transfer;
    int m_sourcePort = 0;
    int m_destinationPort = 0;
    std::optional<CSocket> m_remoteSocket;
    std::string m_remoteHost;
    int m_remotePort = 0;
    bool m_interactive = true;
    int m_cancelFd = -1;
    long m_lastProxyStatus = 0;
    bool m_timedOut = false;
};
