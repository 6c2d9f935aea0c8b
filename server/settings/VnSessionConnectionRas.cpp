#include "server/settings/VnSessionConnection.h"

// The dial-up half of the import (auto-dial switches and the default dial-up entry) belongs
// with the dial-up manager; until it joins, the working copy keeps the stored dial-up part.
HRESULT CVnSessionConnection::GetRASDefault() { return S_OK; }
