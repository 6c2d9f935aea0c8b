// How far the credential steps may go to find proxy or server credentials. The values are the
// numbers the logs and the stores have always used.
#pragma once

enum class VnCredentialMode : int {
    Ask = 0,          // ask the user, ignore the store (stored credentials were rejected)
    Interactive = 1,  // remembered or stored credentials if any, else ask
    Background = 2,   // remembered or stored credentials, whatever was found; never ask
};
