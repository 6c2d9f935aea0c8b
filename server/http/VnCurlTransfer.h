// One HTTP exchange on curl's multi interface with the blocking steps the transceiver is made of:
// under way, write body bytes, end the body, wait for the final response headers, read body bytes.
// Each step drives curl on its caller's thread until what it waits for has happened, so an
// exchange needs no thread of its own and a reader that stops reading stops the transfer (TCP
// then holds the peer back). One thread drives at a time; any thread may cancel.
#pragma once

#include "platform/VnFileSystem.h"
#include "server/http/VnPeerCertificate.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VnTransferOptions {
    std::string url;
    std::string verb;                      // canonical upper case; "HEAD" sends no body and reads none
    std::vector<std::string> headerLines;  // "Name: value", without "Content-Length"
    bool sendsBody = false;
    std::int64_t bodyLength = 0;           // announced body length when sendsBody; -1: chunked, ends with EndUpload
    std::size_t receiveBlock = 0;          // bytes curl receives at once; 0: curl's own (16 KiB)
    std::string proxy;                     // "" for direct; the exclusions were applied before
    long proxyConnectTimeoutMs = 0;        // 0: curl's own bound
    std::string proxyUser, proxyPassword;
    std::string user, password;
    // The schemes curl may answer with (CURLAUTH_*): the one chosen from the challenge, once one
    // was seen. A single scheme lets curl send the credentials with the first request, so a body
    // that streams in never has to go out twice. CURLAUTH_NEGOTIATE alone answers with the
    // user's Kerberos ticket, without user name and password; 0 answers nothing.
    unsigned long proxyAuth = CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE;
    unsigned long serverAuth = CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE;
    // A forwarding proxy's exchange gives a redirect to its client instead of following it.
    bool followRedirects = true;
    bool verifyPeer = true;
    bool verifyHost = true;
    // Certificate errors the user accepted, each for one certificate of one server; any other
    // certificate is verified in full.
    std::vector<VnAcceptedCertificate> acceptedCertificates;
};

// The bounds every transfer has, as the platform HTTP client has them by default: connecting
// (name, TCP, proxy tunnel, TLS) may take the connect bound; once connected, a transfer that waits
// for its peer and sees no byte sent or received for the idle bound fails with 12002. Time in
// which nobody waits for the peer (a reader that has not taken what arrived, a body that the client
// has not written yet) is no idle time. Read once per process; VN_HTTP_CONNECT_TIMEOUT_MS and
// VN_HTTP_IDLE_TIMEOUT_MS (milliseconds) change them, so that tests need not wait for long.
struct VnTransferBounds {
    std::chrono::milliseconds connect {60000};
    std::chrono::milliseconds idle {30000};
    long keepAliveIdleSeconds = 60;      // TCP keep-alive: first probe after this long without traffic,
    long keepAliveIntervalSeconds = 15;  // then one every this many seconds
};
const VnTransferBounds& VnProcessTransferBounds();

class CVnCurlTransfer {
public:
    // Bodies above kHighWater waiting for the reader pause the transfer until they drop below kLowWater.
    static constexpr std::size_t kHighWater = 256 * 1024;
    static constexpr std::size_t kLowWater = 64 * 1024;

    // multi stays owned by the caller and must outlive the transfer.
    CVnCurlTransfer(CURLM* multi, VnTransferOptions options);
    ~CVnCurlTransfer();
    CVnCurlTransfer(const CVnCurlTransfer&) = delete;
    CVnCurlTransfer& operator=(const CVnCurlTransfer&) = delete;

