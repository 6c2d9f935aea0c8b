// One method call from a client, taken off the connection's reader thread, and its reply.
// Replies may be sent from any thread; a call that asked for no reply gets none.
#pragma once

#include "platform/VnGLibOwners.h"

#include <string>

class CVnIncomingCall {
public:
    CVnIncomingCall(GDBusConnection* connection, GDBusMessage* message);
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

private:
    void Send(VnGObjectPtr<GDBusMessage> reply);

    VnGObjectPtr<GDBusConnection> connection_;
    VnGObjectPtr<GDBusMessage> message_;
    VnGVariantPtr parameters_;
};
