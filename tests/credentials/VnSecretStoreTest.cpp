// The Secret Service store against a real gnome-keyring on a private session bus.
#include "server/credentials/VnCredentialsPrompt.h"
#include "server/credentials/WinCredCredentialsManager.h"
#include "tests/credentials/VnCredentialsTestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <stdexcept>

// The credential modes by their names, as the cases below spell them.
using enum VnCredentialMode;

using VnCredentialsManagers::WinCredCredentialsManager;
using vntest::RecordingHandler;

namespace {

// The store's documented item layout, as other Secret Service clients see it.
const SecretSchema kStoreSchema = {
    "de.varnel.VnConduva.ProxyCredentials",
    SECRET_SCHEMA_NONE,
    {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// One private bus with an unlocked gnome-keyring for the whole test program.
class KeyringEnvironment : public ::testing::Environment {
public:
    static inline std::string failure = "not started";

    void SetUp() override
    {
        root_ = std::make_unique<vntest::TempFolder>();
        ::setenv("HOME", root_->Path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", root_->Sub("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", root_->Sub("config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", root_->Sub("run").c_str(), 1);
        bus_ = std::make_unique<vntest::PrivateSessionBus>(*root_);
        if (!bus_->Started()) {
            failure = "dbus-daemon did not start";
            return;
        }
        if (!vntest::UseSessionBus(bus_->Address())) {
            failure = "can't connect to the private bus";
            return;
        }
        const std::string log = root_->Path() + "/keyring.log";
        if (!keyring_.Start({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, {},
                            "test-keyring-password", log) ||
            !vntest::WaitForBusName("org.freedesktop.secrets")) {
            failure = "gnome-keyring-daemon did not answer on the bus: " + vntest::ReadFile(log);
            return;
        }
        failure.clear();
    }

    void TearDown() override
    {
        keyring_.Stop();
        if (bus_)
            bus_->Stop();
        root_.reset();
    }

private:
    std::unique_ptr<vntest::TempFolder> root_;
    std::unique_ptr<vntest::PrivateSessionBus> bus_;
    vntest::ChildProcess keyring_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!KeyringEnvironment::failure.empty())
            GTEST_FAIL() << KeyringEnvironment::failure;
        store_ = std::make_unique<WinCredCredentialsManager>();
        VnSetCredentialsPrompt([this](const VnCredentialsPromptRequest& request, VnCredentialsPromptAnswer& answer) {
            prompts_.push_back(request);
            initialSave_ = answer.save;
            if (!promptConfirms_)
                return false;
            answer.userName = "bernd";
            answer.password = "eingetippt";
            answer.save = tickSave_;
            return true;
        });
    }

    void TearDown() override
    {
        VnSetCredentialsPrompt(nullptr);
        for (const char* target : {"proxy:3128", "proxy:3129"})
            secret_password_clear_sync(&kStoreSchema, nullptr, nullptr, "target", target, nullptr);
    }

    static std::string RawSecret(const std::string& target)
    {
        gchar* secret = secret_password_lookup_sync(&kStoreSchema, nullptr, nullptr, "target", target.c_str(), nullptr);
        const std::string text = secret ? secret : "<none>";
        secret_password_free(secret);
        return text;
    }

    static int ItemCount(const std::string& target)
    {
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
        GHashTable* attributes = secret_attributes_build(&kStoreSchema, "target", target.c_str(), nullptr);
        GList* items =
            secret_service_search_sync(service, &kStoreSchema, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
        const int count = static_cast<int>(g_list_length(items));
        g_list_free_full(items, g_object_unref);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        return count;
    }

    std::unique_ptr<WinCredCredentialsManager> store_;
    std::vector<VnCredentialsPromptRequest> prompts_;
    bool initialSave_ = false;
    bool promptConfirms_ = true;
    bool tickSave_ = true;
    CURL* const request_ = reinterpret_cast<CURL*>(0x1);  // the store only passes it to the handler
};

TEST_F(SecretStoreTest, FactoryChoosesTheSecretServiceWhenOneAnswers)
{
    EXPECT_NE(dynamic_cast<WinCredCredentialsManager*>(VnCreateCredentialsManager().get()), nullptr);
    IVnCredentialsManager& process = GetCredentialsManager();
    EXPECT_NE(dynamic_cast<WinCredCredentialsManager*>(&process), nullptr);
    EXPECT_EQ(&process, &GetCredentialsManager());
}

TEST_F(SecretStoreTest, StoresReadsOverwritesAndLosesDeletedCredentials)
{
    ASSERT_TRUE(store_->WriteCredentials("proxy:3128", "anna", "geheim"));
    EXPECT_EQ(RawSecret("proxy:3128"), "anna\x1Fgeheim");

    std::string user;
    std::string password;
    ASSERT_TRUE(store_->ReadCredentials("proxy:3128", true, user, password));
    EXPECT_EQ(user, "anna");
    EXPECT_EQ(password, "geheim");
    EXPECT_FALSE(store_->ReadCredentials("proxy:3129", true, user, password));

    ASSERT_TRUE(store_->WriteCredentials("proxy:3128", "J\u00FCrgen", ""));
    EXPECT_EQ(ItemCount("proxy:3128"), 1);
    ASSERT_TRUE(store_->ReadCredentials("proxy:3128", false, user, password));
    EXPECT_EQ(user, "J\u00FCrgen");
    EXPECT_EQ(password, "");

    ASSERT_TRUE(secret_password_clear_sync(&kStoreSchema, nullptr, nullptr, "target", "proxy:3128", nullptr));
    EXPECT_FALSE(store_->ReadCredentials("proxy:3128", true, user, password));
}

TEST_F(SecretStoreTest, WritesOutsideTheLimitsAreRefused)
{
    const std::string umlaut = "\u00E4";        // one UTF-16 unit, two bytes of UTF-8
    const std::string key = "\U0001F511";       // two UTF-16 units
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    const struct {
        const char* what;
        std::string target;
        std::string userName;
        std::string password;
        bool written;
    } cases[] = {
        {"longest user name and password", "proxy:3128", repeat(umlaut, 513), repeat(umlaut, 256), true},
        {"user name one too long", "proxy:3128", repeat(umlaut, 514), "pw", false},
        {"password one too long", "proxy:3128", "anna", repeat(umlaut, 257), false},
        {"password of surrogate pairs too long", "proxy:3128", "anna", repeat(key, 129), false},
        {"password of surrogate pairs at the limit", "proxy:3129", "anna", repeat(key, 128), true},
        {"empty user name", "proxy:3128", "", "pw", false},
        {"target too long", std::string(32768, 't'), "anna", "pw", false},
        {"empty target", "", "anna", "pw", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_->WriteCredentials(c.target, c.userName, c.password), c.written) << c.what;
        if (!c.written)
            continue;
        std::string user;
        std::string password;
        ASSERT_TRUE(store_->ReadCredentials(c.target, true, user, password)) << c.what;
        EXPECT_EQ(user, c.userName) << c.what;
        EXPECT_EQ(password, c.password) << c.what;
    }
    // The refused writes left the first record alone.
    std::string user;
    std::string password;
    ASSERT_TRUE(store_->ReadCredentials("proxy:3128", true, user, password));
    EXPECT_EQ(user, repeat(umlaut, 513));
}

TEST_F(SecretStoreTest, PromptShowsTheProxyAndOffersSaving)
{
    RecordingHandler handler;
    ASSERT_TRUE(store_->GetCredentials(0x2A00001, "proxy:3128", request_, &handler, Interactive, true));
    ASSERT_EQ(prompts_.size(), 1u);
    const VnCredentialsPromptRequest& prompt = prompts_[0];
    EXPECT_EQ(prompt.kind, VnCredentialsPromptKind::StoredProxy);
    EXPECT_EQ(prompt.window, 0x2A00001u);
    EXPECT_EQ(prompt.message, "Bitte geben Sie das Passwort f\u00FCr den Proxy proxy:3128 an.");
    EXPECT_EQ(prompt.caption, "Varnel Conduva");
    EXPECT_TRUE(prompt.offerSave);
    EXPECT_TRUE(initialSave_);
    EXPECT_EQ(prompt.maxUserNameLength, 513u);
    EXPECT_EQ(prompt.maxPasswordLength, 256u);
}

struct SecretModeCase {
    const char* what;
    VnCredentialMode mode;
    bool stored;  // "anna"/"geheim" stored beforehand
    bool confirms;
    bool save;
    bool tickSave;
    bool expectedResult;
    std::size_t expectedPrompts;
    const char* expectedSetUser;  // nullptr: SetCredentials not called
    const char* storedAfter;      // raw secret afterwards
};

TEST_F(SecretStoreTest, EachModeTakesItsPath)
{
    const SecretModeCase cases[] = {
        {"interactive, stored", Interactive, true, true, true, true, true, 0, "anna", "anna\x1Fgeheim"},
        {"interactive, nothing stored, saved", Interactive, false, true, true, true, true, 1, "bernd",
         "bernd\x1F"
         "eingetippt"},
        {"interactive, save box cleared", Interactive, false, true, true, false, true, 1, "bernd", "<none>"},
        {"interactive, saving not asked for", Interactive, false, true, false, true, true, 1, "bernd", "<none>"},
        {"interactive, cancelled", Interactive, false, false, true, true, false, 1, nullptr, "<none>"},
        {"ask ignores the store", Ask, true, true, true, true, true, 1, "bernd",
         "bernd\x1F"
         "eingetippt"},
        {"background, nothing stored", Background, false, true, true, true, true, 0, "", "<none>"},
        {"background, stored", Background, true, true, true, true, true, 0, "anna", "anna\x1Fgeheim"},
    };
    for (const SecretModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        secret_password_clear_sync(&kStoreSchema, nullptr, nullptr, "target", "proxy:3128", nullptr);
        prompts_.clear();
        if (c.stored) {
            ASSERT_TRUE(store_->WriteCredentials("proxy:3128", "anna", "geheim"));
        }
        promptConfirms_ = c.confirms;
        tickSave_ = c.tickSave;
        RecordingHandler handler;
        EXPECT_EQ(store_->GetCredentials(0, "proxy:3128", request_, &handler, c.mode, c.save), c.expectedResult);
        EXPECT_EQ(prompts_.size(), c.expectedPrompts);
        if (c.expectedPrompts == 1) {
            EXPECT_EQ(prompts_[0].offerSave, c.save);
        }
        ASSERT_EQ(handler.setCalls.size(), c.expectedSetUser ? 1u : 0u);
        if (c.expectedSetUser) {
            EXPECT_EQ(handler.setCalls[0].target, "proxy:3128");
            EXPECT_EQ(handler.setCalls[0].userName, c.expectedSetUser);
        }
        EXPECT_EQ(RawSecret("proxy:3128"), c.storedAfter);
    }
}

TEST_F(SecretStoreTest, EmptyTargetDoesNothingAndAMissingHandlerThrows)
{
    EXPECT_TRUE(store_->GetCredentials(0, "", request_, nullptr, Interactive, true));
    EXPECT_TRUE(prompts_.empty());
    try {
        store_->GetCredentials(0, "proxy:3128", request_, nullptr, Interactive, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "WinCredCredentialsManager::GetCredentials called with pHandleModifier == NULL");
    }
}

// Locks the keyring for the rest of the process (it can't be unlocked without the keyring's own
// prompt), so it is declared last.
TEST_F(SecretStoreTest, LockedKeyringIsNeverUnlockedInTheBackground)
{
    ASSERT_TRUE(store_->WriteCredentials("proxy:3128", "anna", "geheim"));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    EXPECT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, nullptr), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    RecordingHandler handler;
    EXPECT_TRUE(store_->GetCredentials(0, "proxy:3128", request_, &handler, Background, true));
    EXPECT_TRUE(prompts_.empty());
    ASSERT_EQ(handler.setCalls.size(), 1u);
    EXPECT_EQ(handler.setCalls[0].userName, "");

    // Interactive: the keyring can't be opened here, so the user is asked and the typed
    // credentials are applied although they can't be stored.
    EXPECT_TRUE(store_->GetCredentials(0, "proxy:3128", request_, &handler, Interactive, true));
    EXPECT_EQ(prompts_.size(), 1u);
    ASSERT_EQ(handler.setCalls.size(), 2u);
    EXPECT_EQ(handler.setCalls[1].userName, "bernd");
}

}  // namespace
