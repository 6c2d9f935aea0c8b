/*
 * Locates the update program's folders and files, and reads the update mode and the age of the
 * last check from its XML settings. Folders come from the registry with a fallback below the
 * common program files; the settings document is loaded afresh for each query. A stored date
 * passes through ParseLocalDateTime, is checked against the calendar, and is then compared with
 * the current local time as plain wall-clock seconds. The two setting queries turn XML errors into
 * return codes.
 */
#include "beacon/VnPatchdeskSettings.h"

#include "beacon/VnRegistryString.h"
#include "beacon/xml/VnComError.h"
#include "platform/VnFileSystem.h"
#include "platform/VnSpecialFolders.h"
#include "platform/VnText.h"

#include <cmath>
#include <langinfo.h>
#include <locale.h>
#include <vector>

namespace VnPatchdesk {

namespace {

constexpr double kHalfSecondInDays = 0.5 / 86400.0;

std::string ProgramFilesFolder(const char* relative)
{
    return VnJoinPath(VnGetSpecialFolder(VnFolder::CommonProgramFiles), relative);
}

// strptime must use the whole text, and the fields must name a real date (no 31 February).
bool ParseWith(const std::string& text, const char* format, std::tm& result)
{
    // Day 1 keeps the fields a real date even when the format sets no day, since day 0 would be
    // normalised into the month before.
    std::tm parsed{};
    parsed.tm_mday = 1;
    const char* end = ::strptime(text.c_str(), format, &parsed);
    if (end == nullptr)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0')
        return false;
    // timegm normalises the struct it is given, so it works on a copy and `parsed` keeps the
    // fields as read.
    std::tm check = parsed;
    check.tm_isdst = 0;
    const std::time_t seconds = ::timegm(&check);
    std::tm back{};
    if (seconds == static_cast<std::time_t>(-1) || ::gmtime_r(&seconds, &back) == nullptr)
        return false;
    // A shifted field shows that the text named no real date: 31 February 2026 comes back as 3
    // March, so month and day differ and the text is refused.
    if (back.tm_year != parsed.tm_year || back.tm_mon != parsed.tm_mon || back.tm_mday != parsed.tm_mday ||
        back.tm_hour != parsed.tm_hour || back.tm_min != parsed.tm_min || back.tm_sec != parsed.tm_sec)
        return false;
    result = parsed;
    return true;
}

// The user's LC_TIME formats, read with that locale active on this thread only.
bool ParseWithUserLocale(const std::string& text, std::tm& result)
{
    // The empty name takes LC_TIME from the environment; without a usable locale no format is
    // tried.
    locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr))
        return false;
    const locale_t previous = ::uselocale(user);
    // The formats are copied because later locale calls may overwrite or free the text behind the
    // returned pointers. The previous locale must be active again before `user` is freed.
    const std::string dateTime = ::nl_langinfo(D_T_FMT);
    const std::string date = ::nl_langinfo(D_FMT);
    const std::string time = ::nl_langinfo(T_FMT);
    bool ok = false;
    for (const std::string& format : {dateTime, date + " " + time, date + " %H:%M", date}) {
        if (!format.empty() && ParseWith(text, format.c_str(), result)) {
            ok = true;
            break;
        }
    }
    ::uselocale(previous);
    ::freelocale(user);
    return ok;
}

} // namespace

std::string GetPatchdeskDataFolder()
{
    return ReadRegistryString(kDataFolderValue, ProgramFilesFolder("Varnel/Patchdesk/Daten"));
}

std::string GetPatchdeskProgramFolder()
{
    return ReadRegistryString(kProgramFolderValue, ProgramFilesFolder("Varnel/Patchdesk"));
}

