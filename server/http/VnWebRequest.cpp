/*
 * Carries out one HTTP exchange at a time for a client: it collects headers and settings, sends
 * the request, and lets the answer's body flow into the result's stream. DetermineMode picks how
 * the body travels: none, collected and sent by Execute, or sent while the client writes it. In
 * that last case get_DataStream already sends the headers, WriteToStreamCallback forwards the
 * queued bytes, and Execute only ends the upload. The request is frozen from get_DataStream until
 * Execute. The answer's body is received on the wrapper's thread or, if so chosen, by the caller
 * through ReceiveBody.
 */
#include "server/http/VnWebRequest.h"

#include "platform/VnText.h"
#include "platform/VnLog.h"
#include "server/http/VnConduvaWITransceiver.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnTransferErrors.h"
#include "platform/VnErrorInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

// Counts sends, not repeats: ExecuteWithoutBody makes at most six, as attempts 0 to 5.
constexpr int kMaxAttempts = 6;

// The executable's string table entries the request uses.
constexpr int kIdsUserAgent = 300;
constexpr int kIdsAcceptEncoding = 301;
constexpr int kIdsAccept = 302;

std::string LoadResourceString(int id)
{
    switch (id) {
    case kIdsUserAgent:
        return "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
    case kIdsAcceptEncoding:
        return " ";
    case kIdsAccept:
        return "*/*";
    default:
        return {};
    }
}

// The receive callback's parameter when the caller of Execute receives the body itself.
struct ReceiveOnCaller {
    ReceiveThreadWrapper* wrapper;
    const std::function<bool()>* afterBlock;
};

// Receive callback for ReceiveBody; the parameter must be a ReceiveOnCaller. The block goes to the
// wrapper first, and a nonzero status from it is passed on without asking afterBlock. The empty
// block skips afterBlock too. When afterBlock returns false, the callback returns 1.
std::uint32_t OnDataReceivedOnCaller(const std::uint8_t* block, std::uint32_t, std::uint32_t byteCount, void* parameter)
{
    const auto* receive = static_cast<const ReceiveOnCaller*>(parameter);
    const int status = receive->wrapper->DeliverBlock(block, static_cast<std::int32_t>(byteCount));
    if (status != 0 || byteCount == 0)
        return static_cast<std::uint32_t>(status);
    return (*receive->afterBlock)() ? 0 : 1;
}

// The upload callback's context: the body stream it drains (its owner) and the transfer.
struct UploadContext final : CVnStreamCallbackContext {
    // A plain pointer, because the stream owns this context through SetWriteCallback; a shared one
    // would make a cycle that keeps both alive.
    CVnQueueWriteStream* stream = nullptr;
    std::shared_ptr<ReceiveThreadWrapper> wrapper;
    HRESULT outcome = S_OK;  // once the body has ended early: why (S_FALSE: the answer came first)
};

}  // namespace

// Ties the parts together once for all exchanges of this request: the wrapper learns which stream
// to end, and the result learns which wrapper fills that stream.
CVnWebRequest::CVnWebRequest()
    : m_receiveThreadWrapper(std::make_shared<ReceiveThreadWrapper>()),
      m_result(std::make_shared<CVnWebResult>()),
      m_bodyStream(std::make_shared<CVnQueueWriteStream>()),
      m_headers(std::make_shared<CVnHTTPHeaders>())
{
    Transceiver().SetReceiveCallback(&CVnWebRequest::OnDataReceived);
    m_receiveThreadWrapper->SetDoneTarget(&m_result->BodyStream());
    m_result->AttachProducer(m_receiveThreadWrapper);
    AddDefaultHeaders();
}

CVnWebRequest::~CVnWebRequest()
{
    // The upload context holds the wrapper; it must not outlive the request's hold on it.
    m_bodyStream->SetWriteCallback(nullptr, nullptr);
}

CVnConduvaWITransceiver& CVnWebRequest::Transceiver() { return m_receiveThreadWrapper->Transceiver(); }

