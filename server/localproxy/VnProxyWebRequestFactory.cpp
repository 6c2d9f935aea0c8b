/*
 * Builds the request for one proxied exchange and sets both receiving modes before any caller
 * holds it.
 */
#include "server/localproxy/VnProxyWebRequestFactory.h"

std::shared_ptr<CVnWebRequest> VnCreateProxyWebRequest(const CConfigData& configuration, OLE_HANDLE window)
{
    auto request = std::make_shared<CVnWebRequest>();
    request->InitRequest("", "", configuration, window);
    request->ReceiveBodyOnCaller();
    request->PassThroughAnswers();
    return request;
}
