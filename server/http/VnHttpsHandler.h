// Decides what to do with certificate and redirect errors of a transfer: ask the user in
// interactive mode, pass over only what is safe to pass over in background mode.
#pragma once

#include "server/http/VnHttpSeams.h"
#include "server/idl/VnInterfaces.h"

#include <cstdint>

namespace VnSecurityFlag {
constexpr std::uint32_t kIgnoreRevocation = 0x80;
constexpr std::uint32_t kIgnoreUnknownCa = 0x100;
constexpr std::uint32_t kIgnoreCertNameInvalid = 0x1000;
constexpr std::uint32_t kIgnoreCertDateInvalid = 0x2000;
constexpr std::uint32_t kIgnoreRedirectToHttps = 0x4000;
constexpr std::uint32_t kIgnoreRedirectToHttp = 0x8000;
}  // namespace VnSecurityFlag

class CVnHttpsHandler {
public:
    // securityFlags are the request's; they act on its next send. certificate is what the user is
    // shown when a certificate error is put to them.
    CVnHttpsHandler(std::uint32_t& securityFlags, OLE_HANDLE window, bool interactive,
                    VnServerCertificate certificate = {});

    // 12032 when the problem was resolved and the request should be sent again, else the error.
    std::uint32_t Handle(std::uint32_t error);

private:
    std::uint32_t _processUIError(std::uint32_t error);
    std::uint32_t _processBGError(std::uint32_t error);
    bool _bypassError(std::uint32_t flag);

    std::uint32_t& m_securityFlags;
    OLE_HANDLE m_window;
    bool m_interactive;
    VnServerCertificate m_certificate;
};