void CVnWebRequest::AddDefaultHeaders()
{
    const std::pair<const char*, int> defaults[] = {
        {"Accept", kIdsAccept}, {"Accept-Encoding", kIdsAcceptEncoding}, {"User-Agent", kIdsUserAgent}};
    for (const auto& [name, id] : defaults) {
        // A default whose text is blank after trimming sets no header at all, rather than one with
        // an empty value.
        const std::string text = VnTrim(LoadResourceString(id), VN_BLANKS_AND_LINE_ENDS);
        if (!text.empty() && m_headers->SetHeader(name, text) != 0)
            break;
    }
}

// The HRESULT keeps only the kind of failure; the number and its words go to the client call
// as its error information.
HRESULT CVnWebRequest::MapTransferError(std::uint32_t error)
{
    HRESULT hr = E_FAIL;
    // Only connection troubles get an HRESULT of their own. A reset gives VN_E_CONNECTION_FAILED
    // and a timeout gives E_FAIL; the error information still tells which number it was. Zero
    // returns before the error information is touched.
    switch (error) {
    case 0:
        return S_OK;
    case VnTransferError::kNameNotResolved:
    case VnTransferError::kCannotConnect:
    case VnTransferError::kConnectionAborted:
    case VnTransferError::kConnectionReset:
        hr = VN_E_CONNECTION_FAILED;
        break;
    default:
        break;
    }
    VnSetErrorInfo(hr, error, VnTransferErrorText(error));
    return hr;
}

// Mostly stores what PrepareTransceiver later uses for each exchange; only the interactive setting
// reaches the transceiver right away.
void CVnWebRequest::InitRequest(const std::string& url, const std::string& method, const CConfigData& settings,
                                OLE_HANDLE window)
{
    m_url = url;
    put_method(method);
    m_settings = settings;
    Transceiver().SetInteractive(settings.IsInteractive());
    m_window = window;
}

void CVnWebRequest::UseClientReceiveBlocks() { Transceiver().SetReceiveBlock(kClientReceiveBlock); }

HRESULT CVnWebRequest::AddHeader(const std::string& key, const std::string& value)
{
    if (!m_modifiable)
        return VN_E_REQUEST_FROZEN;
    // A line break would end the header line and start another one of the caller's making.
    const auto breaksLine = [](const std::string& text) {
        // The length 3 is given because the set itself holds a NUL, which would otherwise end the
        // string after CR and LF.
        return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    if (breaksLine(key) || breaksLine(value)) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::AddHeader", "Header name or value holds CR, LF or NUL; refused.");
        return E_INVALIDARG;
    }
    // S_FALSE is a success code, so a caller that tests only with FAILED won't notice that the
    // header was not set.
    return m_headers->SetHeader(key, value) == 0 ? S_OK : S_FALSE;
}

HRESULT CVnWebRequest::get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers)
{
    // Hands out the request's own header collection, not a copy: headers added later show up in
    // it.
    headers = m_headers;
    return S_OK;
}

HRESULT CVnWebRequest::get_UserAgent(std::string& value)
{
    std::string found;
    // Without the header the caller's value is left as it was.
    if (m_headers->GetHeaderValue("User-Agent", found) != 0)
        return S_FALSE;
    value = found;
    return S_OK;
}

HRESULT CVnWebRequest::put_UserAgent(const std::string& value) { return AddHeader("User-Agent", value); }

HRESULT CVnWebRequest::get_UserName(std::string& value)
{
    value = m_userName;
    return S_OK;
}

HRESULT CVnWebRequest::put_UserName(const std::string& value)
{
    // After get_DataStream the credentials may already have gone to the transceiver, so a change
    // is refused until Execute lifts the freeze.
    if (!m_modifiable)
        return VN_E_REQUEST_FROZEN;
    m_userName = value;
    return S_OK;
}

HRESULT CVnWebRequest::get_Password(std::string& value)
{
    value = m_password;
    return S_OK;
}

HRESULT CVnWebRequest::put_Password(const std::string& value)
{
    if (!m_modifiable)
        return VN_E_REQUEST_FROZEN;
    m_password = value;
    return S_OK;
}

HRESULT CVnWebRequest::get_url(std::string& value)
{
    value = m_url;
    return S_OK;
}

HRESULT CVnWebRequest::put_url(const std::string& value)
{
    if (!m_modifiable)
        return VN_E_REQUEST_FROZEN;
    m_url = value;
    return S_OK;
}

