// Fetching proxy scripts and finding them on the network.
#pragma once

#include "platform/VnHResult.h"

#include <string>
#include <vector>

class CVnAutoProxyHelper {
public:
    // Fetches url without any proxy. direct = true: into fileName. direct = false: the
    // discovery download, made once per process into the shared script file and copied from
    // there into fileName. 0 on success, otherwise the failing step's status or 1.
    static HRESULT URLDownloadToFileEx(const std::string& url, const std::string& fileName, bool direct);

    // The proxy script's URL found by automatic discovery: the "wpad" option of the DHCP lease
    // that NetworkManager reports, then "http://wpad.<domain>/wpad.dat" for the first name that
    // resolves, from the host's own domain up to its two-label parent. False when none is found.
    static bool DetectAutoProxyUrl(std::string& url);

    // The discovery names for a domain, most specific first ("a.b.c" gives wpad.a.b.c, wpad.b.c).
    static std::vector<std::string> WpadCandidates(const std::string& domain);

    // Forgets the once-per-process discovery download (tests only).
    static void ResetScriptDownloadedForTesting();
};

// A fresh, private temporary file under $TMPDIR (default /tmp), removed with this object.
class CVnTempFile {
public:
    CVnTempFile();
    ~CVnTempFile();
    CVnTempFile(const CVnTempFile&) = delete;
    CVnTempFile& operator=(const CVnTempFile&) = delete;

    bool IsValid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
