#include "server/host/VnSubsystemWiring.h"

#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/VnProxyCredentials.h"
#include "server/credentials/VnINetOptions.h"
#include "server/dialog/VnDialogsModule.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnTransferErrors.h"
#include "server/localproxy/VnWebTunnel.h"
#include "server/localproxy/WinInetConnect.h"
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnProxyConfigHelper.h"
#include "server/settings/VnSessionConnection.h"

#include <curl/curl.h>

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
        return dialogs.AskServerCredentials(request.window, request.target, request.challenge, answer.userName,
                                            answer.password) == VnDialogAnswer::Confirmed;
    return dialogs.AskProxyCredentials(request.window, request.target, answer.userName, answer.password,
                                       request.offerSave, answer.save) == VnDialogAnswer::Confirmed;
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

// Proxy credentials from memory, the credential store or the user. The credential steps put them
// on a transfer; a scratch transfer carries them here, and the request's own takes them over.
class CVnStoredProxyCredentials : public IVnCredentialProvider {
public:
    std::uint32_t GetProxyCredentials(const std::string& proxy, OLE_HANDLE window, int mode, std::string& user,
                                      std::string& password) override
    {
        std::unique_ptr<CURL, void (*)(CURL*)> scratch(curl_easy_init(), [](CURL* transfer) {
            VnInternetForgetHandle(transfer);
            curl_easy_cleanup(transfer);
        });
        const int result = CVnProxyCredentials::GetProxyCredentials(proxy, scratch.get(), window, mode);
        VnInternetQueryOption(scratch.get(), VnINetOption::ProxyUserName, user);
        VnInternetQueryOption(scratch.get(), VnINetOption::ProxyPassword, password);
        return static_cast<std::uint32_t>(result);
    }
    std::uint32_t GetServerCredentials(const std::string& user, const std::string& password, OLE_HANDLE window,
                                       int mode) override
    {
        return m_builtIn->GetServerCredentials(user, password, window, mode);
    }

private:
    std::shared_ptr<IVnCredentialProvider> m_builtIn = VnCredentialProvider();
};

// The certificate question goes to the dialogs module; no dialog means refused.
class CVnCertificateQuestions : public IVnDialogService {
public:
    std::uint32_t AskCertificateError(OLE_HANDLE window, std::uint32_t error) override
    {
        VnCertificateInfo certificate;
        certificate.errorText = "Das Zertifikat des Servers ist nicht vertrauenswürdig (Fehler " +
                                std::to_string(error) + ").";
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
    VnSetProxyResolver(std::make_shared<CVnResolvingProxies>());
    VnSetCredentialProvider(std::make_shared<CVnStoredProxyCredentials>());
    VnSetDialogService(std::make_shared<CVnCertificateQuestions>());
    VnSetSessionConnection(std::make_shared<CVnSystemSessionConnection>());
    CVnConduvaConnectionManager::SetPhonebookDialog(ChooseProfile);
    VnSetCredentialsPrompt(AskForCredentials);
    CWinInetConnect::SetProxyCredentialsProvider(
        [](const std::string& proxy, CURL* transfer, OLE_HANDLE window, int mode) {
            return CVnProxyCredentials::GetProxyCredentials(proxy, transfer, window, mode);
        });
    CVnWebTunnel::SetProxyLookup([](const CConfigData& settings, const std::string& host, std::string& proxy,
                                    std::string& bypass) {
        return CVnProxyConfigHelper::GetProxyAddress(settings, host, proxy, bypass);
    });
}