HRESULT CVnWebRequest::get_method(std::string& value)
{
    value = m_method;
    return S_OK;
}

namespace {

const char* const kEngineVerbs[] = {"GET", "HEAD", "DELETE", "TRACE", "CONNECT", "POST", "OPTIONS", "PUT"};

bool IsMethodToken(const std::string& value)
{
    // The check for empty is needed because all_of is true for an empty text. The characters are
    // taken as unsigned because isalnum is undefined for negative values.
    return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

}  // namespace

HRESULT CVnWebRequest::put_method(const std::string& value)
{
    if (!m_modifiable)
        return VN_E_REQUEST_FROZEN;
    for (const char* verb : kEngineVerbs) {
        // Without pass-through the case is put right: "post" is stored as "POST". With
        // pass-through only the exact spelling matches here, so "post" is kept as written below,
        // and DetermineMode then treats it as a method of its own, not as POST.
        if (::strcasecmp(value.c_str(), verb) == 0 && (!m_passThrough || value == verb)) {
            m_method = verb;
            return S_OK;
        }
    }
    // A forwarding proxy's method goes to the server as the client wrote it (methods are case-sensitive).
    if (m_passThrough && IsMethodToken(value)) {
        m_method = value;
        return S_OK;
    }
    m_mode = Invalid;
    return VN_E_UNKNOWN_VERB;
}

// Only counts in pass-through; otherwise a Transfer-Encoding header doesn't change the mode. The
// search ignores case and finds the word within a list, as in "gzip, Chunked".
bool CVnWebRequest::IsChunkedPassThrough()
{
    std::string coding;
    return m_passThrough && m_headers->GetHeaderValue("Transfer-Encoding", coding) == 0 &&
           ::strcasestr(coding.c_str(), "chunked") != nullptr;
}

void CVnWebRequest::DetermineMode()
{
    // Once get_DataStream has frozen the request, Execute must keep its mode: deciding again would
    // restart the count of a body already being written and undo a switch to CachedBody.
    if (!m_modifiable)
        return;
    // Drops the callback of an earlier exchange, so that a body collected this time is not sent
    // off by it.
    m_bodyStream->SetWriteCallback(nullptr, nullptr);
    m_mode = Invalid;
    const bool otherMethod = m_passThrough && std::none_of(std::begin(kEngineVerbs), std::end(kEngineVerbs),
                                                           [this](const char* verb) { return m_method == verb; });
    std::string announced;
    const bool chunked = IsChunkedPassThrough();
    // A method outside the list has a body only if its headers say so: with Content-Length 120 or
    // chunked coding it takes the body path, otherwise it ends up as WithoutBody.
    const bool otherWithBody =
        otherMethod &&
        ((m_headers->GetHeaderValue("Content-Length", announced) == 0 && std::atoll(announced.c_str()) > 0) || chunked);
    if (m_method == "OPTIONS" || m_method == "POST" || m_method == "PUT" || otherWithBody) {
        m_mode = CachedBody;
        std::string length;
        const std::int64_t announced =
            m_headers->GetHeaderValue("Content-Length", length) == 0 ? std::atoll(length.c_str()) : 0;
        // A POST with Content-Length 500 starts a body of 500 bytes that is not collected. Without
        // a length, or with 0, the body is collected and bounded. A chunked one has neither a
        // length nor a bound.
        m_bodyStream->StartBody(announced > 0 ? std::optional<std::int64_t>(announced) : std::nullopt,
                                announced <= 0 && !chunked);
        if (announced > 0 || chunked) {
            // The length is known or not needed, so the bytes can go out as they are written; the
            // callback does that, with a context that keeps the wrapper alive.
            m_mode = InstantBody;
            auto context = std::make_unique<UploadContext>();
            context->stream = m_bodyStream.get();
            context->wrapper = m_receiveThreadWrapper;
            m_bodyStream->SetWriteCallback(&CVnWebRequest::WriteToStreamCallback, std::move(context));
        }
    } else if (m_method == "GET" || m_method == "HEAD" || m_method == "DELETE" || m_method == "TRACE" ||
               m_method == "CONNECT" || otherMethod) {
        m_mode = WithoutBody;
    } else {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::DetermineMode", "Wrong HTTP verb was specified as input parameter.");
    }
    m_modifiable = false;
}

// Returns the stream for the request's body, or S_FALSE and no stream when the mode takes none.
// For a collected body nothing is sent yet. For InstantBody the headers must be out before the
// client gets the stream, because its writes go to the transceiver.
HRESULT CVnWebRequest::get_DataStream(std::shared_ptr<IVnStream>& stream)
{
    DetermineMode();
    if (m_mode == CachedBody) {
        stream = m_bodyStream;
        return S_OK;
    }
    if (m_mode != InstantBody) {
        stream.reset();
        return S_FALSE;
    }
    // The transceiver serves one exchange at a time: an earlier body still arriving ends first.
    m_receiveThreadWrapper->TerminateReceiveThread();
    if (const HRESULT status = PrepareTransceiver(); FAILED(status))
        return status;
    if (const HRESULT sent = SendHeadersExecute(0); FAILED(sent)) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::get_DataStream", "Fail to send headers URL.");
        return sent;
    }
    // The proxy or the server may need the body twice, and streamed bytes would be gone by then.
    // The body is collected instead, and Execute sends the headers anew through ExecuteCachedBody.
    if (!Transceiver().IsProxyStreamingAllowed() || !Transceiver().IsServerStreamingAllowed()) {
        m_mode = CachedBody;
        m_bodyStream->SetWriteCallback(nullptr, nullptr);
        m_bodyStream->CollectBody();
    }
    stream = m_bodyStream;
    return S_OK;
}

