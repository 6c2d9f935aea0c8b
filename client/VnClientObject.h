// The base of every client class: a smart reference to one server object. Copies share the one
// reference the server handed out; it is released when the last copy goes (or on Release()).
#pragma once

#include "client/VnClientConnection.h"
#include "platform/VnHResult.h"
#include "platform/VnVariant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;

// A reply value the caller owns; freed by the library (this header needs no GLib).
struct VnClientVariantUnref {
    void operator()(GVariant* value) const noexcept;
};
using VnClientVariantPtr = std::unique_ptr<GVariant, VnClientVariantUnref>;

class CVnClientObject {
public:
    CVnClientObject() = default;
    virtual ~CVnClientObject() = default;

    bool IsNull() const { return !remote_; }
    explicit operator bool() const { return !IsNull(); }
    std::string Path() const;        // "/" for none
    std::string ServerName() const;  // the serving process's unique bus name (also over a direct connection)
    bool IsDirect() const;           // whether calls go over the server's direct socket
    // The connection the object's calls take; null for a null object.
    std::shared_ptr<CVnClientConnection> Connection() const;

    // Drops this reference now (the server object goes when nobody holds it any more).
    void Release() { remote_.reset(); }

    // IDispatch: dispatch ids by name, and a member called by its dispatch id.
    HRESULT GetIDsOfNames(const std::vector<std::string>& names, std::vector<std::int32_t>& dispIds) const;
    HRESULT Invoke(std::int32_t dispId, unsigned flags, const std::vector<VnVariant>& arguments,
                   VnVariant& result) const;

    // One server object behind a path; sends Release when destroyed.
    class Remote;

    // Calls a member; on success reply holds the whole reply (status first) and the status is
    // returned. arguments: a floating tuple (or nullptr), taken over by the call.
    // noTimeout: the member may block longer than the bus's 25 s default.
    HRESULT CallMember(const char* interfaceName, const char* member, GVariant* arguments, VnClientVariantPtr& reply,
                       bool noTimeout = false) const;

    // CallMember with file descriptors: `in` goes with the call (null for none; the caller keeps
    // it), the reply's descriptors land in `out` (the caller unrefs it). `absent` tells a failure
    // because the server (or the bus connection) offers no such interface or member.
    HRESULT CallMemberWithDescriptors(const char* interfaceName, const char* member, GVariant* arguments,
                                      GUnixFDList* in, VnClientVariantPtr& reply, GUnixFDList** out,
                                      bool noTimeout, bool& absent) const;

    explicit CVnClientObject(std::shared_ptr<Remote> remote) : remote_(std::move(remote)) {}

protected:
    // A client object of the same server for a path of a reply ("/": null object).
    std::shared_ptr<Remote> Adopt(const char* path) const;

    // A member with no result, or with one result after the status of the kind of value:
    // std::string, std::int32_t, std::uint32_t, or std::int8_t for a flag (empty or 0 on failure).
    HRESULT CallStatus(const char* iface, const char* member, GVariant* arguments, bool noTimeout = false) const;
    template <class T>
    HRESULT CallResult(const char* iface, const char* member, GVariant* arguments, T& value,
                       bool noTimeout = false) const;
    HRESULT CallObject(const char* iface, const char* member, GVariant* arguments, std::shared_ptr<Remote>& object,
                       bool noTimeout = false) const;
    template <class T>
    HRESULT CallObjectAs(const char* iface, const char* member, GVariant* arguments, T& object,
                         bool noTimeout = false) const
    {
        std::shared_ptr<Remote> remote;
        const HRESULT hr = CallObject(iface, member, arguments, remote, noTimeout);
        object = T(std::move(remote));
        return hr;
    }
    // The reply's second value, after the status; empty on failure.
    HRESULT CallValue(const char* iface, const char* member, GVariant* arguments, VnClientVariantPtr& value,
                      bool noTimeout = false) const;

    std::shared_ptr<Remote> remote_;
};

class CVnClientObject::Remote {
public:
    Remote(std::shared_ptr<CVnClientConnection> connection, std::string server, std::string path)
        : connection_(std::move(connection)), server_(std::move(server)), path_(std::move(path))
    {
    }
    ~Remote();
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    const std::shared_ptr<CVnClientConnection>& Connection() const { return connection_; }
    const std::string& Server() const { return server_; }
    const std::string& Path() const { return path_; }
    // The destination of a call: the server's unique name on the bus, none on a direct connection.
    const char* Destination() const { return connection_->IsDirect() ? nullptr : server_.c_str(); }

private:
    std::shared_ptr<CVnClientConnection> connection_;
    std::string server_;
    std::string path_;
};
