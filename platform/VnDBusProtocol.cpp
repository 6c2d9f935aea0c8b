/*
 * Translates between C++ values and what D-Bus carries. A failed HRESULT leaves as an error name
 * and a message that starts with the code in hex; on the way back the name only shows that the
 * error follows this protocol, and the code is read from the message. Errors of the bus itself
 * carry no such code and are mapped to a fitting HRESULT. Values travel as owned GVariants, and
 * the variant reader accepts more types than the writer produces.
 */
#include "platform/VnDBusProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Between the HRESULT and the transfer error number in a failure reply's message.
constexpr const char* kTransferErrorLead = " transfer error ";

// The name is appended to VN_ERROR_PREFIX; the text follows the hex code in the reply's message.
struct ErrorName {
    HRESULT hr;
    const char* name;
    const char* text;
};

// Searched from the top, so of two entries with the same HRESULT only the first would be found. A
// code without an entry still reaches the client, which reads the number and not the name; it just
// gets a generic name and text.
constexpr ErrorName kErrorNames[] = {
    {E_NOTIMPL, "NotImplemented", "Not implemented"},
    {E_NOINTERFACE, "NoInterface", "No such interface supported"},
    {E_POINTER, "Pointer", "Invalid pointer"},
    {E_ABORT, "Abort", "Operation aborted"},
    {E_FAIL, "Fail", "Unspecified error"},
    {E_UNEXPECTED, "Unexpected", "Catastrophic failure"},
    {E_ACCESSDENIED, "AccessDenied", "Access denied"},
    {E_OUTOFMEMORY, "OutOfMemory", "Out of memory"},
    {E_INVALIDARG, "InvalidArg", "One or more arguments are invalid"},
    {DISP_E_MEMBERNOTFOUND, "MemberNotFound", "Member not found"},
    {DISP_E_TYPEMISMATCH, "TypeMismatch", "Type mismatch"},
    {DISP_E_UNKNOWNNAME, "UnknownName", "Unknown name"},
    {DISP_E_BADPARAMCOUNT, "BadParamCount", "Invalid number of parameters"},
    {VN_E_NO_NETWORK, "NoNetwork", "No network connection available"},
    {VN_E_CONNECTION_FAILED, "ConnectionFailed", "Connection failed"},
    {VN_E_BAD_URL, "BadUrl", "Bad URL"},
    {VN_E_UNKNOWN_VERB, "UnknownVerb", "Unknown HTTP verb"},
    {VN_E_REQUEST_FROZEN, "RequestFrozen", "The request can't be changed now"},
    {VN_E_DIAL_CANCELLED, "DialCancelled", "Dialling cancelled"},
    {VN_E_DIAL_FAILED_SILENT, "DialFailedSilent", "Dialling failed"},
    {VN_E_BAD_CONNECTION_HANDLE, "BadConnectionHandle", "Invalid connection handle"},
    {VN_E_NO_SCRIPT_LOCATION, "NoScriptLocation", "No proxy script location found"},
    {VN_E_SCRIPT_DOWNLOAD, "ScriptDownload", "Proxy script download failed"},
    {VN_E_SCRIPT_ANSWER, "ScriptAnswer", "Proxy script answer unusable"},
    {VN_E_SCRIPT_REJECTED, "ScriptRejected", "Proxy script rejected"},
    {VN_E_CONFIG_XML, "ConfigXml", "Configuration document failed"},
    {VN_E_READ_ON_WRITE_STREAM, "ReadOnWriteStream", "Read on a write stream"},
    {VN_E_WRITE_ON_READ_STREAM, "WriteOnReadStream", "Write on a read stream"},
    {VN_E_LIBRARY_MISSING, "LibraryMissing", "Platform library missing"},
    {VN_E_SHORT_BODY, "ShortBody", "Response body ended early"},
    {VnHrFromWin32(223), "BodyTooLarge", "Request body above the bound of a collected body"},
    {VN_E_SERVER_UNAVAILABLE, "ServerUnavailable", "Server unavailable"},
    {VN_E_DISCONNECTED, "Disconnected", "Disconnected"},
    {VN_E_CALL_TIMEOUT, "Timeout", "Timed out"},
    {VN_E_SERVER_BUSY, "ServerBusy", "Too many calls of this client are waiting"},
};

const ErrorName* FindErrorName(HRESULT hr)
{
    for (const ErrorName& entry : kErrorNames)
        if (entry.hr == hr)
            return &entry;
    return nullptr;
}

