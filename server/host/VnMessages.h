// The message texts of the executable (its string table) and how a message box is put together.
// Messages of the command line go to standard output, errors to standard error.
#pragma once

#include "platform/VnHResult.h"

#include <string>

inline constexpr const char* VN_IDS_CAPTION = "Varnel Conduva";                                       // 100
inline constexpr const char* VN_IDS_FRAME = "Varnel Conduva Component\n"
                                            "Copyright (C) Varnel. All rights reserved.\n\n%s";  // 200
inline constexpr const char* VN_IDS_USAGE =
    "%s\nUsage: VnConduva [-h] [-c] [-r] [-u] [-e]\nOptions:\n"
    "  -h\t--help\t\tDisplay this information\n"
    "  -c\t--configure\tConfigure the component settings\n"
    "  -r\t--register\t\tRegister as COM server\n"
    "  -u\t--unregister\tUnregister as COM server\n"
    "  -e\t--embedding\tStart as COM Server\n";                                                        // 201
inline constexpr const char* VN_IDS_NO_JOB = "Please specify either --configure, --register, --unregister or --embedding";  // 202
inline constexpr const char* VN_IDS_UNKNOWN_ARGUMENTS = "Unknown command line arguments provided";    // 203
inline constexpr const char* VN_IDS_ERROR = " ERROR: %s\n";                                           // 204
inline constexpr const char* VN_IDS_REGISTER_OK = "Varnel Conduva COM registration succeeded.";      // 207
inline constexpr const char* VN_IDS_REGISTER_FAILED = "Varnel Conduva COM registration failed.\nERROR: %s";  // 208
inline constexpr const char* VN_IDS_UNREGISTER_OK = "Varnel Conduva COM unregistration succeeded.";  // 209
inline constexpr const char* VN_IDS_UNREGISTER_FAILED = "Varnel Conduva COM unregistration failed.\nERROR: %s";  // 210
inline constexpr const char* VN_IDS_UNKNOWN_SYSTEM_ERROR = "Unknown system error - %lu.";           // 211

// Replaces the one "%s" (or "%lu") of a message text.
std::string VnFormatText(const char* text, const std::string& insert);

// The body of a message box: text 200 around the message.
std::string VnMessageBoxText(const std::string& message);
// The usage message: text 201, with text 204 around the error in front when there is one.
std::string VnUsageText(const std::string& error);
// The system's text for a failed HRESULT, or text 211 with the number.
std::string VnSystemErrorText(HRESULT hr);

// Shows a message box: the body on standard output, or on standard error for an error.
void VnShowMessage(const std::string& message, bool isError);
