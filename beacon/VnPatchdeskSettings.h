// Where the update program keeps its folders and settings, and the two settings the hosts read.
#pragma once

#include "beacon/xml/VnXmlDocument.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace VnPatchdesk {

inline constexpr const char* kDataFolderValue =
    "HKLM\\Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse\\Daten";
inline constexpr const char* kProgramFolderValue =
    "HKLM\\Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse\\Prog";
inline constexpr const char* kConfigRelativePath = "Varnel/Patchdesk/Daten/patchdesk-config.xml";
inline constexpr const char* kFeedStateRelativeFolder = "Varnel/Gemeinsame Dateien/Patchdesk";

// The registry value, else "<common program files>/Varnel/Patchdesk/Daten" and ".../Patchdesk".
std::string GetPatchdeskDataFolder();
std::string GetPatchdeskProgramFolder();

// "<roaming folder>/Varnel/Gemeinsame Dateien/Patchdesk/<file name of feedFile>.conf".
std::string GetFeedStatePath(const std::string& feedFile);

// "<machine-wide application data>/Varnel/Patchdesk/Daten/patchdesk-config.xml".
std::string GetPatchdeskConfigPath();
// The settings document; empty when the file does not exist. XML errors propagate.
CVnXmlDocument LoadPatchdeskConfig();

// 0 when the settings say ModeDontCheck (any case), have no UpdateMode or can't be read;
// 1 otherwise, also when there is no settings file.
int GetUpdateMode();

// Whole days since LastSuccessfulCheck, rounded by half a second towards the far side and cut
// towards zero; 0 for a text that is no date, -1 without the settings file, element or on an
// XML error.
int GetDaysSinceLastCheck();
int GetDaysSinceLastCheck(std::time_t now);

// Local wall-clock date and time read from text: ISO 8601 ("2026-12-15T10:30:00", "2026-12-15
// 10:30"), the German form "15.12.2026 10:30:00", or the user's LC_TIME formats. Times may lack
// seconds or be missing (midnight).
std::optional<std::tm> ParseLocalDateTime(const std::string& text);

// Seconds of a wall-clock time counted as if it were UTC: differences ignore DST changes.
std::int64_t WallClockSeconds(const std::tm& time);

// The days between two wall-clock times, rounded as GetDaysSinceLastCheck does.
int WholeDaysBetween(const std::tm& earlier, const std::tm& later);

} // namespace VnPatchdesk
