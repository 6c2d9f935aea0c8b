/*
 * Turns version texts into four unsigned numbers, and compares, packs or prints them. There are
 * two ways in: the lenient ParseVersionText, which reads a part without leading digits as 0, and
 * ParseStrictVersion, which refuses whatever isn't exactly four numbers. CompareVersionText parses
 * both sides leniently and compares the parts as numbers, so 1.10 is above 1.9 and 1 equals 1.0.
 */
#include "beacon/VnVersion.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <utility>

namespace {

// atol on a 32-bit long: blanks, a sign, digits; overflow sticks at the limits.
std::uint32_t LeadingInteger(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    // Capping at limit + 1 keeps the 64-bit value from overflowing on long digit runs and still
    // lets -2147483648 through. No digits at all give 0.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), limit + 1);
    std::int64_t result = negative ? -value : std::min(value, limit);
    // A negative part wraps to a large unsigned one: -1 becomes 4294967295 and so compares above
    // 1.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(result));
}

} // namespace

std::int32_t PackVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision)
{
    const std::uint32_t packed = (major << 25) | ((minor << 18) & 0x01FC0000u) | ((build << 11) & 0x0003F800u) |
                                 (revision & 0x000007FFu);
    return static_cast<std::int32_t>(packed);
}

std::int32_t PackVersion(const VnVersionParts& parts)
{
    return PackVersion(parts[0], parts[1], parts[2], parts[3]);
}

VnVersionParts ParseVersionText(const std::string& text)
{
    VnVersionParts parts{0, 0, 0, 0};
    std::string dotted = text;
    std::replace(dotted.begin(), dotted.end(), ',', '.');
    std::size_t start = 0;
    // A trailing dot leaves start equal to the size, where substr still yields an empty part, read
    // as 0: "5,1." gives 5.1.0.0.
    for (std::size_t index = 0; index < parts.size() && start <= dotted.size(); ++index) {
        const std::size_t dot = dotted.find('.', start);
        parts[index] = LeadingInteger(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

int CompareVersionParts(const VnVersionParts& a, const VnVersionParts& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i])
            return -1;
        if (a[i] > b[i])
            return 1;
    }
    return 0;
}

int CompareVersionText(const std::string& a, const std::string& b)
{
    return CompareVersionParts(ParseVersionText(a), ParseVersionText(b));
}

std::optional<VnVersionParts> ParseStrictVersion(const std::string& text)
{
    VnVersionParts parts{};
    std::size_t index = 0;
    std::size_t i = 0;
    while (index < parts.size()) {
        std::uint64_t value = 0;
        const std::size_t start = i;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Tested after each digit, so value can't outgrow its 64 bits; 4294967295 is the
            // largest part accepted.
            if (value > std::numeric_limits<std::uint32_t>::max())
                return std::nullopt;
        }
        if (i == start)
            return std::nullopt;
        parts[index++] = static_cast<std::uint32_t>(value);
        if (index < parts.size()) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
    }
    if (i != text.size())
        return std::nullopt;
    return parts;
}

std::string FormatVersion(const VnVersionParts& parts)
{
    // Four parts of up to ten digits, three dots and the terminating zero need 44 bytes.
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(parts[0]),
                  static_cast<unsigned long>(parts[1]), static_cast<unsigned long>(parts[2]),
                  static_cast<unsigned long>(parts[3]));
    return text;
}

std::string MapOsVersionName(const std::string& text)
{
    static const std::pair<const char*, const char*> names[] = {
        {"vista", "2.6.0"},  {"win2003", "2.5.2"}, {"winxp", "2.5.1"}, {"win2000", "2.5.0"},
        {"winnt", "2.4.0"},  {"winme", "1.4.90"},  {"win98", "1.4.10"},
    };
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The whole text must match: WinXP becomes 2.5.1, while "winxp sp2" comes back as it was. The
    // mapped texts have three numbers, which suit ParseVersionText but not ParseStrictVersion.
    for (const auto& [name, version] : names)
        if (lower == name)
            return version;
    return text;
}