// Errors of the bus itself, turned into what a COM client would see.
HRESULT HResultFromBusError(const GError* error)
{
    // Error codes are numbered per domain, so the domain has to be tested before the code means
    // anything. Except for a timeout, an I/O error counts as a lost connection.
    if (error->domain == G_IO_ERROR)
        return error->code == G_IO_ERROR_TIMED_OUT ? VN_E_CALL_TIMEOUT : VN_E_DISCONNECTED;
    if (error->domain != G_DBUS_ERROR)
        return E_FAIL;
    switch (error->code) {
    // Nobody owns the bus name, or the bus couldn't start the service.
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_FAILED:
        return VN_E_SERVER_UNAVAILABLE;
    // No answer came in time; the server may still have carried out the call.
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
        return VN_E_CALL_TIMEOUT;
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
        return VN_E_DISCONNECTED;
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return DISP_E_MEMBERNOTFOUND;
    case G_DBUS_ERROR_INVALID_ARGS:
        return E_INVALIDARG;
    case G_DBUS_ERROR_ACCESS_DENIED:
        return E_ACCESSDENIED;
    case G_DBUS_ERROR_NO_MEMORY:
        return E_OUTOFMEMORY;
    default:
        return E_FAIL;
    }
}

}  // namespace

// Unlisted codes share two names: "Win32" when the upper half is 0x8007, the form of a wrapped
// Win32 error, and "HResult" for the rest.
std::string VnErrorNameFor(HRESULT hr)
{
    const ErrorName* known = FindErrorName(hr);
    if (known != nullptr)
        return std::string(VN_ERROR_PREFIX) + known->name;
    const bool win32 = (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
    return std::string(VN_ERROR_PREFIX) + (win32 ? "Win32" : "HResult");
}

// E_INVALIDARG gives "0x80070057 One or more arguments are invalid". VnHResultFromError and
// VnErrorInfoFromError parse this layout, so all three must change together.
std::string VnErrorMessageFor(HRESULT hr, const VnErrorInfo& info)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    // Information recorded for another HRESULT is left out, so an earlier failure can't describe
    // this one. A transfer error of 0 means there is none.
    if (info.transferError != 0 && info.hr == hr)
        return std::string(code) + kTransferErrorLead + std::to_string(info.transferError) + ": " + info.text;
    const ErrorName* known = FindErrorName(hr);
    return std::string(code) + " " + (known != nullptr ? known->text : "Failure");
}

// Returns a failure code whatever comes in: a null error, a message without a hex code and a code
// that means success all become E_FAIL.
HRESULT VnHResultFromError(const GError* error)
{
    if (error == nullptr)
        return E_FAIL;
    const VnGCharsPtr remote(g_dbus_error_get_remote_error(error));
    const bool ours = remote && std::strncmp(remote.get(), VN_ERROR_PREFIX, std::strlen(VN_ERROR_PREFIX)) == 0;
    // This has to come before the mapping of bus errors, as GDBus reports a remote name not
    // registered with it as a G_IO_ERROR, which would read as a disconnect.
    if (!ours)
        return HResultFromBusError(error);
    // GDBus keeps "GDBus.Error:<name>: " in front of the remote message.
    const char* message = error->message;
    // Skipping the colon and the blank puts hex on "0x". A message whose GDBus prefix was stripped
    // starts with "0x" itself, which the second test accepts.
    const char* start = std::strstr(message, ": 0x");
    const char* hex = start != nullptr ? start + 2 : (std::strncmp(message, "0x", 2) == 0 ? message : nullptr);
    if (hex == nullptr)
        return E_FAIL;
    // strtoul takes the "0x" in base 16 and stops at the blank after the digits. The cast makes
    // 0x80070057 negative, which is what FAILED tests.
    const HRESULT hr = static_cast<HRESULT>(std::strtoul(hex, nullptr, 16));
    return FAILED(hr) ? hr : E_FAIL;
}

// From "GDBus.Error:<name>: 0x80004005 transfer error 12029: refused" it takes E_FAIL, 12029 and
// "refused". When the transfer part is absent or malformed, the number stays 0 and the text stays
// whole.
VnErrorInfo VnErrorInfoFromError(const GError* error)
{
    VnErrorInfo info;
    info.hr = VnHResultFromError(error);
    if (error == nullptr)
        return info;
    // GDBus keeps "GDBus.Error:<name>: " in front of the remote message; ours starts with the code.
    const char* start = std::strstr(error->message, ": 0x");
    const char* description = start != nullptr ? std::strchr(start + 2, ' ') : nullptr;
    info.text = description != nullptr ? description + 1 : error->message;
    // The blank at the front of the lead was already skipped with the description, so the
    // comparison starts one character later.
    const std::string lead = kTransferErrorLead + 1;
    if (info.text.rfind(lead, 0) != 0)
        return info;
    const char* number = info.text.c_str() + lead.size();
    char* end = nullptr;
    const unsigned long value = std::strtoul(number, &end, 10);
    // Rejects a lead without digits, a number not followed by ": " and one too large for 32 bits.
    if (end == number || std::strncmp(end, ": ", 2) != 0 || value > UINT32_MAX)
        return info;
    info.transferError = static_cast<std::uint32_t>(value);
    // end points into info.text itself, so the rest is copied to a new string before the old one
    // is replaced.
    info.text = std::string(end + 2);
    return info;
}

