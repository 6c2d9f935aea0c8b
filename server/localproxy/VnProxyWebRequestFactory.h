// Creates the web request that carries one exchange of the local proxy.
#pragma once

#include "server/idl/VnInterfaces.h"
#include "server/settings/VnConfigData.h"

#include <memory>

// A fresh request with an empty URL, no method, a copy of the settings and the window handle.
std::shared_ptr<IVnWebRequest> VnCreateProxyWebRequest(const CConfigData& configuration, OLE_HANDLE window);
