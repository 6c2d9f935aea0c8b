/* The entry points of libvnconduva-dialogs.so: plain C, no Qt types, so that the server can load
 * the library by name only when a dialog is to be shown (see CVnDialogsModule).
 *
 * Every entry point is modal: it returns when the user has answered. Calls from several threads
 * are served one dialog at a time. Texts are UTF-8. A parent window is an X11 window id (0: none);
 * the dialog is made transient for it where the display is X11.
 *
 * Results: 1 the user confirmed, 0 the user refused or cancelled, -1 no dialog could be shown
 * (no display, bad arguments). Callers treat -1 as a refusal. */
#ifndef VN_DIALOGS_H
#define VN_DIALOGS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The connection settings record as the property sheet edits it (mirror of CConfigData). */
typedef struct VnDialogsConfig {
    int32_t useSystemProxy; /* 0 or 1 */
    int32_t proxyMode;
    const char* proxyAddress;
    int32_t proxyPort;
    const char* proxyExclude;
    int32_t proxyNoLocal; /* 0 or 1 */
    const char* proxyScript;
    int32_t useSystemConnection; /* 0 or 1 */
    int32_t dialMode;
    const char* defaultConnection;
    int32_t sessionFlags;
} VnDialogsConfig;

/* Receives the saved record; its texts live only during the call. */
typedef void (*VnDialogsConfigSink)(void* context, const VnDialogsConfig* saved);

/* Receives what the user typed; the texts live only during the call and are wiped afterwards. */
typedef void (*VnDialogsCredentialsSink)(void* context, const char* userName, const char* password);

/* Receives one text (the chosen profile); it lives only during the call. */
typedef void (*VnDialogsTextSink)(void* context, const char* text);

typedef struct VnDialogsCertificate {
    const char* host;      /* the server the request went to */
    const char* subject;
    const char* issuer;
    const char* validFrom;
    const char* validTo;
    const char* errorText; /* why the certificate was not trusted */
} VnDialogsCertificate;

/* Shows the property sheet on a copy of record. 1: the user saved; the sink has received the
 * record to take over (it is called exactly once, before the return). 0: nothing saved. */
int VnDialogs_ShowPropertySheet(const VnDialogsConfig* record, uint32_t parentWindow,
                                VnDialogsConfigSink sink, void* context);

/* Asks for the credentials of a proxy. target names the proxy in the message, realm (may be NULL
 * or empty) the realm its challenge named; userName (may be NULL) is shown preset. With offerSave
 * the save check box is shown, starting as *save; on confirmation *save tells whether the box was
 * left ticked. 1: the sink received the texts. */
int VnDialogs_AskProxyCredentials(uint32_t parentWindow, const char* target, const char* realm,
                                  const char* userName, int offerSave, int* save,
                                  VnDialogsCredentialsSink sink, void* context);

/* Asks for the credentials of a server that answered "authentication required". realm may be
 * NULL or empty. 1: the sink received the texts. */
int VnDialogs_AskServerCredentials(uint32_t parentWindow, const char* server, const char* realm,
                                   const char* userName, VnDialogsCredentialsSink sink,
                                   void* context);

/* Shows a certificate that failed verification. 1: the user accepts it for this request. */
int VnDialogs_AskCertificate(uint32_t parentWindow, const VnDialogsCertificate* certificate);

/* Lets the user choose a dial-up profile. preselected may be NULL. 1: the sink got the name. */
int VnDialogs_ChooseDialupProfile(uint32_t parentWindow, const char* const* names, size_t count,
                                  const char* preselected, VnDialogsTextSink sink, void* context);

/* Closes the dialog that the thread asker is waiting on, as the user's Cancel would (its entry
 * point returns 0); one still waiting for an earlier dialog is refused the same way once its turn
 * comes. A thread that waits on no dialog is left alone. Any thread may call it, at any time:
 * the server calls it when the client call that asked is given up. */
void VnDialogs_CancelQuestion(pthread_t asker);

#ifdef __cplusplus
}
#endif

#endif
