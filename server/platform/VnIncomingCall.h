// One method call from a client, taken off the connection's reader thread, and its reply.
// Replies may be sent from any thread; a call that asked for no reply gets none. A reply given on
// another thread (a worker) is handed to the reader thread, which sends it: GDBus writes every
// message on that thread anyway, and a send from a worker made both threads take turns on its
// locks, each turn a task switch.
#pragma once

#include "platform/VnGLibOwners.h"

#include <cstddef>
#include <memory>
#include <string>

class CVnIncomingCall {
public:
    // client: the name the call's sender goes by; empty for the message's sender (on the bus). A
    // peer-to-peer connection's messages carry no sender, so the server names its client.
    CVnIncomingCall(GDBusConnection* connection, GDBusMessage* message, std::string client = {});
    CVnIncomingCall(const CVnIncomingCall&) = delete;
    CVnIncomingCall& operator=(const CVnIncomingCall&) = delete;

    std::string Sender() const;
    std::string Path() const;
    std::string Interface() const;
    std::string Member() const;
    std::string Signature() const;
    GVariant* Parameters() const { return parameters_.get(); }  // a tuple, empty for none
    GUnixFDList* Descriptors() const;  // the file descriptors the call brought; null for none

    // descriptors: what the reply hands over (its "h" values index them); null for none.
    void ReturnValue(VnGVariantPtr body, GUnixFDList* descriptors = nullptr);
    void ReturnError(const std::string& name, const std::string& message);

    // Replies handed to a reader thread and not sent yet (the process must not end before them).
    static std::size_t RepliesUnsent();
    // Waits until every reply handed to a reader thread has been sent (or failed to go).
    static void WaitForRepliesSent();

private:
    struct ContextUnref {
        void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
    };
    struct Handover;
    void Send(VnGObjectPtr<GDBusMessage> reply);
    static gboolean SendHandedOver(gpointer handover);

    VnGObjectPtr<GDBusConnection> connection_;
    VnGObjectPtr<GDBusMessage> message_;
    VnGVariantPtr parameters_;
    std::string client_;
    std::unique_ptr<GMainContext, ContextUnref> readerContext_;  // the context the call came in on
};
