// Registration of the server with the user's session bus: the activation file that lets the bus
// start "VnConduva --embedding", the interface XML files, and the folder of dialog plugins.
#pragma once

#include "platform/VnHResult.h"

#include <string>

class CVnRegistration {
public:
    // executablePath: absolute path of VnConduva; dataHome: the user's data folder ($XDG_DATA_HOME).
    CVnRegistration(std::string executablePath, std::string dataHome);

    // This process's executable and $XDG_DATA_HOME (default ~/.local/share).
    static CVnRegistration ForThisProcess();

    // Stop at the first failure; an operating-system failure comes back as 0x8007xxxx with errno.
    HRESULT Register() const;
    HRESULT Unregister() const;  // leaves the plugin folder

    std::string ServiceFilePath() const;  // <data>/dbus-1/services/de.varnel.VnConduva.service
    std::string InterfaceFolder() const;  // <data>/dbus-1/interfaces
    std::string PluginFolder() const;     // <data>/Varnel/VnConduva/plugins, where the dialogs look
    std::string ServiceFileText() const;

private:
    std::string executablePath_;
    std::string dataHome_;
};

HRESULT VnHResultFromErrno(int error);
