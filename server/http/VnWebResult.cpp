/*
 * Gathers one response for its client: parsed headers, the block as received and a queue-backed
 * body stream. The stream and header objects exist from construction, so the getters can hand them
 * out before InitFromHeaderBlock fills them. AttachProducer ties the receive wrapper to both the
 * result and the stream, and client holds are passed on to it.
 */
#include "server/http/VnWebResult.h"

#include "server/http/ReceiveThreadWrapper.h"

#include <cstdlib>

CVnWebResult::CVnWebResult()
    : m_bodyStream(std::make_shared<CVnQueueReadStream>()), m_headers(std::make_shared<CVnHTTPHeaders>())
{
}

CVnWebResult::~CVnWebResult() = default;

HRESULT CVnWebResult::get_ResultCode(std::int32_t& code)
{
    if (!m_headers)
        return E_POINTER;
    return m_headers->GetResultCode(code);
}

HRESULT CVnWebResult::get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers)
{
    headers = m_headers;
    return S_OK;
}

HRESULT CVnWebResult::get_DataStream(std::shared_ptr<IVnStream>& stream)
{
    stream = m_bodyStream;
    return S_OK;
}

HRESULT CVnWebResult::GetHeaderValue(const std::string& name, std::string& value)
{
    // On failure value stays as the caller had it.
    std::string found;
    if (m_headers->GetHeaderValue(name, found) != 0)
        return E_INVALIDARG;
    value = found;
    return S_OK;
}

HRESULT CVnWebResult::get_EffectiveUrl(std::string& url)
{
    url = m_effectiveUrl;
    return S_OK;
}

HRESULT CVnWebResult::InitFromHeaderBlock(const char* block)
{
    const HRESULT hr = m_headers->InitHeaders(block);
    m_rawHeaderBlock = block != nullptr ? block : "";
    std::string length;
    // A length of "1234" becomes 1234; without the field the stream gets no expected length here.
    if (SUCCEEDED(hr) && m_headers->GetHeaderValue("Content-Length", length) == 0)
        m_bodyStream->SetExpectedLength(std::atoll(length.c_str()));
    return hr;
}

void CVnWebResult::AttachProducer(std::shared_ptr<ReceiveThreadWrapper> producer)
{
    // Copied before the move below, which leaves the parameter empty.
    m_producer = producer;
    m_bodyStream->AttachProducer(std::move(producer));
}

void CVnWebResult::OnClientHold(bool held)
{
    if (m_producer)
        m_producer->ReaderHold(held);
}
