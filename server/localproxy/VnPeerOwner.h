// Who owns the other end of a loopback TCP connection, from the kernel's socket table.
#pragma once

#include <optional>
#include <sys/types.h>

// The user id owning the client socket connected to this accepted loopback socket; none when the
// kernel doesn't know it (the client already gone, or not a loopback peer).
std::optional<uid_t> VnLoopbackPeerUid(int acceptedSocket);

// True when the client socket of this accepted connection belongs to the server's own user.
bool VnIsOwnUsersConnection(int acceptedSocket);
