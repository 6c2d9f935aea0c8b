// The server as a client sees it over a real bus: activation by the bus, the protocol as any
// D-Bus client can speak it, the one shared access object, and the process lifetime.
#include "platform/VnDBusProtocol.h"
#include "tests/support/VnTestBus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns the outcome of a single call, either a value or an error. Each call needs a fresh one: Call
// overwrites the value without releasing an earlier one, and GLib expects the error to be null
// beforehand.
struct Reply {
    GVariant* value = nullptr;
    GError* error = nullptr;
    ~Reply()
    {
        if (value)
            g_variant_unref(value);
        if (error)
            g_error_free(error);
    }
};

// The call takes over args when they are floating, as g_variant_new returns them; null means no
// arguments. No reply type is demanded, so the tests check the shape themselves. The flags leave
// auto-start on, which lets the bus start the server at the first call.
void Call(GDBusConnection* connection, const char* path, const char* iface, const char* method, GVariant* args,
          Reply& reply, const char* destination = VN_BUS_NAME)
{
    reply.value = g_dbus_connection_call_sync(connection, destination, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &reply.error);
}

// Returns the object path, or on failure a text that can't equal a path, so a caller's ASSERT_EQ
// prints the reason.
std::string CreateInstance(GDBusConnection* connection)
{
    Reply reply;
    Call(connection, VN_ROOT_PATH, VN_IFACE_CLASS_FACTORY, "CreateInstance", nullptr, reply);
    if (reply.value == nullptr)
        return std::string("error: ") + reply.error->message;
    gint32 status = -1;
    const gchar* path = nullptr;
    // The "&" borrows the path from the reply instead of copying it; the returned string is built
    // before the reply is released.
    g_variant_get(reply.value, "(i&o)", &status, &path);
    return status == S_OK ? path : "bad status";
}

class ActivationTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each one has its own bus and no reference
    // carries over from another test.
    CVnTestBus bus_;
};

TEST_F(ActivationTest, RawClientActivatesTheServerAndReadsTheVersion)
{
    GDBusConnection* client = bus_.Connect();
    ASSERT_EQ(CreateInstance(client), VN_ROOT_PATH);

    // The query's case matters: "Version" has an answer, while "version" and the number 7 succeed
    // with an empty result. Each floating query is consumed by the one call that sends it, so a
    // case can't be sent twice.
    struct Case {
        GVariant* query;
        const char* expected;  // nullptr: VT_EMPTY
    } cases[] = {
        {g_variant_new_string("Version"), "1.73.02.0125"},
        {g_variant_new_string("version"), nullptr},
        {g_variant_new_int32(7), nullptr},
    };
    for (const Case& c : cases) {
        Reply reply;
        Call(client, VN_ROOT_PATH, VN_IFACE_CONDUVA, "GetInfo", g_variant_new("(v)", c.query), reply);
        ASSERT_NE(reply.value, nullptr) << reply.error->message;
        gint32 status = -1;
        GVariant* result = nullptr;
        // The "v" hands out a new reference to the inner value, which is why the result is
        // released separately from the reply.
        g_variant_get(reply.value, "(iv)", &status, &result);
        EXPECT_EQ(status, S_OK);
        if (c.expected != nullptr) {
            ASSERT_TRUE(g_variant_is_of_type(result, G_VARIANT_TYPE_STRING));
            EXPECT_STREQ(g_variant_get_string(result, nullptr), c.expected);
        } else {
            // D-Bus has no empty variant, so VT_EMPTY travels as an array of variants with no
            // elements.
            EXPECT_TRUE(g_variant_is_of_type(result, G_VARIANT_TYPE("av")));
            EXPECT_EQ(g_variant_n_children(result), 0u);
        }
        g_variant_unref(result);
    }
    g_object_unref(client);
}

TEST_F(ActivationTest, FailuresTravelAsErrorRepliesWithTheHResult)
{
    GDBusConnection* client = bus_.Connect();
    ASSERT_EQ(CreateInstance(client), VN_ROOT_PATH);
    Reply reply;
    Call(client, VN_ROOT_PATH, VN_IFACE_CONDUVA, "GetConfigurationValue", g_variant_new("(s)", "proxy/Mode"), reply);
    ASSERT_EQ(reply.value, nullptr);
    // The HRESULT is checked in two forms: the error name that any D-Bus client sees, and the
    // number VnHResultFromError recovers from the same error. The name is a copy that the caller
    // frees.
    gchar* name = g_dbus_error_get_remote_error(reply.error);
    EXPECT_STREQ(name, "de.varnel.VnConduva.Error.InvalidArg");
    g_free(name);
    EXPECT_EQ(VnHResultFromError(reply.error), E_INVALIDARG);
    g_object_unref(client);
}

