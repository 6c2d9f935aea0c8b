/*
 * Matches the class name exactly, case included, against four literals and returns a
 * default-constructed object that the caller owns; callers must test for null before use.
 */
#include "beacon/VnObject.h"

#include "beacon/VnDownloadItemGroup.h"
#include "beacon/VnProfileString.h"

std::unique_ptr<CVnObject> VnCreateObject(const std::string& className)
{
    if (className == "CDownloadItem")
        return std::make_unique<CDownloadItem>();
    if (className == "CDownloadItemGroup")
        return std::make_unique<CDownloadItemGroup>();
    if (className == "CVnProfileItem")
        return std::make_unique<CVnProfileItem>();
    if (className == "CVnProfileString")
        return std::make_unique<CVnProfileString>();
    return nullptr;
}
