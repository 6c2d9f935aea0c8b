// A session's import of the desktop's proxy settings from start to end: which source is asked,
// and what the working copy becomes. Its own executable, because GSettings settles its schema
// folders and back end once per process: here a schema folder of the test's own and GLib's
// key-file back end.
#include "server/settings/VnSessionConnection.h"
#include "tests/proxy/VnProxyTestSupport.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vntest::ScratchFolder;

constexpr const char* kSystemSchemas = "/usr/share/glib-2.0/schemas";

CConfigData Session(const CConfigData& stored)
{
    CConfigData work;
    EXPECT_EQ(CVnSessionConnection(work).PrepareConfigData(stored), S_OK);
    return work;
}

TEST(DesktopSources, SessionTakesTheSourceTheDesktopUses)
{
    ScratchFolder folder;
    const std::string data = folder.Root() + "/share";
    const std::string schemas = data + "/glib-2.0/schemas";
    fs::create_directories(schemas);
    for (const char* file : {"org.gnome.system.proxy.gschema.xml", "org.gnome.desktop.enums.xml"}) {
        if (!fs::exists(std::string(kSystemSchemas) + "/" + file))
            GTEST_SKIP() << "the GNOME proxy schema is not installed";
        fs::copy_file(std::string(kSystemSchemas) + "/" + file, schemas + "/" + file);
    }
    gchar* argv[] = {const_cast<gchar*>("glib-compile-schemas"), const_cast<gchar*>(schemas.c_str()), nullptr};
    gint status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                             nullptr));
    ASSERT_EQ(status, 0);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.Root() + "/nothing").c_str(), 1);
    ::unsetenv("GSETTINGS_SCHEMA_DIR");
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    fs::create_directories(folder.Root() + "/glib-2.0/settings");
    folder.WriteFile("glib-2.0/settings/keyfile", "[system/proxy]\nmode='manual'\nignore-hosts=['<local>', 'intra']\n"
                                                  "[system/proxy/http]\nhost='gnome.proxy'\nport=3128\n");

    CConfigData stored = CConfigData::Defaults();
    stored.m_UseSystemConnection = false;
    CConfigData work = Session(stored);
    EXPECT_EQ(work.m_ProxyMode, ProxyManual);
    EXPECT_EQ(work.m_ProxyAddress, "gnome.proxy");
    EXPECT_EQ(work.m_ProxyPort, 3128);
    EXPECT_EQ(work.m_ProxyExclude, ";intra");
    EXPECT_TRUE(work.m_ProxyNoLocal);
    EXPECT_TRUE(work.m_UseSystemConnection);

    // On a KDE desktop its own file wins while it has a proxy group.
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    folder.WriteFile("kioslaverc", "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://kde/proxy.pac\n");
    work = Session(stored);
    EXPECT_EQ(work.m_ProxyMode, ProxyScript);
    EXPECT_EQ(work.m_ProxyScript, "http://kde/proxy.pac");
    EXPECT_EQ(work.m_ProxyAddress, "");

    folder.WriteFile("kioslaverc", "[General]\nName=x\n");
    EXPECT_EQ(Session(stored).m_ProxyAddress, "gnome.proxy");

    // Not asked: the stored proxy part stays.
    stored.m_UseSystemProxy = false;
    work = Session(stored);
    EXPECT_EQ(work.m_ProxyAddress, "proxy");
    EXPECT_EQ(work.m_ProxyPort, 8080);
    EXPECT_EQ(work.m_ProxyMode, ProxyNone);

    EXPECT_NE(folder.Log().find("IE Settings [Proxy Address]: gnome.proxy:3128"), std::string::npos);
}

}  // namespace
