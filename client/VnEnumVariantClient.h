// An enumerator of the server (IEnumVARIANT), e.g. the header texts of a request or result.
#pragma once

#include "client/VnClientObject.h"

class CVnEnumVariantClient : public CVnClientObject {
public:
    CVnEnumVariantClient() = default;
    explicit CVnEnumVariantClient(std::shared_ptr<Remote> remote) : CVnClientObject(std::move(remote)) {}

    // S_FALSE when fewer than celt items were left.
    HRESULT Next(std::uint32_t celt, std::vector<VnVariant>& items) const;
    HRESULT Skip(std::uint32_t celt) const;
    HRESULT Reset() const;
    HRESULT Clone(CVnEnumVariantClient& copy) const;
};
