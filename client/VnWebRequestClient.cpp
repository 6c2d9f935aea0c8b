/*
 * Turns each member of a web request into one D-Bus call on the request's interface. The class
 * declares no fields of its own, so a property that was put is asked for again when it is read.
 * Setters need only the HRESULT, text getters also fill a string, and members that lead to another
 * object fill a client object of the caller.
 */
#include "client/VnWebRequestClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

// D-Bus arguments travel as a tuple, hence the parentheses. Each "@s" takes a ready GVariant and
// g_variant_new holds its own reference, so the temporary owners may release theirs when the
// statement ends.
HRESULT CVnWebRequestClient::AddHeader(const std::string& key, const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "AddHeader", g_variant_new("(@s@s)", VnTextToGVariant(key).get(), VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_Headers(CVnEnumVariantClient& headers) const
{
    return CallObjectAs(VN_IFACE_WEB_REQUEST, "get_Headers", nullptr, headers);
}

HRESULT CVnWebRequestClient::get_UserAgent(std::string& value) const
{
    return CallResult(VN_IFACE_WEB_REQUEST, "get_UserAgent", nullptr, value);
}

HRESULT CVnWebRequestClient::put_UserAgent(const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "put_UserAgent", g_variant_new("(@s)", VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_UserName(std::string& value) const
{
    return CallResult(VN_IFACE_WEB_REQUEST, "get_UserName", nullptr, value);
}

HRESULT CVnWebRequestClient::put_UserName(const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "put_UserName", g_variant_new("(@s)", VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_Password(std::string& value) const
{
    return CallResult(VN_IFACE_WEB_REQUEST, "get_Password", nullptr, value);
}

// A password that isn't valid UTF-8 arrives changed, because the invalid bytes become U+FFFD
// before it is sent.
HRESULT CVnWebRequestClient::put_Password(const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "put_Password", g_variant_new("(@s)", VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_url(std::string& value) const
{
    return CallResult(VN_IFACE_WEB_REQUEST, "get_url", nullptr, value);
}

HRESULT CVnWebRequestClient::put_url(const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "put_url", g_variant_new("(@s)", VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_method(std::string& value) const
{
    return CallResult(VN_IFACE_WEB_REQUEST, "get_method", nullptr, value);
}

HRESULT CVnWebRequestClient::put_method(const std::string& value) const
{
    return CallStatus(VN_IFACE_WEB_REQUEST, "put_method", g_variant_new("(@s)", VnTextToGVariant(value).get()));
}

HRESULT CVnWebRequestClient::get_DataStream(CVnStreamClient& stream) const
{
    return CallObjectAs(VN_IFACE_WEB_REQUEST, "get_DataStream", nullptr, stream, true);
}

// Status code, headers and body of the answer are then read through result, not through this
// request.
HRESULT CVnWebRequestClient::Execute(CVnWebResultClient& result) const
{
    return CallObjectAs(VN_IFACE_WEB_REQUEST, "Execute", nullptr, result, true);
}

