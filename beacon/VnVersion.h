// Version numbers and version texts: four unsigned parts, major first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using VnVersionParts = std::array<std::uint32_t, 4>;

// major << 25 | minor (7 bits) << 18 | build (7 bits) << 11 | revision (11 bits).
std::int32_t PackVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint32_t revision);
std::int32_t PackVersion(const VnVersionParts& parts);

// Commas read as dots; each dot-separated part read as a leading decimal integer; missing parts
// are 0, a fifth and later part is ignored.
VnVersionParts ParseVersionText(const std::string& text);

// -1, 0 or 1: a below, equal to or above b, part by part.
int CompareVersionText(const std::string& a, const std::string& b);
int CompareVersionParts(const VnVersionParts& a, const VnVersionParts& b);

// Exactly four dot-separated decimal numbers, nothing else; otherwise none.
std::optional<VnVersionParts> ParseStrictVersion(const std::string& text);

// "%ld.%ld.%ld.%ld"
std::string FormatVersion(const VnVersionParts& parts);

// The operating system names a condition may use instead of a version text (any case);
// any other text comes back unchanged.
std::string MapOsVersionName(const std::string& text);
