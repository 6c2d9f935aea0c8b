// Creates the web request that carries one exchange of the local proxy.
#pragma once

#include "server/http/VnWebRequest.h"
#include "server/settings/VnConfigData.h"

#include <memory>

// A fresh request with an empty URL, no method, a copy of the settings and the window handle,
// whose body its caller receives (the thread that serves the client connection).
std::shared_ptr<CVnWebRequest> VnCreateProxyWebRequest(const CConfigData& configuration, OLE_HANDLE window);
