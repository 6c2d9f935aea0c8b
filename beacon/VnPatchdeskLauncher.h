// Starting the update program on one of its pages.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* VN_PATCHDESK_EXE = "VnPatchdesk.exe";
inline constexpr const char* VN_MISSING_FILE_MESSAGE = "Die Datei %s ist nicht vorhanden.";

// The switches: "/product:<product>" (when not empty), "/page:Update" (0), "/page:News" (1),
// "/page:Config" (2), "/item:<item>" (when not empty); each its own argument, never split.
std::vector<std::string> PatchdeskArguments(int page, const std::string& product, const std::string& item);

// The program in the update program's folder, else the first one on $PATH; "" when neither.
std::string FindPatchdeskProgram();

// Starts the program detached (no shell, no inherited descriptors, no zombie left behind):
// 0 when it started, -1 when it was not found (after a warning), -2 when it could not start.
int LaunchPatchdesk(int page, const std::string& product, const std::string& item);