// Runs the exchange up to the answer's headers and starts the receiving of the body; result is set
// only on success. It is the same result object each time, so the next Execute reopens the stream
// a client may still hold from this one.
HRESULT CVnWebRequest::Execute(std::shared_ptr<IVnWebResult>& result)
{
    // An earlier body must stop before its stream is reopened, or its bytes would mix with the new
    // body's (a mode 2 request stopped it when the headers went out).
    m_receiveThreadWrapper->TerminateReceiveThread();
    m_result->BodyStream().Reopen();
    m_bodyAnnounced = false;
    DetermineMode();
    // The mode is settled, so the freeze ends here, before any failure can return.
    // ExecuteCachedBody also needs this, since its AddHeader call would be refused on a frozen
    // request.
    m_modifiable = true;
    LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "Before Execute Model");

    HRESULT hr = S_OK;
    switch (m_mode) {
    case WithoutBody:
        hr = ExecuteWithoutBody();
        LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "ExecuteWithoutBody() ... Finished");
        break;
    case CachedBody:
        hr = ExecuteCachedBody();
        LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "ExecuteCachedBody() ... Finished");
        break;
    case InstantBody:
        hr = ExecuteInstantBody();
        LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "ExecuteInstantBody() ... Finished");
        break;
    default:
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::Execute", "Wrong HTTP word was set: can't proceed execute.");
        return E_FAIL;
    }
    if (FAILED(hr)) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::Execute", "Execute failed.");
        return hr;
    }
    if (hr = GetConnectionInfo(); FAILED(hr)) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::Execute", "CVnWebRequest::ReceiveHeadersExecute failed.");
        return hr;
    }
    LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "Before Recive Header");
    if (!IsBodyExpected()) {
        // A HEAD answer's or a 304's length describes a body that is not sent: nothing is missing.
        m_result->BodyStream().SetExpectedLength(0);
        // The expected length has to be 0 before the stream is done: a reader compares the two at
        // the end and could report a HEAD answer with Content-Length 500 as 500 bytes short.
        m_result->BodyStream().Done(true);
        Transceiver().EndReceiveDataAsync(false);
    } else if (hr = StartReceiving(); FAILED(hr)) {
        return hr;
    }
    result = m_result;
    return S_OK;
}

