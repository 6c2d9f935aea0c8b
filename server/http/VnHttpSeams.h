// The points where the connection settings, proxy resolution, credentials and dialogs plug into
// the request engine. Each has a small built-in implementation for a direct, unauthenticated
// connection without dialogs; the subsystems that own those areas install their own.
#pragma once

#include "server/credentials/VnCredentialMode.h"
#include "server/http/VnPeerCertificate.h"
#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

// A URL split into what a transfer needs.
struct VnUrlParts {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::int32_t port = 0;
    std::string path;    // with the query
};

// Which proxy serves a URL.
class IVnProxyResolver {
public:
    virtual ~IVnProxyResolver() = default;
    // 0 and the proxy (empty: direct) and bypass texts; a positive status keeps the previous
    // proxy; a negative status fails the request.
    virtual HRESULT GetProxyAddress(const std::string& url, const CConfigData& settings, std::string& proxy,
                                    std::string& bypass) = 0;
    // S_OK, or VN_E_BAD_URL for a URL that can't be split or isn't HTTP or HTTPS.
    virtual HRESULT GetUrlParts(const std::string& url, VnUrlParts& parts) = 0;
};

// Answers proxy and server authentication challenges. Results: 0 credentials applied (or nothing
// to do), 12032 send again, anything else failure; the user cancelling a dialog is 1223
// (server) or -1 (proxy: neither the store nor the user gave credentials).
// answered: the curl handle of the exchange whose answer (407 or 401) demanded the credentials,
// ended, so that the challenge can be read from it and shown; null when there is no answer (the
// remembered proxy credentials applied before a resend).
class IVnCredentialProvider {
public:
    virtual ~IVnCredentialProvider() = default;
    // user/password receive the proxy credentials to send; they stay as they are when none were applied.
    virtual std::uint32_t GetProxyCredentials(const std::string& proxy, CURL* answered, OLE_HANDLE window,
                                              VnCredentialMode mode, std::string& user, std::string& password) = 0;
    // user/password: the request's own server credentials on entry; what the user typed after a
    // confirmed dialog.
    virtual std::uint32_t GetServerCredentials(std::string& user, std::string& password, CURL* answered,
                                               OLE_HANDLE window, VnCredentialMode mode) = 0;
};

// The server whose certificate was not trusted, and that certificate as the handshake showed it.
struct VnServerCertificate {
    std::string host;  // with ":port" when the port is not 443
    VnCertificateFacts facts;
};

// Questions put to the user. Answers follow the transfer error numbers: 0 or 12032 accepted.
class IVnDialogService {
public:
    virtual ~IVnDialogService() = default;
    virtual std::uint32_t AskCertificateError(OLE_HANDLE window, std::uint32_t error,
                                              const VnServerCertificate& certificate) = 0;
};

// The session's connection step: prepare the settings and make sure a connection exists.
class IVnSessionConnection {
public:
    virtual ~IVnSessionConnection() = default;
    virtual HRESULT PrepareConfigData(const CConfigData& source, CConfigData& target) = 0;
    virtual HRESULT EnsureConnection(const CConfigData& settings, OLE_HANDLE window) = 0;
};

// The implementations in use; each starts as the built-in one. Setting none restores it.
std::shared_ptr<IVnProxyResolver> VnProxyResolver();
void VnSetProxyResolver(std::shared_ptr<IVnProxyResolver> resolver);
std::shared_ptr<IVnCredentialProvider> VnCredentialProvider();
void VnSetCredentialProvider(std::shared_ptr<IVnCredentialProvider> provider);
std::shared_ptr<IVnDialogService> VnDialogService();
void VnSetDialogService(std::shared_ptr<IVnDialogService> service);
std::shared_ptr<IVnSessionConnection> VnSessionConnection();
void VnSetSessionConnection(std::shared_ptr<IVnSessionConnection> connection);
