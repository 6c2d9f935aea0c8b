#include "client/VnStreamClient.h"

#include "platform/VnDBusProtocol.h"

#include <gio/gio.h>

HRESULT CVnStreamClient::get_CanRead(std::int8_t& canRead) const
{
    return CallResult(VN_IFACE_STREAM, "get_CanRead", nullptr, canRead);
}

HRESULT CVnStreamClient::get_CanWrite(std::int8_t& canWrite) const
{
    return CallResult(VN_IFACE_STREAM, "get_CanWrite", nullptr, canWrite);
}

HRESULT CVnStreamClient::get_AvailableBytes(std::int32_t& available) const
{
    return CallResult(VN_IFACE_STREAM, "get_AvailableBytes", nullptr, available);
}

HRESULT CVnStreamClient::get_Position(std::int32_t& position) const
{
    return CallResult(VN_IFACE_STREAM, "get_Position", nullptr, position);
}

HRESULT CVnStreamClient::Read(std::int32_t maximumCount, VnBytes& data) const
{
    VnClientVariantPtr result;
    const HRESULT hr = CallValue(VN_IFACE_STREAM, "Read", g_variant_new("(i)", maximumCount), result, true);
    data = result ? VnBytesFromGVariant(result.get()) : VnBytes{};
    return hr;
}

HRESULT CVnStreamClient::Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                               std::int32_t& written) const
{
    return CallResult(VN_IFACE_STREAM, "Write",
                     g_variant_new("(@ayii)", VnBytesToGVariant(data).get(), startIndex, writeCount),
                     written, true);
}
