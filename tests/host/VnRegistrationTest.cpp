// Registration with the session bus: the files written and removed, and a registered server
// that the bus really starts.
#include "server/host/VnRegistration.h"
#include "platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the calling test.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

VnProcessResult RunServer(const std::string& option)
{
    return VnRunProcess({CVnTestBus::ServerExecutable(), option});
}

// Each name serves twice: as the end of the XML file's name and as the end of the interface name
// inside that file.
const char* const kInterfaces[] = {"IClassFactory", "IDispatch",     "IEnumVARIANT",  "IUnknown",
                                   "IVnConduva",    "IVnStream",     "IVnWebProxy",   "IVnWebRequest",
                                   "IVnWebResult",  "IVnWebSession", "IVnWebTunnel"};

TEST(RegistrationTest, RegisterWritesTheFilesAndUnregisterRemovesThemButNotThePluginFolder)
{
    CVnTestBus bus(std::vector<std::string>{});
    // This object only supplies the expected paths; the files are written by the child process.
    // Both must start from the same executable and data folder for the comparison to mean
    // anything.
    const CVnRegistration paths(CVnTestBus::ServerExecutable(), bus.DataHome());
    ASSERT_EQ(RunServer("-r").exitCode, 0);

    // The path is expected without quotes, so this holds only while the server's build path needs
    // none. A path with a space would be quoted, as the last test shows.
    EXPECT_EQ(ReadFile(paths.ServiceFilePath()), "[D-BUS Service]\nName=de.varnel.VnConduva\nExec=" +
                                                     CVnTestBus::ServerExecutable() + " --embedding\n");
    EXPECT_EQ(paths.ServiceFilePath(), bus.DataHome() + "/dbus-1/services/de.varnel.VnConduva.service");
    for (const char* name : kInterfaces) {
        const std::string file = paths.InterfaceFolder() + "/de.varnel.VnConduva." + name + ".xml";
        EXPECT_NE(ReadFile(file).find(std::string("interface name=\"de.varnel.VnConduva.") + name), std::string::npos)
            << file;
    }
    EXPECT_TRUE(fs::is_directory(paths.PluginFolder()));
    EXPECT_EQ(paths.PluginFolder(), bus.DataHome() + "/Varnel/VnConduva/plugins");

    ASSERT_EQ(RunServer("-u").exitCode, 0);
    EXPECT_FALSE(fs::exists(paths.ServiceFilePath()));
    // Unregistering empties the folder but leaves it standing; is_empty would throw if the folder
    // were gone.
    EXPECT_TRUE(fs::is_empty(paths.InterfaceFolder()));
    EXPECT_TRUE(fs::is_directory(paths.PluginFolder()));

    // Unregistering what is not registered is no failure.
    EXPECT_EQ(RunServer("/UnregServer").exitCode, 0);
}

TEST(RegistrationTest, TheRegisteredServiceFileActivatesTheServer)
{
    CVnTestBus bus(std::vector<std::string>{});
    ASSERT_EQ(RunServer("/RegServer").exitCode, 0);
    // The service file was written after the bus had started, so the bus has to read its folders
    // again before it can know the name.
    bus.ReloadConfiguration();
    GDBusConnection* client = bus.Connect();
    GError* error = nullptr;
    // Nobody owns the name yet, and the call flags do not forbid starting a service, so this call
    // makes the bus launch the server through the Exec line. The reply must be an integer and an
    // object path.
    GVariant* reply = g_dbus_connection_call_sync(client, VN_BUS_NAME, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY,
                                                  "CreateInstance", nullptr, G_VARIANT_TYPE("(io)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // The message is evaluated only on failure, when GLib has set the error; after a good reply
    // the pointer is still null.
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
    g_object_unref(client);
}

TEST(RegistrationTest, AFailureIsShownAndReturned)
{
    CVnTestBus bus(std::vector<std::string>{});
    const std::string blocker = bus.Root() + "/file";
    // The unnamed stream closes at the end of the statement, so the file exists on disk before the
    // server runs.
    std::ofstream(blocker) << "not a folder";
    ::setenv("XDG_DATA_HOME", (blocker + "/data").c_str(), 1);
    // The child inherits the changed data folder, which lies below a plain file. Creating anything
    // there fails with ENOTDIR, even for a user with full rights.
    const VnProcessResult loud = RunServer("--register");
    EXPECT_EQ(loud.exitCode, ENOTDIR);  // 0x80070014: the low byte
    EXPECT_EQ(loud.out, "");
    EXPECT_EQ(loud.err, "Varnel Conduva Component\nCopyright (C) Varnel. All rights reserved.\n\n"
                        "Varnel Conduva COM registration failed.\nERROR: Not a directory\n");
    const VnProcessResult silent = RunServer("-RegServer");
    // Silence covers the text only: the exit code is the same as in the loud run.
    EXPECT_EQ(silent.exitCode, ENOTDIR);
    EXPECT_EQ(silent.err, "");
}

TEST(RegistrationTest, TheServiceFileQuotesAnUnusualPath)
{
    // Neither path has to exist, as only the text is built. The single quotes keep the space from
    // splitting the program path into two arguments.
    const CVnRegistration registration("/opt/my apps/VnConduva", "/tmp/unused");
    EXPECT_EQ(registration.ServiceFileText(),
              "[D-BUS Service]\nName=de.varnel.VnConduva\nExec='/opt/my apps/VnConduva' --embedding\n");
}

}  // namespace
