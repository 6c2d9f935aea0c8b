// The desktop's proxy settings as a session's working copy: each source read for real (a GSettings
// schema compiled into a test folder with a key-file back end, a kioslaverc file, variables),
// then the mapping rules.
#define G_SETTINGS_ENABLE_BACKEND
#include "server/settings/VnSessionConnection.h"
#include "server/settings/VnSystemProxySettings.h"
#include "tests/proxy/VnProxyTestSupport.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using vntest::ScratchFolder;
namespace fs = std::filesystem;

constexpr const char* kSystemSchema = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml";
constexpr const char* kSystemEnums = "/usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml";

// The proxy part of a working copy, for comparisons.
struct ProxyPart {
    std::int32_t mode;
    std::string address;
    std::int32_t port;
    std::string exclude;
    bool noLocal;
    std::string script;
    bool operator==(const ProxyPart&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ProxyPart& p)
{
    return out << "{mode " << p.mode << ", '" << p.address << "':" << p.port << ", exclude '" << p.exclude
               << "', noLocal " << p.noLocal << ", script '" << p.script << "'}";
}

// Applies the options to a copy of the stored defaults (address "proxy", port 8080).
ProxyPart WorkingCopy(const VnPerConnectionOptions& options)
{
    CConfigData work = CConfigData::Defaults();
    CVnSessionConnection(work).ApplyProxyOptions(options);
    return {work.m_ProxyMode, work.m_ProxyAddress, work.m_ProxyPort, work.m_ProxyExclude, work.m_ProxyNoLocal,
            work.m_ProxyScript};
}

TEST(ProxyMapping, FlagsServerAndBypassFollowTheRules)
{
    ScratchFolder folder;
    using O = VnPerConnectionOptions;
    const auto options = [](std::uint32_t flags, std::optional<std::string> server, std::optional<std::string> bypass,
                            std::optional<std::string> script = std::nullopt) {
        O o;
        o.flags = flags;
        o.server = std::move(server);
        o.bypass = std::move(bypass);
        o.autoConfigUrl = std::move(script);
        return o;
    };
    const std::pair<O, ProxyPart> cases[] = {
        {options(15, "host:3128", std::nullopt, "http://s/p.pac"),
         {ProxyManual, "host", 3128, "", false, "http://s/p.pac"}},
        {options(13, "host:3128", std::nullopt, "http://s/p.pac"),
         {ProxyScript, "host", 3128, "", false, "http://s/p.pac"}},
        {options(9, std::nullopt, std::nullopt), {ProxyAuto, "", 0, "", false, ""}},
        {options(1, std::nullopt, std::nullopt), {ProxyNone, "", 0, "", false, ""}},
        {options(0, "bare", std::nullopt), {ProxyNone, "bare", 8080, "", false, ""}},
        {options(3, "http=a:1;https=b:2", std::nullopt), {ProxyManual, "http=a", 1, "", false, ""}},
        {options(3, "host:abc", std::nullopt), {ProxyManual, "host", 0, "", false, ""}},
        {options(3, "[::1]:3128", std::nullopt), {ProxyManual, "::1", 3128, "", false, ""}},
        {options(3, "[fe80::1]", std::nullopt), {ProxyManual, "fe80::1", 8080, "", false, ""}},
        {options(3, "host:3128", "<local>"), {ProxyManual, "host", 3128, "", true, ""}},
        {options(3, "host:3128", "a;<local>;b"), {ProxyManual, "host", 3128, "a;;b", true, ""}},
        {options(3, "host:3128", "a;<local>;<local>"), {ProxyManual, "host", 3128, "a;;<local>", true, ""}},
        {options(3, "host:3128", "<LOCAL>;a"), {ProxyManual, "host", 3128, "<LOCAL>;a", false, ""}},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(WorkingCopy(input), expected) << expected;
}

TEST(ProxyMapping, WritesTheDiagnosticRecords)
{
    ScratchFolder folder;
    VnPerConnectionOptions options;
    options.flags = 3;
    options.server = "proxy.example:3128";
    options.bypass = "<local>;*.intra";
    WorkingCopy(options);
    const std::string log = folder.Log();
    const char* records[] = {
        "Info about method [CVnSessionConnection::GetProxyDefault]. IE Settings [Proxy mode]: \n ProxyManual = true;\n "
        "ProxyScript = false;\n ProxyAuto = false;\n",
        "Info about method [CVnSessionConnection::GetProxyDefault]. IE Settings [Proxy Script]: \n",
        "Info about method [CVnSessionConnection::GetProxyDefault]. IE Settings [Proxy Exclude]: <local>;*.intra\n",
        "Info about method [CVnSessionConnection::GetProxyDefault]. IE Settings [Proxy Address]: proxy.example:3128\n",
        "Info about method [CVnSessionConnection::GetProxyDefault]. cdAWorkData structure [Proxy settings]: \n "
        "m_UseSystemProxy = true;\n m_ProxyMode (ProxyNone-0,ProxyAuto-1,ProxyManual-2,ProxyScript-3) = 2;\n "
        "m_ProxyAddress = proxy.example;\n m_ProxyPort = 3128;\n m_ProxyExclude = ;*.intra;\n m_ProxyNoLocal = true;\n "
        "m_ProxyScript = ;\n",
    };
    std::size_t at = 0;
    for (const char* record : records) {
        const auto found = log.find(record, at);
        ASSERT_NE(found, std::string::npos) << record << "\nin\n" << log;
        at = found;
    }
}

TEST(ProxyMapping, StoredProxyPartStaysWhenTheSystemIsNotAsked)
{
    CConfigData stored = CConfigData::Defaults();
    stored.m_UseSystemProxy = false;
    stored.m_UseSystemConnection = false;
    stored.m_ProxyMode = ProxyScript;
    stored.m_ProxyScript = "http://stored/proxy.pac";
    CConfigData work;
    EXPECT_EQ(CVnSessionConnection(work).PrepareConfigData(stored), S_OK);
    CConfigData expected = stored;
    expected.m_UseSystemConnection = true;
    // The dial-up part always comes from the system; the dial-up tests cover it.
    expected.m_DialMode = work.m_DialMode;
    expected.m_DefaultConnection = work.m_DefaultConnection;
    EXPECT_EQ(work, expected);
}

// ---- GNOME ---------------------------------------------------------------------------------------

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

class GnomeSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(kSystemSchema) || !fs::exists(kSystemEnums))
            GTEST_SKIP() << "the GNOME proxy schema is not installed";
        const std::string schemas = folder_.Root() + "/schemas";
        fs::create_directories(schemas);
        fs::copy_file(kSystemSchema, schemas + "/org.gnome.system.proxy.gschema.xml");
        fs::copy_file(kSystemEnums, schemas + "/org.gnome.desktop.enums.xml");
        gchar* argv[] = {const_cast<gchar*>("glib-compile-schemas"), const_cast<gchar*>(schemas.c_str()), nullptr};
        gint status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                                 &status, nullptr));
        ASSERT_EQ(status, 0);
        source_ = g_settings_schema_source_new_from_directory(schemas.c_str(), nullptr, TRUE, nullptr);
        ASSERT_NE(source_, nullptr);
    }
    void TearDown() override
    {
        if (source_)
            g_settings_schema_source_unref(source_);
    }

    // Reads the options through a key-file back end holding the given text.
    VnPerConnectionOptions Read(const std::string& keyfile)
    {
        const std::string path = folder_.WriteFile("keyfile-" + std::to_string(++files_), keyfile);
        GSettingsSchema* schema = g_settings_schema_source_lookup(source_, "org.gnome.system.proxy", FALSE);
        std::unique_ptr<GSettingsBackend, GObjectDeleter> backend(
            g_keyfile_settings_backend_new(path.c_str(), "/", nullptr));
        std::unique_ptr<GSettings, GObjectDeleter> settings(g_settings_new_full(schema, backend.get(), nullptr));
        g_settings_schema_unref(schema);
        return CVnSystemProxySettings::FromGSettings(settings.get());
    }

    ScratchFolder folder_;
    GSettingsSchemaSource* source_ = nullptr;
    int files_ = 0;
};

