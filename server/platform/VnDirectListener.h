// The server's private socket beside the bus: a folder of mode 0700 in the user's runtime folder
// holding one Unix socket, where clients of the server's own Unix user open peer-to-peer D-Bus
// connections (EXTERNAL authentication only; a peer of another user is refused, and logged).
// A call over such a connection passes no bus daemon: one hop each way instead of two.
// The socket and its folder go with the listener.
#pragma once

#include "platform/VnGLibOwners.h"

#include <functional>
#include <memory>
#include <string>

class CVnDirectListener {
public:
    // Gets every authenticated connection (a borrowed reference), its messages held until the
    // callback returns. Runs on the main context that was the thread's default at Start.
    using Accept = std::function<void(GDBusConnection*)>;

    // Listens in a new folder below runtimeFolder; nullptr and the reason when it can't.
    static std::unique_ptr<CVnDirectListener> Start(const std::string& runtimeFolder, Accept accept,
                                                    std::string& failure);
    ~CVnDirectListener();
    CVnDirectListener(const CVnDirectListener&) = delete;
    CVnDirectListener& operator=(const CVnDirectListener&) = delete;

    const std::string& Address() const { return address_; }  // a D-Bus address: "unix:path=..."
    const std::string& Folder() const { return folder_; }
    const std::string& SocketPath() const { return socketPath_; }

private:
    CVnDirectListener(std::string folder, Accept accept);
    static gboolean OnAllowMechanism(GDBusAuthObserver*, const gchar* mechanism, gpointer);
    static gboolean OnAuthorizePeer(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer);
    static gboolean OnNewConnection(GDBusServer*, GDBusConnection* connection, gpointer self);

    std::string folder_;
    std::string socketPath_;
    std::string address_;
    Accept accept_;
    VnGObjectPtr<GDBusAuthObserver> observer_;
    VnGObjectPtr<GDBusServer> server_;
};
