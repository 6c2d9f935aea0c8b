// Who owns the other end of a loopback TCP connection, from the kernel's socket table.
#pragma once

#include <optional>
#include <sys/types.h>

// The user id owning the client socket connected to this accepted loopback socket; none when the
// kernel doesn't know it (the client already gone, or not a loopback peer).
std::optional<uid_t> VnLoopbackPeerUid(int acceptedSocket);

enum class VnPeerOwnership { OwnUser, OtherUser, Unknown };
// Unknown when the kernel's socket table can't be asked or no longer lists the client.
VnPeerOwnership VnCheckPeerOwnership(int acceptedSocket);

// True for a client of the server's own user. A client of another user, or one whose owner can't
// be looked up, is refused and the refusal logged under the tag, each with its own reason.
bool VnAdmitLoopbackClient(int acceptedSocket, const char* tag);

// True when the client socket of this accepted connection belongs to the server's own user.
bool VnIsOwnUsersConnection(int acceptedSocket);
