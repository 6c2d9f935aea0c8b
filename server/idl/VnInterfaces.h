// The server's automation interfaces as C++ abstract classes. The object model layer exports any
// object that implements one of them on the bus (see the XML files beside this header, which are
// the one source of member names and dispatch ids). Objects live in std::shared_ptr; handing a
// shared_ptr to a client gives that client one reference.
#pragma once

#include "platform/VnFileSystem.h"
#include "platform/VnHResult.h"
#include "platform/VnVariant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using OLE_HANDLE = std::uint32_t;  // an X11 window id (32-bit); 0 for none

// VnVariant (VARIANT) and VnBytes (safe array of bytes) come from platform/VnVariant.h.

class IVnUnknown {
public:
    virtual ~IVnUnknown() = default;
};

class IVnEnumVARIANT : public virtual IVnUnknown {
public:
    virtual HRESULT Next(std::uint32_t celt, std::vector<VnVariant>& items) = 0;  // S_FALSE when fewer
    virtual HRESULT Skip(std::uint32_t celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(std::shared_ptr<IVnEnumVARIANT>& copy) = 0;
};

class IVnStream : public virtual IVnUnknown {
public:
    virtual HRESULT get_CanRead(std::int8_t& canRead) = 0;
    virtual HRESULT get_CanWrite(std::int8_t& canWrite) = 0;
    virtual HRESULT get_AvailableBytes(std::int32_t& available) = 0;
    virtual HRESULT get_Position(std::int32_t& position) = 0;
    virtual HRESULT Read(std::int32_t maximumCount, VnBytes& data) = 0;
    virtual HRESULT Write(const VnBytes& data, std::int32_t startIndex, std::int32_t writeCount,
                          std::int32_t& written) = 0;
};

// Bodies through file descriptors, offered by the streams beside IVnStream: the rest of a
// response body arrives on a pipe the server hands over, a request body is read from a
// descriptor the client hands over (de.varnel.VnConduva.IVnDescriptorStream.xml).
class IVnDescriptorStream : public virtual IVnUnknown {
public:
    // The read end of a pipe that carries the rest of the body and ends with it.
    virtual HRESULT OpenReadDescriptor(CVnFileDescriptor& descriptor) = 0;
    // Once the pipe has ended: the body's outcome as the last Read would have reported it, and
    // the bytes the pipe carried.
    virtual HRESULT GetReadOutcome(std::int64_t& length) = 0;
    // Reads the descriptor to its end into the stream, as Write calls would.
    virtual HRESULT WriteFromDescriptor(CVnFileDescriptor descriptor, std::int64_t& written) = 0;
};

class IVnWebResult : public virtual IVnUnknown {
public:
    virtual HRESULT get_ResultCode(std::int32_t& code) = 0;
    virtual HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) = 0;
    virtual HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) = 0;
    virtual HRESULT GetHeaderValue(const std::string& name, std::string& value) = 0;
    // The URL the answer came from: the request's, or the last one a redirect led to.
    virtual HRESULT get_EffectiveUrl(std::string& url) = 0;
};

class IVnWebRequest : public virtual IVnUnknown {
public:
    virtual HRESULT AddHeader(const std::string& key, const std::string& value) = 0;
    virtual HRESULT get_Headers(std::shared_ptr<IVnEnumVARIANT>& headers) = 0;
    virtual HRESULT get_UserAgent(std::string& value) = 0;
    virtual HRESULT put_UserAgent(const std::string& value) = 0;
    virtual HRESULT get_UserName(std::string& value) = 0;
    virtual HRESULT put_UserName(const std::string& value) = 0;
    virtual HRESULT get_Password(std::string& value) = 0;
    virtual HRESULT put_Password(const std::string& value) = 0;
    virtual HRESULT get_url(std::string& value) = 0;
    virtual HRESULT put_url(const std::string& value) = 0;
    virtual HRESULT get_method(std::string& value) = 0;
    virtual HRESULT put_method(const std::string& value) = 0;
    virtual HRESULT get_DataStream(std::shared_ptr<IVnStream>& stream) = 0;  // null: none
    virtual HRESULT Execute(std::shared_ptr<IVnWebResult>& result) = 0;
};

class IVnWebProxy : public virtual IVnUnknown {
public:
    virtual HRESULT get_LocalHost(std::string& host) = 0;
    virtual HRESULT get_LocalPort(std::int32_t& port) = 0;
};

class IVnWebTunnel : public virtual IVnUnknown {
public:
    virtual HRESULT get_LocalHost(std::string& host) = 0;
    virtual HRESULT get_LocalPort(std::int32_t& port) = 0;
    virtual HRESULT get_remoteHost(std::string& host) = 0;
    virtual HRESULT get_remotePort(std::int32_t& port) = 0;
};

class IVnWebSession : public virtual IVnUnknown {
public:
    virtual HRESULT get_ProcessHandle(OLE_HANDLE& handle) = 0;
    virtual HRESULT get_WindowHandle(OLE_HANDLE& handle) = 0;
    virtual HRESULT CreateWebRequest(const std::string& url, const std::string& method,
                                     std::shared_ptr<IVnWebRequest>& request) = 0;
    virtual HRESULT CreateProxy(std::shared_ptr<IVnWebProxy>& proxy) = 0;
    virtual HRESULT CreateTunnel(const std::string& remoteHost, std::int32_t remotePort,
                                 std::shared_ptr<IVnWebTunnel>& tunnel) = 0;
};

class IVnConduva : public virtual IVnUnknown {
public:
    virtual HRESULT ShowConfigurationDialog(OLE_HANDLE parent) = 0;
    virtual HRESULT GetConfigurationValue(const std::string& name, std::string& value) = 0;
    virtual HRESULT SetConfigurationValue(const std::string& name, const std::string& value) = 0;
    virtual HRESULT CreateSession(OLE_HANDLE processHandle, OLE_HANDLE windowHandle, std::int32_t flags,
                                  std::shared_ptr<IVnWebSession>& session) = 0;
    virtual HRESULT GetInfo(const VnVariant& query, VnVariant& result) = 0;
    virtual HRESULT GetExtensionInterface(const std::string& extensionIID,
                                          std::shared_ptr<IVnUnknown>& extension) = 0;
    virtual HRESULT CheckShutdown(std::int8_t& result) = 0;
    virtual HRESULT SaveConfiguration() = 0;
    virtual HRESULT LoadConfiguration() = 0;
};

// Event sink declared for clients; the server never calls it.
enum VnConduvaEventType : std::int32_t { OnQueryShutdown = 1, OnShutdown = 2, OnUserLogin = 3, OnUserLogout = 4 };
enum VnConduvaEventResult : std::int32_t { VnEventOK = 0, VnEventVeto = 1 };
