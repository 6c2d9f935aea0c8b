// A value addressed by a path "<root word>\<key path>\<value name>", where the root word is
// HKLM, HKCU or INI.
#pragma once

#include "beacon/VnObject.h"

#include <string>

class CVnProfileItem : public CVnObject {
public:
    enum Root { RootInvalid = 0, RootHKLM = 1, RootHKCU = 2, RootINI = 3 };

    CVnProfileItem() = default;
    // `context` names the family of values below "Software\Varnel" that relative paths address.
    explicit CVnProfileItem(const std::string& path, std::string context = "Installiert");

    const char* GetRuntimeClassName() const override { return "CVnProfileItem"; }

    // The key path is then used as it is, not below "Software\Varnel\<context>".
    void SetAbsolute(bool absolute = true) { absolute_ = absolute; }

    int GetRoot() const { return root_; }
    const std::string& GetKeyPath() const { return keyPath_; }
    const std::string& GetValueName() const { return valueName_; }
    bool IsAbsolute() const { return absolute_; }
    const std::string& GetContext() const { return context_; }

    // The registry key a registry root reads.
    std::string RegistryKeyPath() const;

    // The file that the root INI reads: "vnbeacon.ini" in the user's Varnel folder.
    static std::string ProfileFilePath();

private:
    int root_ = RootInvalid;
    std::string keyPath_;
    std::string valueName_;
    bool absolute_ = false;
    std::string context_ = "Installiert";
};
