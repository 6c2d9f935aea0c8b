/*
 * Covers the settings layer: registry texts, profile strings, the folders and files derived from
 * them, and the update settings in the configuration file. WriteConfig puts a body into the file
 * that GetUpdateMode and GetDaysSinceLastCheck read, and the tables rewrite it for each row. Dates
 * are built by LocalText from a fixed moment, which is also handed to the function under test, so
 * day counts don't depend on the clock.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnPatchdeskSettings.h"
#include "beacon/VnProfileString.h"
#include "beacon/VnRegistryString.h"

#include <ctime>

namespace {

using namespace VnPatchdesk;

class SettingsTest : public BeaconTest {
protected:
    void WriteConfig(const std::string& body)
    {
        // The body goes in unescaped, which lets tests pass broken markup on purpose. The path has
        // to agree with GetPatchdeskConfigPath, or the settings would not be found.
        Write("etc/Varnel/Patchdesk/Daten/patchdesk-config.xml",
              "<?xml version='1.0' encoding='utf-8'?>\n<PatchdeskConfig>" + body + "</PatchdeskConfig>\n");
    }
};

TEST_F(SettingsTest, ReadRegistryStringTable)
{
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "Wahr", "WAHR");
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "Nein", "Nein");
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "Yes", "yes");
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "Falsch", "fAlScH");
    // The key's unnamed value, which the table reads under the name (Standard).
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "", "user default");
    SetRegistryText(VnHive::LocalMachine, "Software\\T", "Where", "machine");
    SetRegistryText(VnHive::CurrentUser, "Software\\T", "Where", "user");
    SetRegistryText(VnHive::LocalMachine, "Software\\T", "Long", std::string(300, 'x'));
    // The words for true and false come back as "1" and "0" in any case, while "yes" is not among
    // them and passes through unchanged.
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"HKCU\\Software\\T\\Wahr", "1"},
        {"HKCU\\Software\\T\\Nein", "0"},
        {"HKCU\\Software\\T\\Yes", "yes"},
        {"HKCU\\Software\\T\\Falsch", "0"},
        {"HKCU\\Software\\T\\(Standard)", "user default"},
        {"Software\\T\\Where", "user"},            // no root prefix: HKCU
        {"HKLM\\Software\\T\\Where", "machine"},
        {"HKCU\\HKLM\\Software\\T\\Where", "machine"}, // every prefix removed, HKLM wins over HKCU
        {"hklm\\Software\\T\\Where", "dflt"},      // prefixes are matched with their case
        {"HKLM\\Software\\T\\Missing", "dflt"},
        {"HKLM\\Software\\Nothing\\Where", "dflt"},
        {"HKLM\\Software\\T\\Long", "dflt"},        // does not fit the 260-byte buffer
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadRegistryString(c.path, "dflt"), c.expected) << c.path;
}

TEST_F(SettingsTest, ProfileStringPathsAndRoots)
{
    SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Installiert\\Prod", "PAK", "/data/prod.pak");
    SetRegistryText(VnHive::CurrentUser, "Software\\X", "Path", "/opt/x");

    // Until SetAbsolute is called, the key is looked up below Software\Varnel\Installiert, though
    // GetKeyPath returns only the part that was given.
    CVnProfileString relative("HKLM\\Prod\\PAK", "none");
    EXPECT_EQ(relative.GetRoot(), CVnProfileItem::RootHKLM);
    EXPECT_EQ(relative.GetKeyPath(), "Prod");
    EXPECT_EQ(relative.GetValueName(), "PAK");
    EXPECT_EQ(relative.ReadProfileValue(), 1);
    EXPECT_EQ(relative.GetValue(), "/data/prod.pak");

    CVnProfileString absolute("HKCU\\Software\\X\\Path", "none");
    EXPECT_EQ(absolute.ReadProfileValue(), 0); // relative: Software\Varnel\Installiert\Software\X
    EXPECT_EQ(absolute.GetValue(), "none");
    absolute.SetAbsolute();
    EXPECT_EQ(absolute.ReadProfileValue(), 1);
    EXPECT_EQ(absolute.GetValue(), "/opt/x");

    // An empty first part stands for the current user; an unknown root, as in badRoot below, reads
    // nothing and keeps the default.
    CVnProfileString emptyRoot("\\Software\\X\\Path", "none");
    emptyRoot.SetAbsolute();
    EXPECT_EQ(emptyRoot.GetRoot(), CVnProfileItem::RootHKCU);
    EXPECT_EQ(emptyRoot.ReadProfileValue(), 1);

    CVnProfileString badRoot("HKXX\\Software\\X\\Path", "none");
    badRoot.SetAbsolute();
    EXPECT_EQ(badRoot.ReadProfileValue(), 0);
    EXPECT_EQ(badRoot.GetValue(), "none");

    CVnProfileString ini("INI\\Section\\Key", "dflt");
    // For INI strings the result tells where the value came from: 4 when nothing is stored and the
    // default stays, 6 when a stored value was found.
    EXPECT_EQ(ini.ReadProfileValue(), 4);
    ini.SetValue("stored");
    EXPECT_EQ(ini.WriteProfileValue(), 1);
    // A new object, so that the value must come from storage and not from the member set above.
    CVnProfileString again("INI\\Section\\Key", "dflt");
    EXPECT_EQ(again.ReadProfileValue(), 6);
    EXPECT_EQ(again.GetValue(), "stored");

    EXPECT_NE(VnCreateObject("CVnProfileString"), nullptr);
    EXPECT_EQ(VnCreateObject("CNothing"), nullptr);
}

TEST_F(SettingsTest, FoldersAndFiles)
{
    // Checked before the registry value is set, since these are the fallback folders; once Daten
    // exists, it takes precedence.
    EXPECT_EQ(GetPatchdeskDataFolder(), "/opt/Varnel/Patchdesk/Daten");
    EXPECT_EQ(GetPatchdeskProgramFolder(), "/opt/Varnel/Patchdesk");
    SetRegistryText(VnHive::LocalMachine, "Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse", "Daten",
                    "/srv/patchdesk/daten");
    EXPECT_EQ(GetPatchdeskDataFolder(), "/srv/patchdesk/daten");
    // Only the file name of the feed is kept, whichever separator its path uses, and .conf is
    // added.
    EXPECT_EQ(GetFeedStatePath("C:\\feeds\\news.xml"), Path("home/Varnel/Gemeinsame Dateien/Patchdesk/news.xml.conf"));
    EXPECT_EQ(GetFeedStatePath("/var/feeds/n.rss"), Path("home/Varnel/Gemeinsame Dateien/Patchdesk/n.rss.conf"));
    EXPECT_EQ(GetPatchdeskConfigPath(), Path("etc/Varnel/Patchdesk/Daten/patchdesk-config.xml"));
    EXPECT_TRUE(LoadPatchdeskConfig().IsEmpty());
}

TEST_F(SettingsTest, UpdateModeTable)
{
    EXPECT_EQ(GetUpdateMode(), 1) << "no settings file";
    // A missing file means 1, but a file that can't be parsed or has no UpdateMode element means
    // 0. An element that is present but empty gives 1 again.
    const struct {
        const char* body;
        int expected;
    } cases[] = {
        {"<UpdateMode>ModeDontCheck</UpdateMode>", 0},
        {"<UpdateMode>modedontcheck</UpdateMode>", 0},
        {"<UpdateMode>ModeAutomatic</UpdateMode>", 1},
        {"<UpdateMode></UpdateMode>", 1},
        {"<Other>ModeDontCheck</Other>", 0},
        {"<UpdateMode>ModeDontCheck", 0}, // not well-formed
    };
    for (const auto& c : cases) {
        WriteConfig(c.body);
        EXPECT_EQ(GetUpdateMode(), c.expected) << c.body;
    }
}

// Builds the local wall-clock text `hours` before `now` in the given strftime format.
std::string LocalText(std::time_t now, long seconds, const char* format)
{
    std::tm local{};
    ::localtime_r(&now, &local);
    // Seconds may be negative, which gives a time ahead of now. The field goes far out of range,
    // and timegm carries it over: 48 hours are 172800 seconds and move the date back two days.
    local.tm_sec -= static_cast<int>(seconds);
    local.tm_isdst = 0;
    const std::time_t shifted = ::timegm(&local);
    std::tm wall{};
    ::gmtime_r(&shifted, &wall);
    char text[64];
    std::strftime(text, sizeof text, format, &wall);
    return text;
}

TEST_F(SettingsTest, DaysSinceLastCheckTable)
{
    const std::time_t now = 1781000000; // a fixed moment: the counts must not depend on the clock
    EXPECT_EQ(GetDaysSinceLastCheck(now), -1) << "no settings file";
    WriteConfig("<UpdateMode>x</UpdateMode>");
    EXPECT_EQ(GetDaysSinceLastCheck(now), -1) << "no LastSuccessfulCheck";

    constexpr long hour = 3600;
    // Part days are cut off towards zero: one second short of 48 hours gives 1, and 36 hours ahead
    // is -1.5 days and gives -1. So -1 can also stand for a date in the future, not just for a
    // missing one.
    const struct {
        long secondsAgo;
        const char* format;
        int expected;
    } cases[] = {
        {48 * hour, "%d.%m.%Y %H:%M:%S", 2},
        {48 * hour - 1, "%d.%m.%Y %H:%M:%S", 1},
        {-36 * hour, "%d.%m.%Y %H:%M:%S", -1},
        {0, "%d.%m.%Y %H:%M:%S", 0},
        {10 * 24 * hour, "%Y-%m-%dT%H:%M:%S", 10},
        {3 * 24 * hour, "%Y-%m-%d %H:%M", 3},
        {5 * 24 * hour, "%a %b %e %H:%M:%S %Y", 5}, // the C locale's own format
        {2 * 24 * hour, "%m/%d/%y", 2},             // date only: midnight of that day
    };
    for (const auto& c : cases) {
        const std::string text = LocalText(now, c.secondsAgo, c.format);
        WriteConfig("<LastSuccessfulCheck>" + text + "</LastSuccessfulCheck>");
        EXPECT_EQ(GetDaysSinceLastCheck(now), c.expected) << text;
    }
    // A date that is present but unreadable, impossible or empty counts as 0 days, unlike a
    // missing element or broken XML, which give -1.
    for (const char* bad : {"gestern", "31.02.2026 10:00:00", "2026-13-01", ""}) {
        WriteConfig(std::string("<LastSuccessfulCheck>") + bad + "</LastSuccessfulCheck>");
        EXPECT_EQ(GetDaysSinceLastCheck(now), 0) << bad;
    }
    WriteConfig("<LastSuccessfulCheck>");
    EXPECT_EQ(GetDaysSinceLastCheck(now), -1) << "XML error";
}

TEST_F(SettingsTest, HalfSecondRounding)
{
    std::tm earlier{};
    earlier.tm_year = 126;
    earlier.tm_mon = 0;
    earlier.tm_mday = 1;
    std::tm later = earlier;
    later.tm_mday = 3; // exactly two days
    EXPECT_EQ(WholeDaysBetween(earlier, later), 2);
    EXPECT_EQ(WholeDaysBetween(later, earlier), -2);
    // One second before midnight leaves 172799 seconds, just under two days. The rounding must not
    // lift this to 2.
    later.tm_sec = -1;
    EXPECT_EQ(WholeDaysBetween(earlier, later), 1);
}

} // namespace
