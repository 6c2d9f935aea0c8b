// Thin RAII wrappers over POSIX TCP sockets for the local proxy and the tunnels: a connected
// socket, a listening socket on 127.0.0.1, and an outgoing connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by socket set-up: a text for creation, binding and accept failures, an error number for
// name resolution and connection failures (text() is then empty).
class CSocketException : public std::runtime_error {
public:
    explicit CSocketException(const std::string& text) : std::runtime_error(text) {}
    explicit CSocketException(int code) : std::runtime_error("socket error " + std::to_string(code)), code_(code) {}
    int code() const { return code_; }
    bool hasCode() const { return code_ != 0; }

private:
    int code_ = 0;
};

class CSocket {
public:
    CSocket();                          // a new IPv4 stream socket
    explicit CSocket(int handle);       // takes an accepted or borrowed descriptor
    CSocket(const CSocket&) = default;  // copies share the descriptor; the last one closes it
    CSocket& operator=(const CSocket&) = default;
    CSocket(CSocket&&) noexcept = default;
    CSocket& operator=(CSocket&&) noexcept = default;
    virtual ~CSocket();

    int GetHandle() const;

    // Everything readable without waiting; empty when nothing is waiting or the peer closed.
    std::vector<std::uint8_t> ReceiveBytes() const;
    // One send call; the number of bytes the kernel accepted, or -1.
    long SendBytes(const void* data, std::size_t length) const;
    long SendBytes(const std::string& bytes) const { return SendBytes(bytes.data(), bytes.size()); }
    // Told when a send has to wait for its peer to take bytes, and when that wait is over.
    class WaitListener {
    public:
        virtual void OnPeerWaitBegins() = 0;
        virtual void OnPeerWaitEnds() = 0;

    protected:
        ~WaitListener() = default;
    };
    // Delivers every byte, waiting for writability; false when the connection failed, or (errno
    // ETIMEDOUT) when the peer took nothing for stallTimeoutMs (-1: no bound). listener, if any,
    // hears of the first wait of this call and of its end.
    bool SendAll(const void* data, std::size_t length, int stallTimeoutMs = -1, WaitListener* listener = nullptr) const;

    // Sends small writes at once: a response head and its body go out without waiting for acks.
    void SetNoDelay() const;

    // Closes the descriptor for every copy now (the peer sees the connection end).
    void Close();

    static unsigned LiveCount();

protected:
    struct Handle;
    explicit CSocket(std::shared_ptr<Handle> handle);
    std::shared_ptr<Handle> handle_;
};

class CSocketServer : public CSocket {
public:
    enum Type { Blocking = 0, NonBlocking = 1 };
    explicit CSocketServer(Type type);  // listening on 127.0.0.1, port chosen by the system

    // None when nothing is pending on a non-blocking socket. When the process has no descriptors
    // left, the pending connection is refused (accepted and closed on a reserved descriptor), the
    // refusal logged, *shortOfDescriptors set and none returned.
    std::optional<CSocket> Accept(bool* shortOfDescriptors = nullptr) const;
    // Sets the reserved descriptor aside now, while descriptors are plentiful.
    static void ReserveDescriptor();
    std::uint16_t GetPort() const;          // 0 when it can't be read
};

class CSocketClient : public CSocket {
public:
    // Connected; IPv4 and IPv6 through getaddrinfo. Each connect waits at most timeoutMs, or until
    // cancelFd (when given) becomes readable (ECANCELED).
    static constexpr int kConnectTimeoutMs = 60000;
    CSocketClient(const std::string& host, int port, int timeoutMs = kConnectTimeoutMs, int cancelFd = -1);
};

// The endpoints this process listens on for clients: a request or connection to one of them from
// the process itself would come back to it without end.
enum class VnOwnEndpoint { LocalProxy, Tunnel };

// Counts the port as an endpoint of its kind while it lives.
class CVnOwnEndpointRegistration {
public:
    CVnOwnEndpointRegistration(VnOwnEndpoint kind, std::uint16_t port);
    ~CVnOwnEndpointRegistration();
    CVnOwnEndpointRegistration(const CVnOwnEndpointRegistration&) = delete;
    CVnOwnEndpointRegistration& operator=(const CVnOwnEndpointRegistration&) = delete;

private:
    VnOwnEndpoint m_kind;
    std::uint16_t m_port;
};

// True when the port is an endpoint of that kind and the host resolves to 127.0.0.1 (or 0.0.0.0).
bool VnTargetsOwnEndpoint(VnOwnEndpoint kind, const std::string& host, int port);
