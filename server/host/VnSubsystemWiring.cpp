#include "server/host/VnSubsystemWiring.h"

#include "server/credentials/VnCredentialsManager.h"
#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/VnCredentialsText.h"
#include "server/credentials/VnProxyCredentials.h"
#include "server/credentials/VnINetOptions.h"
#include "server/dialog/VnDialogsModule.h"
#include "server/http/VnCurlTransfer.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnTransferErrors.h"
#include "server/localproxy/VnWebTunnel.h"
#include "server/localproxy/WinInetConnect.h"
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "server/settings/VnSessionConnection.h"

#include <curl/curl.h>

#include <ctime>

namespace {

// The dial-up profile chooser: the profile the user picked, or none when cancelled or when no
// dialog can be shown.
std::optional<std::string> ChooseProfile(const std::vector<std::string>& entries, OLE_HANDLE window)
{
    std::string chosen;
    if (CVnDialogsModule::Instance().ChooseDialupProfile(window, entries, "", chosen) == VnDialogAnswer::Confirmed)
        return chosen;
    return std::nullopt;
}

bool AskForCredentials(const VnCredentialsPromptRequest& request, VnCredentialsPromptAnswer& answer)
{
    CVnDialogsModule& dialogs = CVnDialogsModule::Instance();
    if (request.kind == VnCredentialsPromptKind::Server)
        return dialogs.AskServerCredentials(request.window, request.target, VnChallengeRealm(request.challenge),
                                            answer.userName, answer.password) == VnDialogAnswer::Confirmed;
    return dialogs.AskProxyCredentials(request.window, request.target, answer.userName, answer.password,
                                       request.offerSave, answer.save,
                                       VnChallengeRealm(request.challenge)) == VnDialogAnswer::Confirmed;
}

// Requests find their proxy through proxy resolution.
class CVnResolvingProxies : public IVnProxyResolver {
public:
    HRESULT GetProxyAddress(const std::string& url, const CConfigData& settings, std::string& proxy,
                            std::string& bypass) override
    {
        return CVnProxyConfigHelper::GetProxyAddress(settings, url, proxy, bypass);
    }
    HRESULT GetUrlParts(const std::string& url, VnUrlParts& parts) override
    {
        int scheme = 0;
        const HRESULT hr = CVnProxyConfigHelper::GetUrlParts(url, parts.host, parts.path, parts.port, scheme);
        if (FAILED(hr))
            return hr;
        parts.scheme = scheme == VnSchemeHttps ? "https" : "http";
        return hr;
    }
};

// The credentials module answers the request engine's challenges. It acts on a curl handle: the
// ended exchange whose answer demanded credentials (so the dialogs can show that answer's
// challenge), or a scratch handle when there is none. What it put on the handle is read back for
// the engine's next exchange, and the handle's table entry is wiped.
class CVnModuleCredentials : public IVnCredentialProvider {
public:
    std::uint32_t GetProxyCredentials(const std::string& proxy, CURL* answered, OLE_HANDLE window,
                                      VnCredentialMode mode, std::string& user, std::string& password) override
    {
        Handle handle(answered);
        const int result = CVnProxyCredentials::GetProxyCredentials(proxy, handle.Get(), window, mode);
        TakeOver(handle.Get(), VnINetOption::ProxyUserName, VnINetOption::ProxyPassword, user, password);
        return static_cast<std::uint32_t>(result);
    }
    std::uint32_t GetServerCredentials(std::string& user, std::string& password, CURL* answered, OLE_HANDLE window,
                                       VnCredentialMode mode) override
    {
        Handle handle(answered);
        if (mode == VnCredentialMode::Ask && !user.empty())
            VnInternetSetOption(handle.Get(), VnINetOption::UserName, user);  // the dialog shows it preset
        const int result = CVnProxyCredentials::GetServerCredentials(user, password, handle.Get(), window, mode);
        return static_cast<std::uint32_t>(result);
    }

private:
    // The given handle, or a scratch one; its option table entry goes when the call is done.
    class Handle {
    public:
        explicit Handle(CURL* given) : m_given(given), m_scratch(given ? nullptr : curl_easy_init()) {}
        ~Handle()
        {
            VnInternetForgetHandle(Get());
            if (m_scratch)
                curl_easy_cleanup(m_scratch);
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        CURL* Get() const { return m_given ? m_given : m_scratch; }

    private:
        CURL* m_given;
        CURL* m_scratch;
    };

