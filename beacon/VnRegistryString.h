// Reading one registry text addressed by a path such as "HKLM\Software\Varnel\Key\Value".
#pragma once

#include <string>

// The value as text, or `defaultText` when it can't be read. The prefixes "HKCU\", "HKLM\" and
// "HKCR\" choose the hive (HKCU when none is given; removed wherever they occur, the last one
// found wins); the text behind the last `\` is the value name, "(Standard)" the key's default
// value. The words false/nein/falsch read as "0", true/ja/wahr as "1" (any case).
std::string ReadRegistryString(const std::string& path, const std::string& defaultText);
