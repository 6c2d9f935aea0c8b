// What Execute of a web request returns: status code, response headers and the body stream.
#pragma once

#include "server/http/VnHTTPHeaders.h"
#include "server/http/VnQueueReadStream.h"
#include "server/idl/VnInterfaces.h"
#include "server/idl/VnClientEvents.h"

#include <memory>
#include <string>

class ReceiveThreadWrapper;

class CVnWebResult : public IVnWebResult, public IVnClientHoldObserver {
public:
    CVnWebResult();
    ~CVnWebResult() override;

    HRESULT get_ResultCode(std::int32_t& code) override;
    HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) override;
    HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) override;
    HRESULT GetHeaderValue(const std::string& name, std::string& value) override;
    HRESULT get_EffectiveUrl(std::string& url) override;

    void SetEffectiveUrl(std::string url) { m_effectiveUrl = std::move(url); }

    // Takes the raw response header block; the "Content-Length" becomes the body's expected length.
    HRESULT InitFromHeaderBlock(const char* block);
    // The block as the server sent it: every occurrence of a repeated field, in order.
    const std::string& RawHeaderBlock() const { return m_rawHeaderBlock; }
    void AttachProducer(std::shared_ptr<ReceiveThreadWrapper> producer);
    // Whether a client holds the result; the producer learns it (see ReceiveThreadWrapper::ReaderHold).
    void OnClientHold(bool held) override;
    CVnQueueReadStream& BodyStream() { return *m_bodyStream; }
    CVnHTTPHeaders& HeaderObject() { return *m_headers; }

private:
    std::shared_ptr<ReceiveThreadWrapper> m_producer;
    std::shared_ptr<CVnQueueReadStream> m_bodyStream;
    std::shared_ptr<CVnHTTPHeaders> m_headers;
    std::string m_rawHeaderBlock;
    std::string m_effectiveUrl;
};