HRESULT CVnWebRequest::StartReceiving()
{
    LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "Before Terminate Receive Thread");
    m_receiveThreadWrapper->TerminateReceiveThread();
    LogMessage(VN_LOG_INFO, "VnWebRequest::Execute", "After Terminate Receive Thread");
    if (m_receiveOnCaller) {
        // Nothing is received yet; the flag lets a single ReceiveBody call do it, and the next
        // Execute clears it if none came.
        m_bodyAnnounced = true;  // ReceiveBody receives it
        return S_OK;
    }
    // The thread reaches result and stream only through the wrapper, so a client that lets go of
    // them ends the transfer instead of the thread keeping them alive.
    ReceiveThreadWrapper* wrapper = m_receiveThreadWrapper.get();
    if (!wrapper->StartReceiveThread([wrapper] { ContentLengthModeThreadProc(wrapper); })) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::Execute", "::CreateThread failed.");
        return E_POINTER;
    }
    return S_OK;
}

// Decides from the status code and the verb whether to receive at all: 200 to a GET has a body,
// while 1xx, 204, 304 and anything answering HEAD have none. A result without a code counts as
// having none.
bool CVnWebRequest::IsBodyExpected()
{
    std::int32_t code = 0;
    if (m_result->get_ResultCode(code) != S_OK)
        return false;
    std::string verb;
    // The transceiver is asked for the verb it sent last, since m_method holds only what the
    // client set and a redirect may change the verb.
    Transceiver()._lastRequestVerb(verb);
    if (verb == "HEAD")
        return false;
    return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

HRESULT CVnWebRequest::ExecuteWithoutBody()
{
    if (const HRESULT status = PrepareTransceiver(); FAILED(status))
        return status;
    // Each round sends the headers again and passes its number on, which is harmless without a
    // body to repeat.
    for (int attempt = 0;; ++attempt) {
        if (const HRESULT sent = SendHeadersExecute(attempt); FAILED(sent)) {
            LogMessage(VN_LOG_ERROR, "CVnWebRequest::ExecuteWithoutBody", "SendHeadersExecute failed.");
            return sent;
        }
        const std::uint32_t error = Transceiver().EndSendData();
        // On attempt 5 the sum is 6 and the retry is no longer granted, so kForceRetry itself is
        // then reported as the error, which maps to E_FAIL.
        if (error == VnTransferError::kForceRetry && attempt + 1 < kMaxAttempts)
            continue;
        if (error == 0)
            return S_OK;
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::ExecuteWithoutBody",
                   "m_ReceiveThreadWrapper->m_pWITransceiver->EndSendData failed.", static_cast<int>(error));
        return MapTransferError(error);
    }
}

HRESULT CVnWebRequest::ExecuteCachedBody()
{
    // A body that went past the bound is not whole: it must not go out as if it were.
    if (m_bodyStream->BodyRefused()) {
        // Empties the queue for its effect alone: StartBody does not clear it, and the leftover
        // would otherwise go out in front of the next body.
        m_bodyStream->TakeAll();
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::ExecuteCachedBody", "The request body was refused; nothing is sent.");
        return VN_E_BODY_TOO_LARGE;
    }
    if (const HRESULT status = PrepareTransceiver(); FAILED(status))
        return status;
    // A chunked body that had to be collected goes out with its length instead.
    if (IsChunkedPassThrough())
        m_headers->RemoveHeader("Transfer-Encoding");
    std::int32_t available = 0;
    m_bodyStream->get_AvailableBytes(available);
    // The count must be read before TakeAll empties the queue and set before GetHeaderBlock is
    // called, or the length sent would not match the body.
    AddHeader("Content-Length", std::to_string(available));
    // The collected body always goes out whole, so that curl can send it again: for an
    // authentication round, and to the new location of a 307 or 308 that came while it was going out.
    CVnConduvaWITransceiver& transceiver = Transceiver();
    transceiver.SetBodyCollected(true);
    const HRESULT sent = SendHeadersExecute(0);
    // Switched off before the result is looked at, so that a failed send doesn't leave the setting
    // on for the next exchange.
    transceiver.SetBodyCollected(false);
    if (FAILED(sent)) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::ExecuteCachedBody", "SendHeadersExecute failed.");
        return sent;
    }
    // TakeAll empties the queue, so this string is the request's only copy of the body; the shared
    // pointer lets the transceiver hold it as long as it needs.
    const std::uint32_t error = transceiver.SendRequest(m_headers->GetHeaderBlock(),
                                                        std::make_shared<const std::string>(m_bodyStream->TakeAll()));
    // Unlike ExecuteWithoutBody, a wish to retry is no failure and starts no new round here;
    // Execute goes on to query the headers.
    if (error == 0 || error == VnTransferError::kForceRetry)
        return S_OK;
    LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::ExecuteCachedBody", "SendRequest failed.", static_cast<int>(error));
    return MapTransferError(error);
}