std::string GetFeedStatePath(const std::string& feedFile)
{
    // Both separators count, so "C:\feeds\news.xml" and "/srv/news.xml" both give "news.xml.conf":
    // feeds with the same file name share one state file.
    const std::size_t slash = feedFile.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? feedFile : feedFile.substr(slash + 1);
    const std::string roaming = VnGetSpecialFolder(VnFolder::RoamingAppData, true);
    if (roaming.empty())
        return {}; // never a path relative to whatever the working folder is
    return VnJoinPath(VnJoinPath(roaming, kFeedStateRelativeFolder), name + ".conf");
}

std::string GetPatchdeskConfigPath()
{
    const std::string machine = VnGetSpecialFolder(VnFolder::CommonAppData);
    return machine.empty() ? std::string() : VnJoinPath(machine, kConfigRelativePath);
}

CVnXmlDocument LoadPatchdeskConfig()
{
    CVnXmlDocument settings;
    const std::string path = GetPatchdeskConfigPath();
    if (!path.empty() && VnFileExists(path))
        settings.LoadXmlFile(path.c_str());
    return settings;
}

int GetUpdateMode()
{
    try {
        const CVnXmlDocument settings = LoadPatchdeskConfig();
        if (settings.IsEmpty())
            return 1;
        const CVnXmlNode mode = settings.SelectSingle("UpdateMode");
        if (mode.IsEmpty())
            return 0;
        // Blanks around the word do not matter; any other text, even an empty one, counts as 1.
        return VnEqualNoCase(VnTrim(mode.GetNodeText()), "ModeDontCheck") ? 0 : 1;
    } catch (const CVnComError&) {
        return 0;
    }
}

int GetDaysSinceLastCheck()
{
    return GetDaysSinceLastCheck(std::time(nullptr));
}

// The stored text and `now` both become local wall-clock fields before they are subtracted. A
// check time later than `now` gives a negative span, so -1 can also mean one day ahead.
int GetDaysSinceLastCheck(std::time_t now)
{
    try {
        const CVnXmlDocument settings = LoadPatchdeskConfig();
        if (settings.IsEmpty())
            return -1;
        const CVnXmlNode lastCheck = settings.SelectSingle("LastSuccessfulCheck");
        if (lastCheck.IsEmpty())
            return -1;
        const std::optional<std::tm> checked = ParseLocalDateTime(lastCheck.GetNodeText());
        std::tm local{};
        if (!checked || ::localtime_r(&now, &local) == nullptr)
            return 0;
        return WholeDaysBetween(*checked, local);
    } catch (const CVnComError&) {
        return -1;
    }
}

std::optional<std::tm> ParseLocalDateTime(const std::string& text)
{
    const std::string trimmed = VnTrim(text);
    if (trimmed.empty())
        return std::nullopt;
    // ParseWith accepts a format only when it uses up the whole text, so a date with a time never
    // matches a date-only format. These forms come before the user's locale and read the same for
    // every user.
    static const char* const fixedFormats[] = {
        "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d",
        "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M", "%d.%m.%Y",
    };
    std::tm result{};
    for (const char* format : fixedFormats)
        if (ParseWith(trimmed, format, result))
            return result;
    if (ParseWithUserLocale(trimmed, result))
        return result;
    return std::nullopt;
}

// Noon to noon across a DST change counts as 86400 seconds, though 23 or 25 hours pass. The copy
// is needed because timegm writes to its argument.
std::int64_t WallClockSeconds(const std::tm& time)
{
    std::tm copy = time;
    copy.tm_isdst = 0;
    return static_cast<std::int64_t>(::timegm(&copy));
}

int WholeDaysBetween(const std::tm& earlier, const std::tm& later)
{
    // From 14 December 10:30:00 to 15 December 10:30:00 the span is 1.0, about 1.0000058 after
    // rounding, cut to 1. One second less gives 86399 / 86400, still below 1 with the half second
    // added, hence 0. Negative spans mirror this.
    const double span = static_cast<double>(WallClockSeconds(later) - WallClockSeconds(earlier)) / 86400.0;
    const double rounded = span >= 0 ? span + kHalfSecondInDays : span - kHalfSecondInDays;
    return static_cast<int>(std::trunc(rounded));
}

} // namespace VnPatchdesk