// The length is passed, so a NUL inside the text becomes U+FFFD too instead of cutting it short.
// The new GVariant takes over the repaired buffer without another copy.
VnGVariantPtr VnTextToGVariant(const std::string& text)
{
    return VnTakeVariant(g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))));
}

VnGVariantPtr VnVariantToGVariant(const VnVariant& value)
{
    // Types are compared exactly at compile time, so a bool isn't sent as an integer. The last
    // branch takes the remaining text alternative.
    const VnGVariantPtr inner = std::visit(
        [](const auto& v) -> VnGVariantPtr {
            using T = std::decay_t<decltype(v)>;
            // D-Bus has no null value, so an empty "av" stands for it; VnVariantFromGVariant
            // recognises exactly this form.
            if constexpr (std::is_same_v<T, std::monostate>)
                return VnTakeVariant(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
            else if constexpr (std::is_same_v<T, bool>)
                return VnTakeVariant(g_variant_new_boolean(v));
            else if constexpr (std::is_same_v<T, std::int32_t>)
                return VnTakeVariant(g_variant_new_int32(v));
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                return VnTakeVariant(g_variant_new_uint32(v));
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return VnTakeVariant(g_variant_new_int64(v));
            else if constexpr (std::is_same_v<T, double>)
                return VnTakeVariant(g_variant_new_double(v));
            else
                return VnTextToGVariant(v);
        },
        value);
    // The outer variant holds its own reference to the inner value, so inner can be released on
    // return.
    return VnTakeVariant(g_variant_new_variant(inner.get()));
}

// When it returns false, out keeps its previous value.
bool VnVariantFromGVariant(GVariant* value, VnVariant& out)
{
    // Unwraps as many nested variants as there are, so a "v" and the bare value inside it read the
    // same.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        const VnGVariantPtr inner(g_variant_get_variant(value));
        return VnVariantFromGVariant(inner.get(), out);
    }
    const GVariantClass kind = g_variant_classify(value);
    switch (kind) {
    case G_VARIANT_CLASS_BOOLEAN: out = static_cast<bool>(g_variant_get_boolean(value)); return true;
    // The narrower integers widen to 32 bits without loss; even the largest UINT16, 65535, fits.
    case G_VARIANT_CLASS_BYTE: out = static_cast<std::int32_t>(g_variant_get_byte(value)); return true;
    case G_VARIANT_CLASS_INT16: out = static_cast<std::int32_t>(g_variant_get_int16(value)); return true;
    case G_VARIANT_CLASS_UINT16: out = static_cast<std::int32_t>(g_variant_get_uint16(value)); return true;
    case G_VARIANT_CLASS_INT32: out = g_variant_get_int32(value); return true;
    case G_VARIANT_CLASS_UINT32: out = g_variant_get_uint32(value); return true;
    case G_VARIANT_CLASS_INT64: out = static_cast<std::int64_t>(g_variant_get_int64(value)); return true;
    case G_VARIANT_CLASS_UINT64: {
        const guint64 v = g_variant_get_uint64(value);
        // Larger values would turn negative in the signed 64-bit type, so they are refused rather
        // than changed.
        if (v > static_cast<guint64>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    case G_VARIANT_CLASS_DOUBLE: out = g_variant_get_double(value); return true;
    // Object paths and signatures become plain text, so writing them back sends them as "s".
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: out = std::string(g_variant_get_string(value, nullptr)); return true;
    case G_VARIANT_CLASS_ARRAY:
        // Only the empty "av" is accepted, as the mark of an empty VARIANT; an array with
        // elements, or of another type, is refused.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("av")) && g_variant_n_children(value) == 0) {
            out = std::monostate{};
            return true;
        }
        return false;
    default: return false;
    }
}

// GLib copies the bytes, so the caller's buffer may change or go away afterwards.
VnGVariantPtr VnBytesToGVariant(const VnBytes& bytes)
{
    return VnTakeVariant(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
}

// The value must be an array of one-byte elements. For an empty array GLib gives a null pointer
// and size 0, which still forms a valid empty range.
VnBytes VnBytesFromGVariant(GVariant* value)
{
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    return VnBytes(data, data + size);
}