// Relies on get_DataStream having sent the headers and on the callback having forwarded the body,
// so only the end of the upload is left to do.
HRESULT CVnWebRequest::ExecuteInstantBody()
{
    const std::uint32_t error = Transceiver().EndSendData();
    if (error == 0 || error == VnTransferError::kForceRetry)
        return S_OK;
    LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::ExecuteInstantBody", "EndSendData failed.", static_cast<int>(error));
    return MapTransferError(error);
}

// Must run after DetermineMode, as it tells the transceiver whether a body follows. A resolver
// failure is returned only at the end, when the other settings have been made; callers then send
// nothing.
HRESULT CVnWebRequest::PrepareTransceiver()
{
    std::string proxy;
    std::string bypass;
    const HRESULT status = VnProxyResolver()->GetProxyAddress(m_url, m_settings, proxy, bypass);
    CVnConduvaWITransceiver& transceiver = Transceiver();
    // Only S_OK brings proxy data. Another success code leaves the transceiver's proxy as it is
    // and doesn't stop the request.
    if (status == S_OK)
        transceiver.SetProxy(m_settings.m_ProxyNoLocal, proxy, bypass);
    transceiver.SetPassThrough(m_passThrough, m_mode == CachedBody || m_mode == InstantBody);
    transceiver.SetRequestCredentials(m_userName, m_password);
    transceiver.SetWindowHandle(m_window);
    return status;
}

// Splits m_url anew on each call and sends only the header part of the request. A URL that can't
// be split returns the resolver's own HRESULT; transfer errors go through MapTransferError.
HRESULT CVnWebRequest::SendHeadersExecute(int attempt)
{
    VnUrlParts parts;
    if (const HRESULT split = VnProxyResolver()->GetUrlParts(m_url, parts); FAILED(split))
        return split;
    VnTransferTarget target;
    target.host = parts.host;
    target.verb = m_method;
    target.path = parts.path;
    target.port = parts.port;
    target.secure = parts.scheme == "https";
    const std::uint32_t error = Transceiver().SendHeadersAsync(target, m_headers->GetHeaderBlock(), attempt);
    if (error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::SendHeadersExecute", "SendHeadersAsync failed.", static_cast<int>(error));
        return MapTransferError(error);
    }
    return S_OK;
}

// Fills the result from the raw header block. Execute calls it before IsBodyExpected, which needs
// the status code.
HRESULT CVnWebRequest::GetConnectionInfo()
{
    std::string block;
    const std::uint32_t error = Transceiver().QueryHeaders(VnQueryLevel::kRawHeadersCrLf, block);
    if (error != 0) {
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::GetConnectionInfo(HTTP_QUERY_RAW_HEADERS_CRLF)",
                   "ReceiveHeadersSync failed.", static_cast<int>(error));
        return MapTransferError(error);
    }
    m_result->SetEffectiveUrl(Transceiver().EffectiveUrl());
    return m_result->InitFromHeaderBlock(block.c_str());
}

