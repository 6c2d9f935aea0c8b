/*
 * Reads the answer of an executed web request, one D-Bus call per question. The header list and
 * the body arrive as further client objects, the rest as plain values.
 */
#include "client/VnWebResultClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnWebResultClient::get_ResultCode(std::int32_t& code) const
{
    return CallResult(VN_IFACE_WEB_RESULT, "get_ResultCode", nullptr, code);
}

HRESULT CVnWebResultClient::get_Headers(CVnEnumVariantClient& headers) const
{
    return CallObjectAs(VN_IFACE_WEB_RESULT, "get_Headers", nullptr, headers);
}

HRESULT CVnWebResultClient::get_DataStream(CVnStreamClient& stream) const
{
    return CallObjectAs(VN_IFACE_WEB_RESULT, "get_DataStream", nullptr, stream);
}

// The name goes out as a tuple of one string, as even a single argument needs the tuple.
HRESULT CVnWebResultClient::GetHeaderValue(const std::string& name, std::string& value) const
{
    return CallResult(VN_IFACE_WEB_RESULT, "GetHeaderValue", g_variant_new("(@s)", VnTextToGVariant(name).get()), value);
}

HRESULT CVnWebResultClient::get_EffectiveUrl(std::string& url) const
{
    return CallResult(VN_IFACE_WEB_RESULT, "get_EffectiveUrl", nullptr, url);
}
