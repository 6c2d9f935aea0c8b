/* The proxy-script engine's C interface: libvnjsproxy.so, loaded by name at run time.
 *
 * Each initialisation creates its own engine state (a context), so resolutions that overlap in
 * time never share a script. The server resolves the three entry points by these names. */
#ifndef VN_JSPROXY_H
#define VN_JSPROXY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VN_JSPROXY_LIBRARY "libvnjsproxy.so"

/* The host's name-resolution helpers the script functions call; the only way a script reaches
 * beyond the engine. Error numbers: 0 success, 8 out of memory, 122 buffer too small,
 * 12004 internal error, 12007 name not resolved. */
typedef struct VnAutoProxyHelperFunctions {
    int (*IsResolvable)(const char* host);
    uint32_t (*GetIPAddress)(char* buffer, uint32_t* size);
    uint32_t (*ResolveHostName)(const char* host, char* buffer, uint32_t* size);
    int (*IsInNet)(const char* address, const char* network, const char* mask);
} VnAutoProxyHelperFunctions;

/* From version VN_JSPROXY_VERSION_LOG on, the helpers passed at initialisation are a
 * VnAutoProxyHelperFunctionsV1: the script's alert() and console.log() texts reach the host's log,
 * one record per call (at most 1 KiB, at most 100 per context). */
#define VN_JSPROXY_VERSION_LOG 1u

typedef struct VnAutoProxyHelperFunctionsV1 {
    VnAutoProxyHelperFunctions base;
    void (*Log)(const char* text, uint32_t length);
} VnAutoProxyHelperFunctionsV1;

/* A script handed over in memory instead of a file (unused by the server; may be NULL). */
typedef struct VnAutoProxyScriptBuffer {
    const char* script;
    uint32_t length;
} VnAutoProxyScriptBuffer;

typedef struct VnJsProxyContext VnJsProxyContext;

/* Loads and runs the script's global code; 1 and a context on success, 0 when the script is
 * unreadable, too large, does not compile, throws, runs too long or defines no
 * FindProxyForURL. */
typedef int (*VnInternetInitializeAutoProxyDll)(uint32_t version, const char* scriptFile,
                                                const char* mimeType,
                                                const VnAutoProxyHelperFunctions* helpers,
                                                const VnAutoProxyScriptBuffer* scriptBuffer,
                                                VnJsProxyContext** context);

/* Calls FindProxyForURLEx or FindProxyForURL(url, host), the host in lower case and ASCII
 * (punycode) form. On 1 *answer points to the answer text, owned by the context and valid until
 * the next call on it or its release; an answer that is not a string is a failure (0). */
typedef int (*VnInternetGetProxyInfo)(VnJsProxyContext* context, const char* url,
                                      uint32_t urlLength, const char* host, uint32_t hostLength,
                                      const char** answer, uint32_t* answerLength);

/* Releases the context (NULL is accepted); 1 on success. */
typedef int (*VnInternetDeInitializeAutoProxyDll)(VnJsProxyContext* context, const char* mimeType,
                                                  uint32_t reserved);

/* Bounds every context keeps to. A run (loading the script, or one evaluation) may spend the
 * run budget executing script code; time spent in the host helpers doesn't count against it,
 * but has a budget of its own, after which the helpers answer "not resolvable" at once. */
#define VN_JSPROXY_MAX_SCRIPT_BYTES (4u * 1024u * 1024u)
#define VN_JSPROXY_MAX_HEAP_BYTES (64u * 1024u * 1024u)
#define VN_JSPROXY_RUN_BUDGET_MS 1000u
#define VN_JSPROXY_HELPER_BUDGET_MS 10000u

#ifdef __cplusplus
}
#endif

#endif