// Drains the body stream into the transceiver and reports how the upload stands: S_OK to go on,
// S_FALSE when the answer came first, or a failure. WriteFromDescriptor stops at both of the
// latter; Write passes only failures on to its caller.
HRESULT CVnWebRequest::WriteToStreamCallback(CVnStreamCallbackContext* context)
{
    auto* upload = dynamic_cast<UploadContext*>(context);
    if (upload == nullptr || upload->stream == nullptr || !upload->wrapper) {
        LogMessage(VN_LOG_ERROR, "CVnWebRequest::WriteToStreamCallback", "Wrong input parameters.");
        return E_UNEXPECTED;
    }
    LogMessage(VN_LOG_INFO, "CVnWebRequest::WriteToStreamCallback", "Start stream for reading");
    CVnConduvaWITransceiver& transceiver = upload->wrapper->Transceiver();
    // The outcome is kept in the context, so once it is set, later calls send nothing and just
    // drop what was queued. While it is S_OK, 10000 queued bytes go out as 4096, 4096 and 1808.
    while (upload->outcome == S_OK && !upload->stream->IsEmpty()) {
        std::int32_t count = 0;
        const std::unique_ptr<std::uint8_t[]> block = upload->stream->ReadFromQueue(4096, &count);
        const std::uint32_t error = transceiver.SendData(block.get(), static_cast<std::uint32_t>(count));
        if (error != 0) {
            // One record for the body, not one per block that can't go out any more.
            LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::WriteToStreamCallback", "SendData failed.", static_cast<int>(error));
            upload->outcome = MapTransferError(error);
        } else if (transceiver.UploadAnswered()) {
            upload->outcome = S_FALSE;
        }
    }
    if (upload->outcome != S_OK)
        upload->stream->ReadFromQueue(0, nullptr);  // what is left goes nowhere
    LogMessage(VN_LOG_INFO, "CVnWebRequest::WriteToStreamCallback", "Read Finished");
    return upload->outcome;
}

// Receive callback for the wrapper's thread. The parameter must be the wrapper itself, as
// ContentLengthModeThreadProc passes it; ReceiveBody swaps in another callback because its
// parameter has another type.
std::uint32_t CVnWebRequest::OnDataReceived(const std::uint8_t* block, std::uint32_t, std::uint32_t byteCount,
                                            void* parameter)
{
    auto* wrapper = static_cast<ReceiveThreadWrapper*>(parameter);
    return static_cast<std::uint32_t>(wrapper->DeliverBlock(block, static_cast<std::int32_t>(byteCount)));
}

void CVnWebRequest::ReceiveBody(const std::function<bool()>& afterBlock)
{
    // Taking the flag and clearing it in one step makes a second call, or one without a body
    // waiting, do nothing.
    if (!std::exchange(m_bodyAnnounced, false))
        return;
    CVnConduvaWITransceiver& transceiver = Transceiver();
    // Lives on this stack and points to the caller's afterBlock, so the receiving has to be over
    // before this method returns.
    ReceiveOnCaller receive {m_receiveThreadWrapper.get(), &afterBlock};
    const auto threadCallback = transceiver.SetReceiveCallback(&OnDataReceivedOnCaller);
    m_receiveThreadWrapper->ReceiveHere([&] { ReceiveThroughCallback(receive.wrapper, &receive); });
    // The former callback must be back before the next receive on the thread, which passes a
    // wrapper and not a ReceiveOnCaller.
    transceiver.SetReceiveCallback(threadCallback);
}

void CVnWebRequest::CancelTransfer() { Transceiver().CancelTransfer(); }

void CVnWebRequest::ContentLengthModeThreadProc(ReceiveThreadWrapper* wrapper) { ReceiveThroughCallback(wrapper, wrapper); }

// Shared by the thread and ReceiveBody; parameter must fit the callback set at the time. The first
// result may be no error but the sign to go on into the sink, and then PumpToSink's result is the
// one that counts.
void CVnWebRequest::ReceiveThroughCallback(ReceiveThreadWrapper* wrapper, void* parameter)
{
    std::vector<std::uint8_t> buffer(4096);
    CVnConduvaWITransceiver& transceiver = wrapper->Transceiver();
    std::uint32_t error = transceiver.ReceiveDataAsync(buffer.data(), parameter);
    if (error == ReceiveThreadWrapper::kSwitchToSink)  // the client reads the rest from a pipe
        error = wrapper->PumpToSink();
    // Called on success and failure alike, because a reader waits until data comes or the stream
    // is done. It gets the final number, after any switch to the sink.
    wrapper->EndTarget(error);
    if (error != 0)
        LogMessage(VN_LOG_ERROR_CODE, "CVnWebRequest::ContentLengthModeThreadProc",
                   "CVnWITransceiver::ReceiveDataAsync failed.", static_cast<int>(error));
    else
        transceiver.EndReceiveDataAsync(false);
}
