// The common base of the classes that data files and callers create by class name.
#pragma once

#include <memory>
#include <string>

class CVnObject {
public:
    virtual ~CVnObject() = default;
    virtual const char* GetRuntimeClassName() const = 0;
};

// A new object of the named class ("CDownloadItem", "CDownloadItemGroup", "CVnProfileItem",
// "CVnProfileString"); null for any other name.
std::unique_ptr<CVnObject> VnCreateObject(const std::string& className);
