// One client connection of the local proxy: collects HTTP requests, runs each as a web request of
// the server with the proxy's settings, and writes the responses back.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/localproxy/Socket.h"
#include "server/settings/VnConfigData.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CVnHTTPHeaders;
class CVnQueueWriteStream;
class CVnQueueReadStream;
class CVnWebProxy;

class CVnProxySocket {
public:
    CVnProxySocket(CSocket client, const CConfigData& configuration, OLE_HANDLE window, CVnWebProxy* owner);
    ~CVnProxySocket();
    CVnProxySocket(const CVnProxySocket&) = delete;
    CVnProxySocket& operator=(const CVnProxySocket&) = delete;

    // Serves the connection until the client closes it, an exchange fails or Stop is called.
    void Serve();
    // Ends Serve from another thread and closes the connection.
    void Stop();
    bool Finished() const { return m_finished.load(); }

    // Serves one read event: the bytes readable now. Returns 0, or a failure that ends the
    // connection.
    HRESULT Run(std::vector<std::uint8_t> received);

    // Recognises the start of a request and the end of its header block: 0 when the block is
    // complete, 1 while more is needed. Exposed for tests.
    int ParseRequest(std::vector<std::uint8_t>& received);
    const std::string& HeaderText() const { return m_headerText; }
    const std::vector<std::uint8_t>& BodyBlock() const { return m_bodyBlock; }

private:
    int InitHeaders();
    int InitBody(std::vector<std::uint8_t>& received);
    HRESULT Execute();
    HRESULT SendBody(CVnQueueReadStream& body, bool chunked);
    void PrepareNextExchange();
    void Refuse(int status, const char* reason, const char* explanation);
    bool Send(const std::string& bytes);

    CSocket m_client;
    CConfigData m_configuration;
    OLE_HANDLE m_window;
    CVnWebProxy* m_owner;
    int m_stopEvent = -1;  // eventfd: written by Stop
    std::atomic<bool> m_finished {false};
    std::mutex m_bodyLock;  // guards m_currentBody, which Stop ends
    std::shared_ptr<CVnQueueReadStream> m_currentBody;

    std::string m_headerText;
    std::vector<std::uint8_t> m_bodyBlock;
    std::uint32_t m_bodyReceived = 0;
    std::uint32_t m_bodyWritten = 0;
    int m_readingHeaders = 1;
    int m_headersPending = 1;
    int m_bodyPending = 1;
    std::uint32_t m_contentLength = 0;
    bool m_closeAfterExchange = false;
    std::string m_method;

    std::shared_ptr<IVnWebRequest> m_webRequest;
    std::shared_ptr<CVnHTTPHeaders> m_requestHeaders;
    std::shared_ptr<CVnQueueWriteStream> m_requestStream;
};
