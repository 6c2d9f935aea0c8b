// A stand-in for libvnconduva-dialogs.so that the server process loads in the end-to-end tests:
// it shows nothing and answers the credential questions from a file of the test's runtime folder.
//   $XDG_RUNTIME_DIR/vntest-dialog-answer  user name, password and save flag (0 or 1), one a line;
//                                          missing: the user cancels (and refuses certificates)
//   $XDG_RUNTIME_DIR/vntest-dialog-calls   one line per question asked: "proxy <target> <realm>",
//                                          "server <server> <realm>" (no secrets) or
//                                          "certificate <host>|<subject>|<issuer>|<from>|<to>|<error>"
// Every other dialog is unavailable.
#include "server/dialog/VnDialogs.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string RuntimeFile(const char* name)
{
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    return std::string(folder != nullptr ? folder : "/nonexistent") + "/" + name;
}

void RecordCall(const std::string& line)
{
    std::ofstream(RuntimeFile("vntest-dialog-calls"), std::ios::app) << line << "\n";
}

// 1 with the answer given to the sink, 0 when the test lets the user cancel.
int Answer(VnDialogsCredentialsSink sink, void* context, int* save)
{
    std::ifstream answer(RuntimeFile("vntest-dialog-answer"));
    std::string user;
    std::string password;
    std::string saveFlag;
    if (!answer || !std::getline(answer, user) || !std::getline(answer, password))
        return 0;
    std::getline(answer, saveFlag);
    if (save != nullptr)
        *save = saveFlag == "1" ? 1 : 0;
    sink(context, user.c_str(), password.c_str());
    return 1;
}

const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int VnDialogs_ShowPropertySheet(const VnDialogsConfig*, uint32_t,
                                                                       VnDialogsConfigSink, void*)
{
    return -1;
}

__attribute__((visibility("default"))) int VnDialogs_AskProxyCredentials(uint32_t, const char* target,
                                                                         const char* realm, const char*, int offerSave, int* save,
                                                                         VnDialogsCredentialsSink sink, void* context)
{
    RecordCall(std::string("proxy ") + Text(target) + " " + Text(realm));
    return Answer(sink, context, offerSave != 0 ? save : nullptr);
}

__attribute__((visibility("default"))) int VnDialogs_AskServerCredentials(uint32_t, const char* server,
                                                                          const char* realm, const char*,
                                                                          VnDialogsCredentialsSink sink, void* context)
{
    RecordCall(std::string("server ") + Text(server) + " " + Text(realm));
    return Answer(sink, context, nullptr);
}

__attribute__((visibility("default"))) int VnDialogs_AskCertificate(uint32_t, const VnDialogsCertificate* certificate)
{
    RecordCall(std::string("certificate ") + Text(certificate->host) + "|" + Text(certificate->subject) + "|" +
               Text(certificate->issuer) + "|" + Text(certificate->validFrom) + "|" + Text(certificate->validTo) + "|" +
               Text(certificate->errorText));
    return std::ifstream(RuntimeFile("vntest-dialog-answer")) ? 1 : 0;
}

__attribute__((visibility("default"))) int VnDialogs_ChooseDialupProfile(uint32_t, const char* const*, size_t,
                                                                         const char*, VnDialogsTextSink, void*)
{
    return -1;
}

}  // extern "C"
