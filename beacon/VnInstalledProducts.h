// The maker's installed products as they register themselves, and their package catalogues.
#pragma once

#include "beacon/VnDownloadInfo.h"

#include <string>
#include <vector>

struct InstalledProduct {
    std::string Name;
    std::string Config;
    std::string Exe;
    std::string Leg;
    std::string Sysinfo;
    std::string PAK;  // path of the product's package catalogue; empty: none
    std::string Key;  // the product key: the name of its registry key
};

// One record per subkey of HKLM "Software\Varnel\Installiert", in the registry's order.
std::vector<InstalledProduct> EnumerateInstalledProducts();

// The markup of the package list: a pak element for each installed product whose catalogue's
// header has Push 1, restricted to the products whose key occurs in productFilter (when that is
// not empty).
std::string RenderPakList(const std::string& productFilter);

// Fills `list` with the entries of the catalogue of `product` (key compared without regard to
// case); the header's Push value, 0 when there is no such catalogue or header.
int FindProductPak(const std::string& product, CDownloadItemList& list);