TEST_F(GnomeSource, GivesTheWorkingCopyOfEachMode)
{
    const std::pair<std::string, ProxyPart> cases[] = {
        {"[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '<local>', '*.corp']\n"
         "[system/proxy/http]\nhost='proxy.example'\nport=3128\n",
         {ProxyManual, "proxy.example", 3128, "localhost;;*.corp", true, ""}},
        {"[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.corp/proxy.pac'\n",
         {ProxyScript, "", 0, "localhost;127.0.0.0/8;::1", false, "http://wpad.corp/proxy.pac"}},
        {"[system/proxy]\nmode='auto'\nignore-hosts=@as []\n", {ProxyAuto, "", 0, "", false, ""}},
        {"[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='kept'\nport=8000\n",
         {ProxyNone, "kept", 8000, "localhost;127.0.0.0/8;::1", false, ""}},
        {"[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='web'\nport=80\n"
         "[system/proxy/https]\nhost='secure'\nport=443\n",
         {ProxyManual, "http=web", 80, "", false, ""}},
    };
    for (const auto& [keyfile, expected] : cases)
        EXPECT_EQ(WorkingCopy(Read(keyfile)), expected) << keyfile;
}

TEST_F(GnomeSource, SameProxyForEveryProtocolIsOneServer)
{
    const VnPerConnectionOptions options =
        Read("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='p'\nport=1\n"
             "[system/proxy/https]\nhost='p'\nport=1\n");
    EXPECT_EQ(options.server, std::optional<std::string>("p:1"));
}

