// The loader answers every question with "Unavailable" when no dialog can be shown, without
// touching what the caller passed and without loading the dialogs library or Qt.
#include "server/dialog/VnDialogsModule.h"
#include "platform/VnLog.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Each test gets a configuration folder of its own and starts with none of the three display
// variables set, so the desktop session the tests are run from can't change their result.
class DialogsModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char folder[] = "/tmp/vn-dialogloader-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_home = folder;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            ::unsetenv(name);
        }
    }
    void TearDown() override { std::filesystem::remove_all(m_home); }

    // Reads the whole file anew on each call, so lines written since the last call are included. A
    // file that can't be opened gives an empty text.
    std::string Log() const
    {
        std::ifstream file(GetLogFilePath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Asks every question and expects each to come back unanswered with the inputs untouched.
    static void ExpectAllUnavailable(CVnDialogsModule& module)
    {
        CConfigData record = CConfigData::Defaults();
        EXPECT_EQ(module.ShowPropertySheet(record, 0), VnDialogAnswer::Unavailable);
        EXPECT_EQ(record, CConfigData::Defaults());

        // The arguments start with recognisable values, so that a module which clears or
        // overwrites them on its way to "Unavailable" is noticed.
        std::string user = "anna";
        std::string password = "unchanged";
        bool save = true;
        EXPECT_EQ(module.AskProxyCredentials(0, "proxy:8080", user, password, true, save), VnDialogAnswer::Unavailable);
        EXPECT_EQ(module.AskServerCredentials(0, "example.org", "realm", user, password), VnDialogAnswer::Unavailable);
        EXPECT_EQ(user, "anna");
        EXPECT_EQ(password, "unchanged");
        EXPECT_TRUE(save);

        EXPECT_EQ(module.AskCertificate(0, VnCertificateInfo{"host", "CN=host", "CN=ca", "a", "b", "expired"}),
                  VnDialogAnswer::Unavailable);
        std::string chosen = "before";
        EXPECT_EQ(module.ChooseDialupProfile(0, {"Modem", "VPN"}, "VPN", chosen), VnDialogAnswer::Unavailable);
        EXPECT_EQ(chosen, "before");
    }

    std::string m_home;
};

TEST_F(DialogsModuleTest, WithoutDisplayNothingIsLoaded)
{
    EXPECT_FALSE(CVnDialogsModule::DisplayAvailable());
    CVnDialogsModule module;
    EXPECT_FALSE(module.IsAvailable());
    ExpectAllUnavailable(module);
    // RTLD_NOLOAD gives a handle only for a library that is already in the process. Null therefore
    // shows that the questions above loaded neither library, and the check itself loads nothing
    // either.
    EXPECT_EQ(::dlopen(CVnDialogsModule::DefaultLibraryName, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(::dlopen("libQt6Widgets.so.6", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(DialogsModuleTest, EachDisplayVariableCountsAsDisplay)
{
    // Only a value that isn't empty counts: "x" makes a display available, "" does not. Each
    // variable is unset again so that the next one is tested alone.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        ::setenv(name, "x", 1);
        EXPECT_TRUE(CVnDialogsModule::DisplayAvailable()) << name;
        ::setenv(name, "", 1);
        EXPECT_FALSE(CVnDialogsModule::DisplayAvailable()) << name << " empty";
        ::unsetenv(name);
    }
}

TEST_F(DialogsModuleTest, MissingOrForeignLibraryIsUnavailableAndLogged)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Two different failures, with a display variable set so that a missing display can't be the
    // cause: a name that can't be opened, and libz.so.1, a real library without the entry points.
    // The log isn't cleared in between, so each case looks for a text of its own.
    const struct {
        const char* library;
        const char* logged;
    } cases[] = {
        {"libvnconduva-dialogs-none.so", "CVnDialogsModule::_load"},
        {"libz.so.1", "Entry point missing: VnDialogs_ShowPropertySheet"},
    };
    for (const auto& test : cases) {
        CVnDialogsModule module(test.library);
        EXPECT_FALSE(module.IsAvailable()) << test.library;
        ExpectAllUnavailable(module);
        EXPECT_NE(Log().find(test.logged), std::string::npos) << test.library;
    }
}

}  // namespace
