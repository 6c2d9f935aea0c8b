// Text helpers shared by the registry store and the profile files: case folding, UTF-16LE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Folds ASCII letters and the Latin-1 letters À..Þ (UTF-8) to lower case; other bytes stay.
// Enough for the names the data files use (German umlauts included).
std::string VnFoldCase(std::string_view text);
bool VnEqualNoCase(std::string_view a, std::string_view b);

// UTF-16LE bytes (no byte order mark) to UTF-8; unpaired surrogates become U+FFFD. An odd last
// byte is dropped.
std::string VnUtf16LeToUtf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; malformed sequences become U+FFFD.
std::string VnUtf8ToUtf16Le(std::string_view utf8);

inline constexpr std::string_view VN_UTF16LE_BOM = "\xFF\xFE";
inline constexpr std::string_view VN_UTF8_BOM = "\xEF\xBB\xBF";

// A text file's bytes as UTF-8 text, with what the file started with: a UTF-16LE byte order mark
// (the file is UTF-16LE) or a UTF-8 one, kept in prefix so a rewrite can put it back.
struct VnDecodedText {
    std::string text;
    std::string prefix;
    bool utf16 = false;
};
VnDecodedText VnDecodeTextFile(std::string_view bytes);

// One line of a text file and the line end it had ("\r\n", "\n", "\r", or "" for the last).
struct VnTextLine {
    std::string text;
    std::string end;
};
std::vector<VnTextLine> VnSplitLines(const std::string& text);
// The file's bytes again: the prefix, then the text in UTF-16LE or as it is.
std::string VnEncodeTextFile(const std::string& text, const std::string& prefix, bool utf16);
