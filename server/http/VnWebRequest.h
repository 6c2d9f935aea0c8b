// One HTTP or HTTPS exchange: URL, verb, request headers, credentials and an optional body.
// Execute returns the request's result once the response headers are in; a receive thread then
// fills the result's body stream while the client reads it (or the caller of Execute receives the
// body itself, see ReceiveBodyOnCaller).
#pragma once

#include "server/http/ReceiveThreadWrapper.h"
#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnQueueWriteStream.h"
#include "server/http/VnWebResult.h"
#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CVnWebRequest : public IVnWebRequest {
public:
    enum Mode : int { WithoutBody = 0, CachedBody = 1, InstantBody = 2, Invalid = 3 };

    CVnWebRequest();
    ~CVnWebRequest() override;

    HRESULT AddHeader(const std::string& key, const std::string& value) override;
    HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) override;
    HRESULT get_UserAgent(std::string& value) override;
    HRESULT put_UserAgent(const std::string& value) override;
    HRESULT get_UserName(std::string& value) override;
    HRESULT put_UserName(const std::string& value) override;
    HRESULT get_Password(std::string& value) override;
    HRESULT put_Password(const std::string& value) override;
    HRESULT get_url(std::string& value) override;
    HRESULT put_url(const std::string& value) override;
    HRESULT get_method(std::string& value) override;
    HRESULT put_method(const std::string& value) override;
    HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) override;
    HRESULT Execute(std::shared_ptr<IVnWebResult>& result) override;

    // What every creator runs right after creating a request.
    void InitRequest(const std::string& url, const std::string& method, const CConfigData& settings, OLE_HANDLE window);
    Mode GetMode() const { return m_mode; }
    // For a client's own request, whose body may go through a pipe: curl receives in blocks of
    // kClientReceiveBlock as curl's own tool does, instead of 16 KiB (the local proxy's many
    // small exchanges keep those).
    static constexpr std::size_t kClientReceiveBlock = 100 * 1024;
    void UseClientReceiveBlocks();
    // The body is received by the caller of Execute, on its own thread, with ReceiveBody, instead
    // of by a receive thread of the request: a caller that passes the body on as it comes (the
    // local proxy) saves the hand-over to another thread and back.
    void ReceiveBodyOnCaller() { m_receiveOnCaller = true; }
    // The request of a forwarding proxy: any method token is sent as it is (with a body when it
    // has a Content-Length or is chunked), and redirects and the server's 401 are its answer, not followed or
    // answered here (docs/http.md). Requests made over the bus never set it.
    void PassThroughAnswers() { m_passThrough = true; }
    // Receives the body Execute announced into the result's stream, on this thread, and ends the
    // stream as the receive thread would; afterBlock runs after every block the stream took, and
    // a false from it ends receiving. Nothing to do when no body was announced.
    void ReceiveBody(const std::function<bool()>& afterBlock);
    // Ends a transfer in progress at once, from any thread (its waiting steps return).
    void CancelTransfer();

    // A transfer error number as the status a client sees.
    static HRESULT MapTransferError(std::uint32_t error);

private:
    void AddDefaultHeaders();
    void DetermineMode();
    // A forwarding proxy's body of unknown length ("Transfer-Encoding: chunked"): streamed to the
    // peer in chunks as it arrives, unless the peer may need it twice (then collected).
    bool IsChunkedPassThrough();
    bool IsBodyExpected();
    HRESULT ExecuteWithoutBody();
    HRESULT ExecuteCachedBody();
    HRESULT ExecuteInstantBody();
    HRESULT PrepareTransceiver();
    HRESULT SendHeadersExecute(int attempt);
    HRESULT GetConnectionInfo();
    HRESULT StartReceiving();
    CVnConduvaWITransceiver& Transceiver();

    static HRESULT WriteToStreamCallback(CVnStreamCallbackContext* context);
    static std::uint32_t OnDataReceived(const std::uint8_t* block, std::uint32_t bufferSize, std::uint32_t byteCount,
                                        void* parameter);
    static void ContentLengthModeThreadProc(ReceiveThreadWrapper* wrapper);
    // The receive path: every block through the transceiver's receive callback (which gets
    // parameter), then the stream's end.
    static void ReceiveThroughCallback(ReceiveThreadWrapper* wrapper, void* parameter);

    CConfigData m_settings;
    std::string m_url;
    std::string m_method;
    std::string m_userName;
    std::string m_password;
    OLE_HANDLE m_window = 0;
    std::shared_ptr<ReceiveThreadWrapper> m_receiveThreadWrapper;
    std::shared_ptr<CVnWebResult> m_result;
    std::shared_ptr<CVnQueueWriteStream> m_bodyStream;
    std::shared_ptr<CVnHTTPHeaders> m_headers;
    bool m_modifiable = true;
    Mode m_mode = Invalid;
    bool m_receiveOnCaller = false;
    bool m_passThrough = false;
    bool m_bodyAnnounced = false;  // Execute left the body to ReceiveBody
};