    // Sets the exchange up; preloaded body bytes (may be all of them) go out first. Returns a
    // transfer error number when the exchange can't be set up.
    std::uint32_t Start(std::string preloadedBody = {}, bool bodyComplete = false);
    // Sets the exchange up with its whole body, shared with later sends of the same body: curl
    // may send it again (authentication rounds, a 307 or 308) without a copy.
    std::uint32_t StartWhole(std::shared_ptr<const std::string> body);
    // Runs a whole exchange without a body to send; returns its result.
    std::uint32_t Run();
    // Until the connection is up and the request is going out, or the exchange has ended.
    std::uint32_t WaitUntilUnderway();
    // Hands body bytes to the network; returns once they were taken. Once the whole answer is in
    // before the body has gone out, the rest is not wanted: the bytes are dropped, the result is 0
    // and UploadAnswered() holds.
    std::uint32_t Write(const std::uint8_t* data, std::size_t count);
    bool UploadAnswered();
    // The exchange failed while it sent, before any answer: the peer never had the whole request.
    bool FailedBeforeAnswer();
    // No more body bytes; waits for the final response headers.
    std::uint32_t EndUpload();
    std::uint32_t WaitForHeaders();
    std::uint32_t WaitUntilFinished();
    // Up to maximum body bytes; count 0 with result 0 at the end of the body.
    std::uint32_t Read(std::uint8_t* buffer, std::size_t maximum, std::size_t& count);
    // Sends the rest of the body to a non-blocking pipe instead of Read: what waits here first,
    // then what curl hands over, gathered into one write per receive, with curl paused while the
    // pipe is full. A plain HTTP/1 body of announced length with at least kSpliceAtLeast bytes
    // still to come moves from the socket into the pipe by splice(2) instead, without passing
    // through this process (the connection is closed afterwards, as curl has not read the body
    // to its end). Returns at the end of the exchange with its result, or with
    // kConnectionAborted when the pipe's reader has gone (the exchange is cancelled then). rest:
    // bytes that were received but could not be written yet; moved: bytes written to the pipe.
    std::uint32_t PumpTo(int descriptor, std::string& rest, std::uint64_t& moved);
    static constexpr std::int64_t kSpliceAtLeast = 1024 * 1024;
    // Ends the exchange now; waiting steps return kOperationCancelled. The steps also end so when
    // the client call that their thread serves is given up (VnCurrentCallStopToken).
    void Cancel();
    // Cancels and waits until the exchange has let go of the multi handle.
    void Shutdown();
    // Drives until the exchange has ended by itself, so its connection can serve the next one.
    void Complete();

    bool HeadersReady();
    std::string RawHeaders();  // status line and fields, CR LF separated, ending in an empty line
    long StatusCode();
    std::string EffectiveMethod();
    // The URL the final answer came from: the request's own, or where redirects led.
    std::string EffectiveUrl();
    // The exchange's curl handle, for reading what its answer said once it has ended; null
    // before Start.
    CURL* EasyHandle() const { return m_easy; }
    // The schemes the last 407 (proxy) or 401 (server) offered, as CURLAUTH_* bits; 0 for none.
    unsigned long OfferedSchemes(bool proxy);
    // The server certificate of the exchange's TLS handshake, trusted or not.
    VnCertificateFacts PeerCertificate() const { return m_peerCertificate ? m_peerCertificate->Facts() : VnCertificateFacts {}; }

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnUploadRead(char* buffer, size_t size, size_t count, void* self);
    static int OnPrerequisite(void* self, char*, char*, int, int);
    static int OnSeek(void* self, curl_off_t offset, int origin);
    static int OnProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

    bool Configure(std::string preloadedBody, std::shared_ptr<const std::string> wholeBody);
    // The final answer is in whole while curl still waits for body bytes: the answer explains why
    // the rest need not go out (the peer may have stopped reading it). Under m_lock.
    bool AnswerMakesUploadMoot() const;
    // Ends such an exchange as a success, its connection closed (the peer waits for bytes that
    // won't come); the answer stays readable.
    void EndAnswered();
    // Drives curl until done() (checked under m_lock) holds, or the exchange ended.
    template <typename Condition>
    void DriveUntil(Condition done);
    void Finish(CURLcode code);  // under m_driveLock
    void TakeCandidateHeaders();  // under m_lock
    bool NeedsDriverAttention();  // under m_lock
    // PumpTo's descriptor: writes what waits in m_received, as much as it takes now.
    void FlushToSink();  // under m_lock
    // At a 307's or 308's status line: a body that can't be sent again doesn't follow it. Under m_lock.
    void KeepRedirectWithoutBody();
    bool SinkWaitsForRoom() const;  // under m_lock
    // OnBody's path while PumpTo runs; the same results as OnBody.
    size_t TakeBodyForSink(const char* data, size_t length);  // under m_lock
    // Whether the answer's body may go from the socket straight into PumpTo's pipe: plain
    // HTTP/1 without a TLS layer, an announced length, not chunked.
    bool BodyMaySpliceThrough();
    // The socket of the exchange's connection while curl reads the body; CURL_SOCKET_BAD when
    // it can't be told (one past FD_SETSIZE included). Under m_driveLock.
    curl_socket_t TransferSocket();
    // Splices the rest of the body into the pipe and ends the exchange with its outcome; false
    // (nothing done) when curl has taken more than it handed over, or too little is left.
    bool SpliceRest(int pipe);
    // SpliceRest's waits: for room in the pipe, or (with the idle bound) for bytes on the socket;
    // false when the wait ended by the idle bound, a cancel, or (for bytes) the pipe's reader
    // going away.
    bool WaitForRoom(int pipe);
    // Writes what waits in m_received, waiting for room; false when the pipe's reader has gone
    // or the exchange was cancelled.
    bool FlushAllToSink(int pipe);
    bool WaitForBytes(int socket, int pipe);
    // How long the driver may still wait for the peer before the idle bound ends the exchange.
    std::chrono::milliseconds IdleTimeLeft() const;  // under m_lock