    // Only credentials that were applied replace the engine's.
    static void TakeOver(CURL* handle, VnINetOption userOption, VnINetOption passwordOption, std::string& user,
                         std::string& password)
    {
        std::string appliedUser;
        VnInternetQueryOption(handle, userOption, appliedUser);
        if (appliedUser.empty())
            return;
        user = std::move(appliedUser);
        VnInternetQueryOption(handle, passwordOption, password);
    }
};

// Why the transfer did not trust the server, in the words of the dialogs.
std::string CertificateErrorText(std::uint32_t error, const VnCertificateFacts& facts)
{
    switch (error) {
    case VnTransferError::kCertDateInvalid:
        if (facts.notBefore != 0 && std::time(nullptr) < facts.notBefore)
            return "Das Zertifikat ist noch nicht gültig.";
        return "Das Zertifikat ist abgelaufen.";
    case VnTransferError::kCertNameInvalid:
        return "Das Zertifikat wurde für einen anderen Servernamen ausgestellt.";
    case VnTransferError::kInvalidCertAuthority:
        return "Das Zertifikat wurde von einer unbekannten oder nicht vertrauenswürdigen Zertifizierungsstelle "
               "ausgestellt.";
    case VnTransferError::kRedirectToHttps:
        return "Die Anfrage wird auf eine verschlüsselte Verbindung umgeleitet.";
    case VnTransferError::kPostIsNotEncrypted:
        return "Die Daten werden über eine unverschlüsselte Verbindung gesendet.";
    case VnTransferError::kClientAuthCertNeeded:
        return "Der Server verlangt ein Clientzertifikat.";
    default:
        return "Das Zertifikat des Servers ist nicht vertrauenswürdig.";
    }
}

// A certificate date in local time, as German dates are written; empty when it can't be read.
std::string LocalDate(std::time_t when)
{
    std::tm parts {};
    char text[32];
    if (when == 0 || ::localtime_r(&when, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &parts) == 0)
        return {};
    return text;
}

// The certificate question goes to the dialogs module; no dialog means refused.
class CVnCertificateQuestions : public IVnDialogService {
public:
    std::uint32_t AskCertificateError(OLE_HANDLE window, std::uint32_t error,
                                      const VnServerCertificate& server) override
    {
        VnCertificateInfo certificate;
        certificate.host = server.host;
        certificate.subject = server.facts.subject;
        certificate.issuer = server.facts.issuer;
        certificate.validFrom = LocalDate(server.facts.notBefore);
        certificate.validTo = LocalDate(server.facts.notAfter);
        certificate.errorText = CertificateErrorText(error, server.facts);
        return CVnDialogsModule::Instance().AskCertificate(window, certificate) == VnDialogAnswer::Confirmed
                   ? VnTransferError::kForceRetry
                   : VnTransferError::kCancelled;
    }
};

// A session's settings: the system's proxy and dial-up settings, then a connection if needed.
class CVnSystemSessionConnection : public IVnSessionConnection {
public:
    HRESULT PrepareConfigData(const CConfigData& source, CConfigData& target) override
    {
        return CVnSessionConnection(target).PrepareConfigData(source);
    }
    HRESULT EnsureConnection(const CConfigData& settings, OLE_HANDLE window) override
    {
        return ::EnsureConnection(settings, window);
    }
};

}  // namespace

void VnConnectSubsystems()
{
    // curl (and OpenSSL under it) is set up here, on the main thread, which lives until the end:
    // OpenSSL never frees the per-thread state of the thread it was set up on, so a worker thread
    // doing it would lose that state when it ends, and the leak check at exit reports it.
    VnCurlGlobalInit();
    VnSetProxyResolver(std::make_shared<CVnResolvingProxies>());
    VnSetCredentialProvider(std::make_shared<CVnModuleCredentials>());
    VnSetDialogService(std::make_shared<CVnCertificateQuestions>());
    VnSetSessionConnection(std::make_shared<CVnSystemSessionConnection>());
    CVnConduvaConnectionManager::SetPhonebookDialog(ChooseProfile);
    VnSetCredentialsPrompt(AskForCredentials);
    CWinInetConnect::SetProxyCredentialsProvider(
        [](const std::string& proxy, CURL* transfer, OLE_HANDLE window, VnCredentialMode mode) {
            return CVnProxyCredentials::GetProxyCredentials(proxy, transfer, window, mode);
        });
    CVnWebTunnel::SetProxyLookup([](const CConfigData& settings, const std::string& host, std::string& proxy,
                                    std::string& bypass) {
        return CVnProxyConfigHelper::GetProxyAddress(settings, host, proxy, bypass);
    });
}
