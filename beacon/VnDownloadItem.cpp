/*
 * Reads one section of an update information file into an entry and writes its Update and Download
 * flags back. Load comes first: it stores the file path and the lower-cased section name, which
 * WriteFlag later uses as its default target and its section. A header section fills a small set
 * of fields of its own, any other section the package fields. GetSizeKB depends on the unit that
 * Load puts behind a bare Size number.
 */
#include "beacon/VnDownloadItem.h"

#include "beacon/VnConditions.h"
#include "beacon/VnUpdateFile.h"
#include "beacon/xml/VnXmlException.h"
#include "platform/VnProfile.h"
#include "platform/VnText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

std::string ReadValue(const char* file, const char* section, const char* key)
{
    std::string value = VnGetProfileString(section, key, "", file);
    // Applies to each text value of an entry, so no field set by Load from the file exceeds
    // VN_LONGEST_VALUE units.
    VnTruncateUtf16Units(value, VN_LONGEST_VALUE);
    return value;
}

int ReadInt(const char* file, const char* section, const char* key)
{
    return static_cast<int>(VnGetPrivateProfileInt(section, key, 0, file));
}

// A flag holds 0 or 1; any other number counts as 0.
int ReadFlag(const char* file, const char* section, const char* key, int highest = 1)
{
    const int value = ReadInt(file, section, key);
    // The limit is 1 except for ReDistribute, which passes 2: there 2 is kept and 3 becomes 0.
    return value >= 0 && value <= highest ? value : 0;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A missing or empty key leaves the field as it was, so an earlier value survives a second Load.
void SetIfPresent(std::string& field, std::string value)
{
    if (!value.empty())
        field = std::move(value);
}

} // namespace

int CDownloadItem::GetSizeKB()
{
    // Stores the folded text back, so GetSizeText returns the lower-case form after this call.
    // Example: "1200 kB" becomes "1200 kb", the last three characters go, and "1200" gives 1200.
    size_ = VnTrim(VnFoldCase(size_));
    if (!EndsWith(size_, "kb"))
        return 0;
    // A Size of just "kb" has two characters; without the length check the unsigned subtraction
    // would wrap. The empty string then reads as 0.
    const std::string number = size_.size() >= 3 ? size_.substr(0, size_.size() - 3) : std::string();
    const long value = std::strtol(number.c_str(), nullptr, 10);
    // long can be wider than int, so a huge number is held at the int limits instead of changing
    // its value in the cast.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

int CDownloadItem::IsApplicable() const
{
    return IsApplicableCondition(installiert_);
}

int CDownloadItem::Load(const char* file, const char* section)
{
    if (file == nullptr || section == nullptr)
        return -1;
    // The path keeps its case: file names on this platform depend on it.
    iniFile_ = file;
    // IsHeader compares with the exact text "header", so the name must be folded before the
    // IsHeader call below. The fallback for Name takes the unfolded argument.
    section_ = VnFoldCase(section);
    name_ = ReadValue(file, section, "Name");
    if (name_.empty())
        name_ = section;
    dateVer_ = ReadInt(file, section, "DateVer");

    // A header ends here: its package fields and the Update, Download, Elster and ReDistribute
    // flags keep their values.
    if (IsHeader()) {
        showhtm_ = ReadValue(file, section, "Showhtm");
        stopMsg_ = ReadValue(file, section, "StopMsg");
        redirURL_ = ReadValue(file, section, "RedirURL");
        push_ = ReadFlag(file, section, "Push");
        localURL_ = ReadValue(file, section, "LocalURL");
        return 0;
    }

    SetIfPresent(state_, ReadValue(file, section, "State"));
    // "1200" is stored as "1200 kB", while "1200 KB" is folded to "1200 kb" and gets no second
    // unit.
    if (std::string size = ReadValue(file, section, "Size"); !size.empty()) {
        size_ = VnFoldCase(size);
        if (!EndsWith(size_, "kb"))
            size_ += " kB";
    }
    SetIfPresent(tooltip_, ReadValue(file, section, "Tooltip"));
    SetIfPresent(file_, ReadValue(file, section, "File"));
    if (std::string url = ReadValue(file, section, "FileURL"); !url.empty())
        fileURL_ = ResolveFileURL(url);
    SetIfPresent(installiert_, ReadValue(file, section, "Installiert"));
    SetIfPresent(close_, ReadValue(file, section, "Close"));
    SetIfPresent(shellExecute_, ReadValue(file, section, "ShellExecute"));
    SetIfPresent(run_, ReadValue(file, section, "Run"));
    SetIfPresent(silentRun_, ReadValue(file, section, "SilentRun"));
    SetIfPresent(summary_, ReadValue(file, section, "Summary"));
    SetIfPresent(destination_, ReadValue(file, section, "Destination"));
    SetIfPresent(delFile_, ReadValue(file, section, "DelFile"));
    SetIfPresent(severity_, ReadValue(file, section, "Severity"));
    if (std::string group = ReadValue(file, section, "MyGroup"); !group.empty())
        myGroup_ = VnFoldCase(group);
    // "Text;a.htm;more" gives the text "Text" and the file "a.htm"; whatever follows the second
    // semicolon is dropped. Without a semicolon the whole value is the text and infoFile_ stays
    // unchanged.
    if (std::string info = ReadValue(file, section, "Info"); !info.empty()) {
        const std::size_t first = info.find(';');
        infoText_ = info.substr(0, first);
        if (first != std::string::npos) {
            const std::size_t second = info.find(';', first + 1);
            infoFile_ = info.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
    }
    // Unlike the text fields, these flags are overwritten on each load: a missing key sets 0.
    update_ = ReadFlag(file, section, "Update");
    download_ = ReadFlag(file, section, "Download");
    elster_ = ReadFlag(file, section, "Elster");
    reDistribute_ = ReadFlag(file, section, "ReDistribute", 2);
    return 0;
}

int CDownloadItem::WriteFlag(const char* key, int value, const char* file) const
{
    const std::string target = file != nullptr ? std::string(file) : iniFile_;
    VnWritePrivateProfileString(section_.c_str(), key, std::to_string(value).c_str(), target.c_str());
    return 0;
}

int CDownloadItem::WriteUpdated(int value, const char* file)
{
    // The file is written before the member changes, so update_ doesn't run ahead of the file.
    const int result = WriteFlag("Update", value, file);
    update_ = value;
    return result;
}

int CDownloadItem::WriteDownloaded(int value, const char* file)
{
    const int result = WriteFlag("Download", value, file);
    download_ = value;
    return result;
}

int CDownloadItem::SetState(const char*, const char*)
{
    state_.clear();
    return 0;
}

int CDownloadItem::IsRegularEntry() const
{
    // SetSection stores a name without folding it, so these comparisons can't count on lower case.
    if (section_.empty() || VnEqualNoCase(section_, "header") || VnEqualNoCase(section_, "konfiguration"))
        return 0;
    const char first = section_[0];
    return first == '!' || first == '~' || first == '@' ? 0 : 1;
}

int CDownloadItem::IsDnload() const
{
    return VnEqualNoCase(section_, "dnload") ? 1 : 0;
}
