#include "server/host/VnSubsystemWiring.h"

#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/VnProxyCredentials.h"
#include "server/dialog/VnDialogsModule.h"
#include "server/localproxy/VnWebTunnel.h"
#include "server/localproxy/WinInetConnect.h"
#include "server/settings/VnConduvaConnectionManager.h"
#include "server/settings/VnProxyConfigHelper.h"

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

}  // namespace

void VnConnectSubsystems()
{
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
