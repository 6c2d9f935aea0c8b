// The data folder, the files kept in it, and the diagnostic log every part of the server writes.
#pragma once

#include <string>

// "$XDG_CONFIG_HOME/Varnel/VnConduva/Konfiguration", created (mode 0700) on every call; "" on failure.
std::string GetDataFolder();
std::string GetLogFilePath();       // <data folder>/VnConduva.log
std::string GetTempFilePath();      // <data folder>/VnConduva.tmp
std::string GetConfigFilePath();    // <data folder>/VnConduva.xml

// Appends one record to the log: printf-style, never fails towards the caller, never throws.
void LogMessage(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The standard message templates.
inline constexpr const char* VN_LOG_ERROR = "Error in method [%s]. Message: %s";
inline constexpr const char* VN_LOG_ERROR_CODE = "Error in method [%s]. Message: %s Error code: %i.";
inline constexpr const char* VN_LOG_ERROR_HEX = "Error in method [%s]. Message: %s Error code: %X.";
inline constexpr const char* VN_LOG_WARNING = "Warning in method [%s]. Message: %s";
inline constexpr const char* VN_LOG_INFO = "Info about method [%s]. Message: %s";
inline constexpr const char* VN_LOG_INFO_STATUS = "Info about method [%s]. Message: %s Status: %i.";
