// One client connection of the local proxy: reads HTTP requests one after the other (pipelined
// ones in order), runs each as a web request of the server with the proxy's settings, and writes
// the responses back.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/localproxy/Socket.h"
#include "server/settings/VnConfigData.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class CVnHTTPHeaders;
class CVnQueueWriteStream;
class CVnQueueReadStream;
class CVnWebRequest;
class CWinInetConnect;

// Where the header block that starts the text ends: the first empty line, ended by CR LF or by a
// bare LF, whichever comes first. None while the block is incomplete.
struct VnHeaderEnd {
    std::size_t headerLength;  // the block up to and with the line end of its last field
    std::size_t bodyStart;     // past the empty line
};
std::optional<VnHeaderEnd> VnFindHeaderEnd(std::string_view text, std::size_t from = 0);

// The token this process puts into the Via header of what its local proxies forward; a request
// that already carries it has come round to this process again.
const std::string& VnLocalProxyViaToken();

class CVnProxySocket {
public:
    // The largest request head taken (431 beyond).
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    // A connection that sends nothing for this long is closed; VN_LOCALPROXY_IDLE_MS overrides it.
    static constexpr int kIdleTimeoutMs = 120 * 1000;
    // A client that takes none of its answer for this long is closed, so that it holds no thread of
    // the pool; VN_LOCALPROXY_SEND_TIMEOUT_MS overrides it.
    static constexpr int kSendTimeoutMs = 60 * 1000;
    // A chunked request body streams to the peer as it arrives; one that must be collected (a
    // peer that asked for Digest or NTLM may need it twice) is taken up to this size, 413 beyond.
    static constexpr std::size_t kMaxChunkedBodyBytes = 64 * 1024 * 1024;

    // owner: what the tunnels asked for with CONNECT belong to (their links end with it);
    // cancelFd: readable once the proxy goes away, which ends a connect in progress.
    CVnProxySocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window, const void* owner = nullptr,
                   int cancelFd = -1);
    ~CVnProxySocket();
    CVnProxySocket(const CVnProxySocket&) = delete;
    CVnProxySocket& operator=(const CVnProxySocket&) = delete;

    // The idle bound in force: kIdleTimeoutMs or VN_LOCALPROXY_IDLE_MS, read once per process.
    static int IdleTimeoutMs();
    // The send bound for a new proxy: kSendTimeoutMs or VN_LOCALPROXY_SEND_TIMEOUT_MS, read now.
    static int SendTimeoutMs();
    // The bound on a client (or a tunnel's remote) that takes nothing, and who hears of the waits
    // for it (the pool, which serves other connections meanwhile).
    void SetPeerWait(int sendTimeoutMs, CSocket::WaitListener* listener);
    int Handle() const { return m_client.GetHandle(); }
    // The client's descriptor is readable: takes what arrived and serves every request it
    // completes. True while the connection waits for more bytes from its client; false once it
    // is to end (the client closed it, an exchange failed, or Stop was called).
    bool OnReadable();
    // Ends OnReadable from another thread and closes the connection.
    void Stop();
    // Closes the connection and gives its buffers back; called by the thread that served it.
    void Close();

private:
    enum class Step { NeedMore, Served, Close };

    Step Advance();
    Step ReadHead();
    Step PassBody();
    bool OpenRequestStream();
    Step TakeChunks();
    void PassChunkData(std::size_t count);
    enum class Arrival { Bytes, Nothing, Closed };
    Arrival ReadAvailable();
    // Checks the head and prepares the web request; false when the request was refused or the
    // connection became a tunnel.
    bool StartExchange(const std::string& head);
    bool TakeTarget(const std::string& target, std::string& url);
    void RemoveHopByHopFields(const std::string& head);
    // CONNECT: a remote connection chosen and opened as a tunnel's, then relayed by the tunnels.
    void OpenTunnel(const std::string& authority);
    void RefuseTunnel(const CWinInetConnect& connection, int result);
    bool IsLoop(const std::string& url);
    HRESULT Execute();
    bool BeginReceiving(const std::shared_ptr<CVnQueueReadStream>& body);
    // head: the response head while it has not gone out; it goes with the first bytes.
    bool SendQueued(CVnQueueReadStream& body, bool chunked, std::string& head);
    HRESULT SendBody(CVnQueueReadStream& body, bool chunked, std::string head);
    HRESULT BodyBrokeOff(const std::string& unsentHead);
    void PrepareNextExchange();
    // Answers with the status and closes after it; one log record names the client's port and why.
    void Refuse(int status, const char* reason, const std::string& explanation, const char* logReason = nullptr);
    bool Send(const std::string& bytes);

    CSocket m_client;
    int m_clientPort = 0;
    CConfigData m_configuration;
    OLE_HANDLE m_window;
    const void* m_owner;
    int m_cancelFd;
    int m_sendTimeoutMs = kSendTimeoutMs;
    CSocket::WaitListener* m_peerWaitListener = nullptr;
    bool m_handedOver = false;  // the client's connection is a tunnel's now
    std::atomic<bool> m_stopping {false};
    std::mutex m_stopLock;  // the client descriptor and the exchange's body and request, which Stop ends
    std::shared_ptr<CVnQueueReadStream> m_currentBody;
    std::shared_ptr<CVnWebRequest> m_currentRequest;

    std::string m_input;        // received and not yet taken by a request
    std::size_t m_scanFrom = 0; // where the search for the end of the head goes on
    bool m_readingHead = true;
    std::uint64_t m_bodyLeft = 0;
    // A chunked body: the bytes of the chunk under way, whether its line end or the trailer is
    // next, and how much of the body was passed on.
    bool m_chunked = false;
    std::uint64_t m_chunkLeft = 0;
    bool m_chunkDataEnd = false;
    bool m_chunkTrailer = false;
    std::uint64_t m_chunkedTaken = 0;
    bool m_closeAfterExchange = false;
    std::string m_method;

    std::shared_ptr<CVnWebRequest> m_webRequest;
    std::shared_ptr<CVnHTTPHeaders> m_requestHeaders;
    std::shared_ptr<CVnQueueWriteStream> m_requestStream;
};