    CURLM* m_multi;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    std::shared_ptr<CVnPeerCertificate> m_peerCertificate;
    VnTransferOptions m_options;
    std::mutex m_driveLock;  // held by the thread that drives curl
    bool m_inMulti = false;   // under m_driveLock

    std::mutex m_lock;
    bool m_cancelled = false;
    bool m_finished = false;
    std::uint32_t m_error = 0;
    bool m_underway = false;
    bool m_requestGoneOut = false;  // the connection (and tunnel) is up and the request is going out
    std::chrono::steady_clock::time_point m_lastActivity;  // a byte went or came, or waiting began
    curl_off_t m_progress = 0;  // body bytes received plus sent, as curl counts them

    std::shared_ptr<const std::string> m_wholeBody;  // a body given in one piece, kept for curl to send again
    std::size_t m_wholeOffset = 0;                   // where curl reads m_wholeBody next
    std::string m_upload;          // body bytes not yet taken by curl
    std::int64_t m_uploadTaken = 0;  // body bytes curl has taken
    bool m_uploadAnswered = false;   // the answer came first: the rest of the body was dropped
    bool m_keepsRedirect = false;    // a 307 or 308 that the body can't follow is the answer
    bool m_sendFailed = false;       // sending failed before any answer came
    std::int64_t m_uploadQueued = 0;
    bool m_uploadEnded = false;
    bool m_sendPaused = false;

    std::string m_received;        // body bytes not yet read
    std::size_t m_receivedOffset = 0;
    bool m_receivePaused = false;
    std::int64_t m_bodyDelivered = 0;  // body bytes of the current answer that OnBody took
    bool m_spliceWanted = false;   // PumpTo waits for the moment to splice the rest
    CVnFileDescriptor m_spliceWake;  // an eventfd; Cancel makes it readable while SpliceRest waits
    int m_sinkFd = -1;             // PumpTo's descriptor while it runs
    bool m_sinkBroken = false;     // its reader has gone
    std::uint64_t m_sinkMoved = 0;

    std::string m_currentBlock;    // header block being received
    long m_currentStatus = 0;
    bool m_currentHasLocation = false;
    std::string m_candidateBlock;  // ended block that may still be superseded (redirect, auth)
    std::string m_candidateMethod;
    bool m_headersReady = false;
    std::int64_t m_answerLength = -1;  // the final answer's Content-Length; -1: none
    bool m_answerBodyless = false;     // the final answer has no body whatever its length says
    std::string m_headers;
    std::string m_method;
    std::string m_effectiveUrl;
};

// Initialises curl once per process.
void VnCurlGlobalInit();

// Multi handles with their pools of idle connections, handed from one transceiver to the next so
// that a new request to the same origin finds a connection open, as the platform client's own
// connection pool allows. A handle is used by one transceiver at a time. Handles are kept apart
// by a key (VnConnectionKey): a connection opened for one proxy and one set of credentials never
// serves an exchange with another.
CURLM* VnTakeMultiHandle(const std::string& key = {});
void VnReturnMultiHandle(CURLM* multi, const std::string& key = {});
// What decides whether a kept connection may serve an exchange: the proxy and the credentials
// (passwords only as a hash, so that the key holds none).
std::string VnConnectionKey(const VnTransferOptions& options);
