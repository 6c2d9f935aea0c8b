/*
 * Checks how version texts are parsed, compared and packed into one signed number, and how names
 * of Windows versions turn into version texts.
 */
#include "beacon/VnVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, PackKeepsSevenSevenAndElevenBits)
{
    // The fields sit side by side: 33554432 + 524288 + 6144 + 4 = 34084868.
    EXPECT_EQ(PackVersion(1, 2, 3, 4), (1 << 25) | (2 << 18) | (3 << 11) | 4);
    EXPECT_EQ(PackVersion(0, 128, 0, 0), 0);        // minor overflows its 7 bits
    EXPECT_EQ(PackVersion(0, 0, 0, 2048), 0);       // revision overflows its 11 bits
    EXPECT_EQ(PackVersion(0, 0, 0, 2047), 2047);
    EXPECT_LT(PackVersion(64, 0, 0, 0), 0);         // major 64 reaches the sign bit
}

TEST(VersionTest, ParseVersionText)
{
    // The lenient parser takes commas and dots alike and never fails. Each part gives its leading
    // digits, or 0 if it has none; absent parts are 0 and a fifth is ignored. A minus sign is
    // accepted and wraps around to the largest unsigned value.
    const struct {
        const char* text;
        VnVersionParts parts;
    } cases[] = {
        {"", {0, 0, 0, 0}},
        {"5", {5, 0, 0, 0}},
        {"1,2,3,4", {1, 2, 3, 4}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"2.5.1", {2, 5, 1, 0}},
        {"10a.b.7", {10, 0, 7, 0}},
        {"1..3", {1, 0, 3, 0}},
        {" 3.-1", {3, 0xFFFFFFFFu, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseVersionText(c.text), c.parts) << c.text;
}

TEST(VersionTest, CompareVersionText)
{
    // Parts compare as numbers and not as text, so 1.10 is above 1.9 and 2 is below 10.
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", 0}, {"1.2", "1.2.0.0", 0},  {"1.10", "1.9", 1},
        {"1.2.3.4", "1.2.3.5", -1}, {"2", "10", -1},       {"1,2", "1.2", 0},
        {"3.-1", "3.5", 1}, // parts compare unsigned
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareVersionText(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(VersionTest, StrictVersionNeedsExactlyFourNumbers)
{
    EXPECT_EQ(ParseStrictVersion("5.0.0.0"), (VnVersionParts{5, 0, 0, 0}));
    // Unlike the lenient parser, this one returns no value for a sign, a trailing space or an
    // empty part.
    for (const char* bad : {"", "5", "5.0.0", "5.0.0.0.1", "5.0.0.x", "5.0..0", "5.0.0.0 ", "a.b.c.d", "-1.0.0.0"})
        EXPECT_FALSE(ParseStrictVersion(bad).has_value()) << bad;
}

TEST(VersionTest, OsNamesMapAnyCase)
{
    EXPECT_EQ(MapOsVersionName("WinXP"), "2.5.1");
    EXPECT_EQ(MapOsVersionName("vista"), "2.6.0");
    EXPECT_EQ(MapOsVersionName("win98"), "1.4.10");
    // A text that isn't a known name comes back unchanged, so version numbers can pass through the
    // same call.
    EXPECT_EQ(MapOsVersionName("3.6.1"), "3.6.1");
    EXPECT_EQ(MapOsVersionName("Linux"), "Linux");
}

} // namespace
