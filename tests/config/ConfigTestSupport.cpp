/*
 * Gives each test a new folder under /tmp and points XDG_CONFIG_HOME at it before the test body
 * creates any object, then deletes the folder afterwards. The paths of the configuration file and
 * the log come from the program's own functions, so tests look where the program writes.
 */
#include "ConfigTestSupport.h"

#include "platform/VnLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

const char* const kDefaultDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<VnConduvaConfig xmlns = \"http://www.varnel.de/VnConduva/XMLSchema.xsd\""
    " xmlns:xsi = \"http://www.w3.org/2001/XMLSchema-instance\""
    " xsi:schemaLocation = \"http://www.varnel.de/VnConduva/XMLSchema.xsd VnConduva.xsd\">\n"
    "\t<DialUp useSystemConnection = \"true\">\n"
    "\t\t<Mode>1</Mode>\n"
    "\t\t<DialConnectionName></DialConnectionName>\n"
    "\t</DialUp>\n"
    "\t<Proxy useSystemProxy = \"true\">\n"
    "\t\t<Mode>0</Mode>\n"
    "\t\t<Address>proxy</Address>\n"
    "\t\t<Port>8080</Port>\n"
    "\t\t<NoLocal>true</NoLocal>\n"
    "\t\t<Exclude>localhost</Exclude>\n"
    "\t\t<Script></Script>\n"
    "\t</Proxy>\n"
    "</VnConduvaConfig>";

void ConfigFolderTest::SetUp()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/vnconfigtest.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
}

void ConfigFolderTest::TearDown() { std::filesystem::remove_all(m_root); }

std::string ConfigFolderTest::ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string, which tests use to show that nothing was saved.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ConfigFolderTest::WriteFile(const std::string& path, const std::string& content)
{
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // when the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ConfigFolderTest::ConfigFile() { return GetConfigFilePath(); }

std::string ConfigFolderTest::LogText() { return ReadFile(GetLogFilePath()); }
