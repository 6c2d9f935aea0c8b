// Text helpers of every layer: trimming, case folding, UTF-16 (as code units and as UTF-16LE file
// bytes), wiping secrets, and the text files of the registry store and the profile files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// White space as isspace() knows it, and the narrower set of blanks and line ends.
inline constexpr std::string_view VN_WHITE_SPACE = " \t\r\n\v\f";
inline constexpr std::string_view VN_BLANKS_AND_LINE_ENDS = " \t\r\n";

// The text without any of `characters` at either end.
std::string VnTrim(std::string_view text, std::string_view characters = VN_WHITE_SPACE);

// Folds ASCII letters and the Latin-1 letters À..Þ (UTF-8) to lower case; other bytes stay.
// Enough for the names the data files use (German umlauts included).
std::string VnFoldCase(std::string_view text);
bool VnEqualNoCase(std::string_view a, std::string_view b);

// UTF-16LE bytes (no byte order mark) to UTF-8; unpaired surrogates become U+FFFD. An odd last
// byte is dropped.
std::string VnUtf16LeToUtf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; malformed sequences become U+FFFD.
std::string VnUtf8ToUtf16Le(std::string_view utf8);

// One code point as UTF-8 (1 to 4 bytes).
void VnAppendUtf8(std::string& out, char32_t codePoint);

// UTF-8 and UTF-16 code units. Each byte of a malformed UTF-8 sequence becomes U+FFFD, as does an
// unpaired surrogate. VnToUtf16 and VnValidUtf8 stop at the first NUL, as the C strings that the
// credential stores hand over do.
std::string VnValidUtf8(std::string_view text);
std::u16string VnToUtf16(std::string_view text);
std::string VnFromUtf16(std::u16string_view text);
std::size_t VnUtf16Length(std::string_view text);  // UTF-16 code units after conversion

// Overwrites a text that held a secret before its memory is given back, and empties it.
void VnWipe(std::string& secret) noexcept;
void VnWipe(std::u16string& secret) noexcept;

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
