// What the server and the client library agree on over D-Bus: names, paths, how a failed
// HRESULT travels as an error reply, and how VARIANTs and byte arrays are encoded.
#pragma once

#include "platform/VnHResult.h"
#include "platform/VnErrorInfo.h"
#include "platform/VnVariant.h"
#include "platform/VnGLibOwners.h"

#include <gio/gio.h>

#include <string>

inline constexpr const char* VN_BUS_NAME = "de.varnel.VnConduva";
inline constexpr const char* VN_ROOT_PATH = "/de/varnel/VnConduva";
inline constexpr const char* VN_INTERFACE_PREFIX = "de.varnel.VnConduva.";
inline constexpr const char* VN_ERROR_PREFIX = "de.varnel.VnConduva.Error.";
inline constexpr const char* VN_NO_OBJECT_PATH = "/";

inline constexpr const char* VN_IFACE_UNKNOWN = "de.varnel.VnConduva.IUnknown";
inline constexpr const char* VN_IFACE_DISPATCH = "de.varnel.VnConduva.IDispatch";
inline constexpr const char* VN_IFACE_CLASS_FACTORY = "de.varnel.VnConduva.IClassFactory";
inline constexpr const char* VN_IFACE_CONDUVA = "de.varnel.VnConduva.IVnConduva";
inline constexpr const char* VN_IFACE_WEB_SESSION = "de.varnel.VnConduva.IVnWebSession";
inline constexpr const char* VN_IFACE_WEB_REQUEST = "de.varnel.VnConduva.IVnWebRequest";
inline constexpr const char* VN_IFACE_WEB_RESULT = "de.varnel.VnConduva.IVnWebResult";
inline constexpr const char* VN_IFACE_STREAM = "de.varnel.VnConduva.IVnStream";
inline constexpr const char* VN_IFACE_WEB_PROXY = "de.varnel.VnConduva.IVnWebProxy";
inline constexpr const char* VN_IFACE_WEB_TUNNEL = "de.varnel.VnConduva.IVnWebTunnel";
inline constexpr const char* VN_IFACE_ENUM_VARIANT = "de.varnel.VnConduva.IEnumVARIANT";
// Offered beside IVnStream by the streams of this server (the bodies through file descriptors).
inline constexpr const char* VN_IFACE_DESCRIPTOR_STREAM = "de.varnel.VnConduva.IVnDescriptorStream";
// Offered beside IVnConduva by the access object: where the server's direct socket is.
inline constexpr const char* VN_IFACE_DIRECT_CONNECTION = "de.varnel.VnConduva.IVnDirectConnection";

// IDispatch::Invoke flags.
inline constexpr unsigned VN_DISPATCH_METHOD = 1;
inline constexpr unsigned VN_DISPATCH_PROPERTYGET = 2;
inline constexpr unsigned VN_DISPATCH_PROPERTYPUT = 4;

// Failures of the transport itself, as the client library reports them.
inline constexpr HRESULT VN_E_SERVER_UNAVAILABLE = VnHr(0x800706BA);  // RPC_S_SERVER_UNAVAILABLE
inline constexpr HRESULT VN_E_DISCONNECTED = VnHr(0x80010108);        // RPC_E_DISCONNECTED
inline constexpr HRESULT VN_E_CALL_TIMEOUT = VnHr(0x800705B4);        // ERROR_TIMEOUT
// A client that has too many calls waiting at once (RPC_E_SERVERCALL_RETRYLATER).
inline constexpr HRESULT VN_E_SERVER_BUSY = VnHr(0x8001010A);

// "de.varnel.VnConduva.Error.<Name>" for a failed HRESULT.
std::string VnErrorNameFor(HRESULT hr);
// The error reply's message: the HRESULT as "0x%08X", a blank, then a short description; with
// error information for that HRESULT, "transfer error <number>: <words>" is the description.
std::string VnErrorMessageFor(HRESULT hr, const VnErrorInfo& info = {});
// The HRESULT an error reply (or a transport failure) stands for.
HRESULT VnHResultFromError(const GError* error);
// What an error reply tells about its failure: the HRESULT, the transfer error number when the
// message carries one, and the message as the server wrote it.
VnErrorInfo VnErrorInfoFromError(const GError* error);

// Text as "s"; invalid UTF-8 is repaired (U+FFFD), as D-Bus accepts nothing else.
VnGVariantPtr VnTextToGVariant(const std::string& text);

// A VARIANT as a D-Bus value of type "v". VT_EMPTY travels as a variant holding an empty "av".
VnGVariantPtr VnVariantToGVariant(const VnVariant& value);
// Reads a "v" or a plain basic value. false: a kind that VnVariant can't hold.
bool VnVariantFromGVariant(GVariant* value, VnVariant& out);

// A byte array as "ay" and back.
VnGVariantPtr VnBytesToGVariant(const VnBytes& bytes);
VnBytes VnBytesFromGVariant(GVariant* value);
