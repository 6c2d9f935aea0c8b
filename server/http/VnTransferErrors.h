// The one place where curl's results become the transfer layer's error numbers.
#pragma once

#include "platform/VnTransferErrorNumbers.h"

#include <cstdint>

// curl's result of a transfer (a CURLcode) and, for certificate failures, the TLS library's
// verification result, as one of the numbers above.
std::uint32_t VnTransferErrorFromCurl(int curlCode, long tlsVerifyResult);

// A transfer error number in a few English words, as failure replies carry it after the HRESULT.
const char* VnTransferErrorText(std::uint32_t error);
