#include "server/localproxy/VnProxyWebRequestFactory.h"

#include "server/http/VnWebRequest.h"

std::shared_ptr<IVnWebRequest> VnCreateProxyWebRequest(const CConfigData& configuration, OLE_HANDLE window)
{
    auto request = std::make_shared<CVnWebRequest>();
    request->InitRequest("", "", configuration, window);
    return request;
}
