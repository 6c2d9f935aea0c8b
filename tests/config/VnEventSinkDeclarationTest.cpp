#include "server/idl/VnInterfaces.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

std::string ReadDeclaration()
{
    std::ifstream in(VN_EVENT_SINK_XML);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* Annotation(GDBusAnnotationInfo** annotations, const char* name)
{
    return g_dbus_annotation_info_lookup(annotations, name);
}

// The declaration clients build against says the same as the server's own enumerations.
TEST(EventSinkDeclaration, DeclaresOnEventAndBothEnumerations)
{
    GError* error = nullptr;
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(ReadDeclaration().c_str(), &error), g_dbus_node_info_unref);
    ASSERT_TRUE(node) << (error ? error->message : "");

    GDBusInterfaceInfo* sink = g_dbus_node_info_lookup_interface(node.get(), "de.varnel.VnConduva.IVnConduvaEventSink");
    ASSERT_NE(sink, nullptr);
    const std::string eventTypes = "OnQueryShutdown=" + std::to_string(OnQueryShutdown) + ",OnShutdown="
                                   + std::to_string(OnShutdown) + ",OnUserLogin=" + std::to_string(OnUserLogin)
                                   + ",OnUserLogout=" + std::to_string(OnUserLogout);
    EXPECT_STREQ(Annotation(sink->annotations, "de.varnel.VnConduva.Enum.VnConduvaEventType"), eventTypes.c_str());
    const std::string results = "OK=" + std::to_string(VnEventOK) + ",Veto=" + std::to_string(VnEventVeto);
    EXPECT_STREQ(Annotation(sink->annotations, "de.varnel.VnConduva.Enum.VnConduvaEventResult"), results.c_str());

    GDBusMethodInfo* onEvent = g_dbus_interface_info_lookup_method(sink, "OnEvent");
    ASSERT_NE(onEvent, nullptr);
    ASSERT_NE(onEvent->in_args[0], nullptr);
    EXPECT_STREQ(onEvent->in_args[0]->name, "type");
    EXPECT_STREQ(onEvent->in_args[0]->signature, "i");
    ASSERT_NE(onEvent->in_args[1], nullptr);
    EXPECT_STREQ(onEvent->in_args[1]->signature, "v");
    EXPECT_EQ(onEvent->in_args[2], nullptr);
    ASSERT_NE(onEvent->out_args[0], nullptr);
    EXPECT_STREQ(onEvent->out_args[0]->signature, "i");
}

}  // namespace
