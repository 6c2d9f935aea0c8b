/*
 * Converts text between UTF-8, UTF-16 code units and UTF-16LE bytes, and trims, folds, wipes and
 * splits it. Decoding UTF-8 goes through NextCodePoint and encoding it through VnAppendUtf8, so
 * malformed input turns into U+FFFD instead of an error. For text files, VnDecodeTextFile and
 * VnSplitLines take the bytes apart, and VnEncodeTextFile puts them together again from the text,
 * prefix and utf16 flag that decoding gave. No state is kept between calls.
 */
#include "platform/VnText.h"

#include <cstdint>
#include <cstring>

namespace {

bool IsLatin1UpperSecondByte(unsigned char c)
{
    // U+00C0..U+00DE is C3 80..C3 9E in UTF-8; U+00D7 (C3 97) is the multiplication sign.
    return c >= 0x80 && c <= 0x9E && c != 0x97;
}


// Low byte first, whatever the machine's byte order: U+20AC is appended as AC 20. The unit must
// fit 16 bits, so code points from 0x10000 up are split into surrogates before the call.
void AppendUtf16Unit(std::string& out, std::uint32_t unit)
{
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `pos`, advancing it; malformed input yields U+FFFD for one byte.
std::uint32_t NextCodePoint(std::string_view s, std::size_t& pos)
{
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // The lead byte's top bits give the length, and minimum is the smallest code point that needs
    // that length. For C3 A4, cp starts as 3 and the loop makes it (3 << 6) | 0x24 = 0xE4.
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // The sequence is cut off by the end of the text; the loop below reads up to s[pos + length -
    // 1] and relies on this check.
    if (pos + length > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded again
            // as a possible start: C3 41 gives U+FFFD, then A.
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, below the
    // minimum of 0x80, and its two bytes become one U+FFFD each.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += length;
    return cp;
}

std::string_view UpToFirstNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// One code unit of UTF-16 text: a surrogate pair's two units become one code point.
std::uint32_t NextUtf16CodePoint(std::u16string_view text, std::size_t& pos)
{
    const std::uint32_t unit = text[pos++];
    // pos is already past the first unit, so the bounds check is for the second. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a high surrogate without a partner consumes only
    // itself.
    if (unit >= 0xD800 && unit <= 0xDBFF && pos < text.size() && text[pos] >= 0xDC00 && text[pos] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (text[pos++] - 0xDC00);
    return (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit;
}

} // namespace

void VnAppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string VnTrim(std::string_view text, std::string_view characters)
{
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(characters) - first + 1));
}

std::string VnValidUtf8(std::string_view text)
{
    text = UpToFirstNul(text);
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::uint32_t cp = NextCodePoint(text, pos);
        if (cp == kReplacement && pos - start == 1)  // a malformed byte, not U+FFFD itself
            VnAppendUtf8(valid, kReplacement);
        else
            valid.append(text.substr(start, pos - start));
    }
    return valid;
}

std::u16string VnToUtf16(std::string_view text)
{
    text = UpToFirstNul(text);
    std::u16string wide;
    wide.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::uint32_t cp = NextCodePoint(text, pos);
        if (cp >= 0x10000) {
            wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<char16_t>(cp);
        }
    }
    return wide;
}

std::string VnFromUtf16(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        VnAppendUtf8(narrow, NextUtf16CodePoint(text, pos));
    return narrow;
}

std::size_t VnUtf16Length(std::string_view text) { return VnToUtf16(text).size(); }

void VnWipe(std::string& secret) noexcept
{
    // The bytes are overwritten before clear(), which only resets the length. A plain memset could
    // be optimised away here, explicit_bzero is not. Only size() bytes are covered, so wipe a text
    // before shortening it.
    if (!secret.empty())
        ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void VnWipe(std::u16string& secret) noexcept
{
    if (!secret.empty())
        ::explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
    secret.clear();
}

std::string VnFoldCase(std::string_view text)
{
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < out.size() && IsLatin1UpperSecondByte(static_cast<unsigned char>(out[i + 1]))) {
            // C3 84 (Ä) becomes C3 A4 (ä). Folding never changes the length, which VnEqualNoCase
            // relies on when it compares sizes first.
            out[i + 1] = static_cast<char>(static_cast<unsigned char>(out[i + 1]) + 0x20);
            ++i;
        }
    }
    return out;
}

namespace {

// The byte at `i` as VnFoldCase leaves it: the second byte of À..Þ folds with its lead byte C3.
unsigned char FoldedByteAt(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c + 32);
    // Looks back at the lead byte instead of ahead, so a byte can be folded by its index alone and
    // VnEqualNoCase needs no folded copies.
    if (i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC3 && IsLatin1UpperSecondByte(c))
        return static_cast<unsigned char>(c + 0x20);
    return c;
}

} // namespace

bool VnEqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldedByteAt(a, i) != FoldedByteAt(b, i))
            return false;
    }
    return true;
}

std::string VnUtf16LeToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Rounding down drops an odd last byte, so unitAt stays within the bytes.
    const std::size_t units = bytes.size() / 2;
    auto unitAt = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]))
            | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                VnAppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        VnAppendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
    }
    return out;
}

// A NUL doesn't end the text here, unlike in VnToUtf16; it is converted like any other character.
std::string VnUtf8ToUtf16Le(std::string_view utf8)
{
    std::string out;
    // Two bytes per input byte are enough: ASCII doubles, a four-byte sequence gives two units,
    // and a malformed byte gives one.
    out.reserve(utf8.size() * 2);
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::uint32_t cp = NextCodePoint(utf8, pos);
        if (cp >= 0x10000) {
            AppendUtf16Unit(out, 0xD800 + ((cp - 0x10000) >> 10));
            AppendUtf16Unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            AppendUtf16Unit(out, cp);
        }
    }
    return out;
}

VnDecodedText VnDecodeTextFile(std::string_view bytes)
{
    VnDecodedText decoded;
    // substr clamps to the size, so a file shorter than a mark just fails the comparison.
    if (bytes.substr(0, 2) == VN_UTF16LE_BOM) {
        decoded.utf16 = true;
        decoded.prefix = std::string(VN_UTF16LE_BOM);
        decoded.text = VnUtf16LeToUtf8(bytes.substr(2));
    } else if (bytes.substr(0, 3) == VN_UTF8_BOM) {
        decoded.prefix = std::string(VN_UTF8_BOM);
        decoded.text = std::string(bytes.substr(3));
    } else {
        decoded.text = std::string(bytes);
    }
    return decoded;
}

std::vector<VnTextLine> VnSplitLines(const std::string& text)
{
    std::vector<VnTextLine> lines;
    std::size_t start = 0;
    // A line end that closes the text adds no empty line after it, and an empty text gives no
    // lines. Joining the text and end of every entry gives the input back.
    while (start < text.size()) {
        const std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string::npos) {
            lines.push_back({text.substr(start), ""});
            break;
        }
        // A \r\n pair is one line end: a\r\nb gives a with \r\n, then b with an empty end.
        const std::size_t endLength = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        lines.push_back({text.substr(start, stop - start), text.substr(stop, endLength)});
        start = stop + endLength;
    }
    return lines;
}

std::string VnEncodeTextFile(const std::string& text, const std::string& prefix, bool utf16)
{
    // The byte order mark comes from prefix alone, since VnUtf8ToUtf16Le adds none; prefix and
    // utf16 must therefore belong together.
    return prefix + (utf16 ? VnUtf8ToUtf16Le(text) : text);
}