// ---- KDE and environment ---------------------------------------------------------------------------

using Variables = std::map<std::string, std::string>;

CVnSystemProxySettings::Environment EnvironmentOf(const Variables& variables)
{
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

TEST(KdeSource, GivesTheWorkingCopyOfEachProxyType)
{
    ScratchFolder folder;
    const Variables variables = {{"MY_HTTP", "http://envproxy:3128/"}, {"MY_NO", "localhost, .corp"}};
    const std::pair<std::string, ProxyPart> cases[] = {
        {"[General]\nx=1\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.kde:8080\n"
         "httpsProxy=http://proxy.kde:8080\nNoProxyFor=localhost,.intra\n",
         {ProxyManual, "proxy.kde", 8080, "localhost;*.localhost;intra;*.intra", false, ""}},
        {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://old.kde 3129\n", {ProxyManual, "old.kde", 3129, "", false, ""}},
        {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://pac.kde/proxy.pac\n",
         {ProxyScript, "", 0, "", false, "http://pac.kde/proxy.pac"}},
        {"[Proxy Settings]\nProxyType=3\n", {ProxyAuto, "", 0, "", false, ""}},
        {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://kept:1\n", {ProxyNone, "kept", 1, "", false, ""}},
        {"[Proxy Settings]\nProxyType=4\nhttpProxy=MY_HTTP\nNoProxyFor=MY_NO\n",
         {ProxyManual, "envproxy", 3128, "localhost;*.localhost;corp;*.corp", false, ""}},
    };
    for (const auto& [text, expected] : cases) {
        int error = -1;
        const auto options = CVnSystemProxySettings::FromKioslaverc(folder.WriteFile("kioslaverc", text),
                                                                    EnvironmentOf(variables), error);
        ASSERT_TRUE(options.has_value()) << text;
        EXPECT_EQ(error, 0);
        EXPECT_EQ(WorkingCopy(*options), expected) << text;
    }
    int error = -1;
    EXPECT_FALSE(CVnSystemProxySettings::FromKioslaverc(folder.WriteFile("other", "[General]\na=b\n"),
                                                        EnvironmentOf(variables), error));
    EXPECT_FALSE(CVnSystemProxySettings::FromKioslaverc(folder.Root() + "/absent", EnvironmentOf(variables), error));
    EXPECT_EQ(error, 0);
}

TEST(EnvironmentSource, GivesTheWorkingCopyOfTheVariables)
{
    ScratchFolder folder;
    const std::pair<Variables, ProxyPart> cases[] = {
        // no_proxy names domains with every host in them; wildcards, addresses and ranges stay.
        {{{"http_proxy", "http://user:secret@envproxy:3128/"}, {"no_proxy", "localhost,.corp"}},
         {ProxyManual, "envproxy", 3128, "localhost;*.localhost;corp;*.corp", false, ""}},
        {{{"http_proxy", "p:1"}, {"no_proxy", " *.a.example, 10.1.2.3,::1,10.0.0.0/8,*,<local>, b.example "}},
         {ProxyManual, "p", 1, "*.a.example;10.1.2.3;::1;10.0.0.0/8;*;;b.example;*.b.example", true, ""}},
        {{{"HTTP_PROXY", "http://upper:81"}, {"HTTPS_PROXY", "http://upper:81"}}, {ProxyManual, "upper", 81, "", false, ""}},
        {{{"https_proxy", "secure:443"}}, {ProxyManual, "https=secure", 443, "", false, ""}},
        {{}, {ProxyNone, "", 0, "", false, ""}},
    };
    for (const auto& [variables, expected] : cases)
        EXPECT_EQ(WorkingCopy(CVnSystemProxySettings::FromEnvironment(EnvironmentOf(variables))), expected) << expected;

    // Credentials in a proxy variable never reach the working copy or the log.
    const Variables secret = {{"http_proxy", "http://user:secret@envproxy:3128/"}};
    EXPECT_EQ(CVnSystemProxySettings::FromEnvironment(EnvironmentOf(secret)).server,
              std::optional<std::string>("envproxy:3128"));
}

}  // namespace