TEST_F(ActivationTest, ObjectsAnswerOnlyClientsHoldingAReference)
{
    GDBusConnection* holder = bus_.Connect();
    // A second connection counts as another client. It knows the path and the object exists, yet
    // without a CreateInstance of its own it is refused.
    GDBusConnection* stranger = bus_.Connect();
    ASSERT_EQ(CreateInstance(holder), VN_ROOT_PATH);
    Reply reply;
    Call(stranger, VN_ROOT_PATH, VN_IFACE_CONDUVA, "GetInfo", g_variant_new("(v)", g_variant_new_string("Version")),
         reply);
    ASSERT_EQ(reply.value, nullptr);
    EXPECT_EQ(VnHResultFromError(reply.error), E_ACCESSDENIED);
    g_object_unref(stranger);
    g_object_unref(holder);
}

TEST_F(ActivationTest, TheGdbusToolSpeaksTheProtocol)
{
    const VnProcessResult created =
        VnRunProcess({"gdbus", "call", "--session", "--dest", VN_BUS_NAME, "--object-path", VN_ROOT_PATH, "--method",
                      std::string(VN_IFACE_CLASS_FACTORY) + ".CreateInstance"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    // The tool prints the reply as GVariant text: status 0, which is S_OK, then the object path.
    EXPECT_EQ(created.out, "(0, objectpath '/de/varnel/VnConduva')\n");

    const VnProcessResult introspected =
        VnRunProcess({"gdbus", "introspect", "--session", "--dest", VN_BUS_NAME, "--object-path", VN_ROOT_PATH});
    // The two spaces after "in" come from gdbus, which lines it up with "out".
    EXPECT_NE(introspected.out.find("GetInfo(in  v query,"), std::string::npos) << introspected.out;
    EXPECT_NE(introspected.out.find("de.varnel.VnConduva.DispId(\"0x60020004\")"), std::string::npos);

    // Each gdbus run is its own client: its reference went with it, so this one is refused.
    const VnProcessResult refused = VnRunProcess({"gdbus", "call", "--session", "--dest", VN_BUS_NAME,
                                                  "--object-path", VN_ROOT_PATH, "--method",
                                                  std::string(VN_IFACE_CONDUVA) + ".GetInfo", "<'Version'>"});
    EXPECT_NE(refused.exitCode, 0);
    // 0x80070005 is E_ACCESSDENIED, the same refusal a second connection gets, here as text from
    // the tool.
    EXPECT_NE(refused.err.find("de.varnel.VnConduva.Error.AccessDenied: 0x80070005"), std::string::npos)
        << refused.err;
}

TEST_F(ActivationTest, InvokeByDispatchIdRunsTheSameMember)
{
    GDBusConnection* client = bus_.Connect();
    ASSERT_EQ(CreateInstance(client), VN_ROOT_PATH);
    Reply ids;
    // Both names differ in case from the declared GetInfo and its parameter query, so the lookup
    // must ignore case.
    const gchar* names[] = {"getinfo", "QUERY"};
    Call(client, VN_ROOT_PATH, VN_IFACE_DISPATCH, "GetIDsOfNames",
         g_variant_new("(@as)", g_variant_new_strv(names, 2)), ids);
    ASSERT_NE(ids.value, nullptr) << ids.error->message;
    gchar* idsPrinted = g_variant_print(ids.value, FALSE);
    // 1610743812 is 0x60020004 in decimal, the id that introspection shows and that Invoke uses
    // below; the 0 after it belongs to the parameter name.
    EXPECT_STREQ(idsPrinted, "(0, [1610743812, 0])");
    g_free(idsPrinted);

    Reply invoked;
    // GetInfo takes a variant, so the string is boxed in one before it goes into the argument
    // array.
    GVariant* args[] = {g_variant_new_variant(g_variant_new_string("Version"))};
    Call(client, VN_ROOT_PATH, VN_IFACE_DISPATCH, "Invoke",
         g_variant_new("(iu@av)", 0x60020004, 1u, g_variant_new_array(G_VARIANT_TYPE_VARIANT, args, 1)), invoked);
    ASSERT_NE(invoked.value, nullptr) << invoked.error->message;
    gchar* printed = g_variant_print(invoked.value, FALSE);
    EXPECT_STREQ(printed, "(0, <'1.73.02.0125'>)");
    g_free(printed);

    // With no arguments sent, a known id fails on the count and an unknown one on the member.
    // 0x60020004 is the id that just succeeded with one argument.
    struct Failure {
        gint32 dispId;
        int argCount;
        HRESULT expected;
    } failures[] = {{0x60020004, 0, DISP_E_BADPARAMCOUNT}, {0x600200FF, 0, DISP_E_MEMBERNOTFOUND},
                    {0x60020001, 0, DISP_E_BADPARAMCOUNT}};
    for (const Failure& f : failures) {
        Reply reply;
        Call(client, VN_ROOT_PATH, VN_IFACE_DISPATCH, "Invoke",
             g_variant_new("(iu@av)", f.dispId, 1u, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)), reply);
        ASSERT_EQ(reply.value, nullptr);
        EXPECT_EQ(VnHResultFromError(reply.error), f.expected) << std::hex << f.dispId;
    }
    g_object_unref(client);
}

}  // namespace
