/*
 * Looks up the event sink interface in the catalogue by its D-Bus name and compares its
 * annotations and OnEvent arguments with what callers rely on. The expected annotation texts are
 * put together from the C++ enumerators at run time, so a value changed on one side alone makes
 * the test fail. Name, number and order must all match, because whole strings are compared.
 */
#include "server/idl/VnInterfaceCatalog.h"
#include "server/idl/VnInterfaces.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const char* Annotation(GDBusAnnotationInfo** annotations, const char* name)
{
    return g_dbus_annotation_info_lookup(annotations, name);
}

// The declaration clients build against says the same as the server's own enumerations.
TEST(EventSinkDeclaration, DeclaresOnEventAndBothEnumerations)
{
    GDBusInterfaceInfo* sink = CVnInterfaceCatalog::Instance().Find("de.varnel.VnConduva.IVnConduvaEventSink");
    ASSERT_NE(sink, nullptr);
    const std::string eventTypes = "OnQueryShutdown=" + std::to_string(OnQueryShutdown) + ",OnShutdown="
                                   + std::to_string(OnShutdown) + ",OnUserLogin=" + std::to_string(OnUserLogin)
                                   + ",OnUserLogout=" + std::to_string(OnUserLogout);
    // EXPECT_STREQ accepts a null pointer and treats it as unequal to any text, so a missing
    // annotation fails the test without crashing it.
    EXPECT_STREQ(Annotation(sink->annotations, "de.varnel.VnConduva.Enum.VnConduvaEventType"), eventTypes.c_str());
    const std::string results = "OK=" + std::to_string(VnEventOK) + ",Veto=" + std::to_string(VnEventVeto);
    EXPECT_STREQ(Annotation(sink->annotations, "de.varnel.VnConduva.Enum.VnConduvaEventResult"), results.c_str());

    GDBusMethodInfo* onEvent = g_dbus_interface_info_lookup_method(sink, "OnEvent");
    ASSERT_NE(onEvent, nullptr);
    // GDBus ends argument arrays with a null pointer, so an element is checked before it is read,
    // and the null at index 2 proves there are exactly two inputs.
    ASSERT_NE(onEvent->in_args[0], nullptr);
    EXPECT_STREQ(onEvent->in_args[0]->name, "type");
    EXPECT_STREQ(onEvent->in_args[0]->signature, "i");
    ASSERT_NE(onEvent->in_args[1], nullptr);
    EXPECT_STREQ(onEvent->in_args[1]->signature, "v");
    EXPECT_EQ(onEvent->in_args[2], nullptr);
    ASSERT_NE(onEvent->out_args[0], nullptr);
    EXPECT_STREQ(onEvent->out_args[0]->name, "status");
    ASSERT_NE(onEvent->out_args[1], nullptr);
    EXPECT_STREQ(onEvent->out_args[1]->name, "result");
    EXPECT_STREQ(onEvent->out_args[1]->signature, "i");
}

}  // namespace
