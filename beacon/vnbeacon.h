/* vnbeacon: which updates and news exist for a host application.
 *
 * Texts in are zero-terminated UTF-8 (null reads as empty). Texts out are wide strings: UTF-16
 * code units with a length prefix and a terminating zero, allocated by the library and freed with
 * VnBeaconFreeString. Documents out are references the caller releases with
 * VnBeaconDocumentRelease; VnBeaconDocumentGetXml gives their markup. Messages the library shows
 * go to the handler set with VnBeaconSetMessageHandler (default: standard error). */
#ifndef VNBEACON_H
#define VNBEACON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VNBEACON_API __attribute__((visibility("default")))

typedef uint16_t VnBeaconChar;            /* one UTF-16 code unit */
typedef VnBeaconChar* VnBeaconString;     /* length-prefixed, zero-terminated */
typedef struct VnBeaconDocument VnBeaconDocument;
/* kind: 0 plain, 1 warning */
typedef void (*VnBeaconMessageHandler)(const char* text, const char* caption, int kind, void* user);

VNBEACON_API int IsLocalUpdateAvailable(const char* installedStateFile);
VNBEACON_API VnBeaconString GetUpdates(const char* installedStateFile, const char* offerFile, int includeAll,
                                       int reserved, int dnloadOnly);
VNBEACON_API VnBeaconString GetPakToDownload(const char* productFilter);
VNBEACON_API int UpdateAsDownloaded(const char* entryName, const char* file, int value);
VNBEACON_API int UpdateAsUpdated(const char* entryName, const char* file, int value);
VNBEACON_API int UpdateStatus(const char* entryName, const char* state, const char* file);
VNBEACON_API int GetUpdateInfos(const char* product, int* newsCount, int* updateCount, int* daysSinceCheck,
                                VnBeaconDocument** document);
VNBEACON_API int ShowPatchdeskItem(int page, const char* product, const char* item);
VNBEACON_API int GetNews(const char* product, const char* category, VnBeaconDocument** document);
VNBEACON_API int GetUpdateMode(void);
VNBEACON_API int SetNewsItemState(const char* feedFile, const char* guid, int read, int dontshow);
VNBEACON_API int MergePak(const char* catalogue, const char* referenceCatalogue);

/* The platform's automation-string and document-reference functions. */
VNBEACON_API void VnBeaconFreeString(VnBeaconString text);
VNBEACON_API uint32_t VnBeaconStringLength(VnBeaconString text); /* in code units */
VNBEACON_API VnBeaconString VnBeaconDocumentGetXml(VnBeaconDocument* document);
VNBEACON_API void VnBeaconDocumentRelease(VnBeaconDocument* document);
VNBEACON_API void VnBeaconSetMessageHandler(VnBeaconMessageHandler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif
