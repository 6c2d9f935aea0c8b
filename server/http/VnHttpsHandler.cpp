/*
 * Turns a transfer error into a decision: 12032 to send again, or the same error to give up.
 * Interactive handlers put certificate errors, among others, to the dialog service; what the
 * dialog doesn't cover, and everything in background mode, goes to the background rules, which may
 * set one ignore flag. Both paths record their consent in the request's own flags through a
 * reference, so it acts on the next send and outlives the handler.
 */
#include "server/http/VnHttpsHandler.h"

#include "platform/VnLog.h"
#include "server/http/VnHttpSeams.h"
#include "server/http/VnTransferErrors.h"

#include <utility>

namespace {

// What accepting a certificate error in the dialog lets the next send ignore.
std::uint32_t FlagsAcceptedFor(std::uint32_t error)
{
    // Accepted errors without a flag of their own yield 0, which leaves the request's flags
    // unchanged.
    switch (error) {
    case VnTransferError::kCertDateInvalid:
        return VnSecurityFlag::kIgnoreCertDateInvalid;
    case VnTransferError::kCertNameInvalid:
        return VnSecurityFlag::kIgnoreCertNameInvalid;
    case VnTransferError::kInvalidCertAuthority:
        return VnSecurityFlag::kIgnoreUnknownCa;
    case VnTransferError::kRedirectToHttps:
        return VnSecurityFlag::kIgnoreRedirectToHttps;
    default:
        return 0;
    }
}

}  // namespace

CVnHttpsHandler::CVnHttpsHandler(std::uint32_t& securityFlags, OLE_HANDLE window, bool interactive,
                                 VnServerCertificate certificate)
    : m_securityFlags(securityFlags), m_window(window), m_interactive(interactive), m_certificate(std::move(certificate))
{
}

// The mode is fixed at construction; the interactive path can still end in the background rules,
// but never the reverse.
std::uint32_t CVnHttpsHandler::Handle(std::uint32_t error)
{
    if (m_interactive) {
        LogMessage(VN_LOG_INFO, "CVnHttpsHandler", "Before _processUIError");
        return _processUIError(error);
    }
    LogMessage(VN_LOG_INFO, "CVnHttpsHandler", "Before _processBGError");
    return _processBGError(error);
}

std::uint32_t CVnHttpsHandler::_processUIError(std::uint32_t error)
{
    switch (error) {
    case VnTransferError::kCertDateInvalid:
    case VnTransferError::kCertNameInvalid:
    case VnTransferError::kRedirectToHttps:
    case VnTransferError::kPostIsNotEncrypted:
    case VnTransferError::kClientAuthCertNeeded:
    case VnTransferError::kInvalidCertAuthority: {
        const std::uint32_t answer = VnDialogService()->AskCertificateError(m_window, error, m_certificate);
        char message[64];
        std::snprintf(message, sizeof message, "After InternetErrorDlg %d", static_cast<int>(answer));
        LogMessage(VN_LOG_INFO, "CVnHttpsHandler::_processUIError", message);
        // Any other answer, such as 1223 for a cancelled dialog, is dropped: the caller gets the
        // original error back and no flag changes.
        if (answer != 0 && answer != VnTransferError::kForceRetry)
            return error;
        m_securityFlags |= FlagsAcceptedFor(error);
        return VnTransferError::kForceRetry;
    }
    default:
        // Redirects to HTTP and failed revocation checks get no dialog even in interactive mode.
        return _processBGError(error);
    }
}

// Certificate date, name and authority errors fall to the default and come back unchanged, so
// without a user they are not passed over.
std::uint32_t CVnHttpsHandler::_processBGError(std::uint32_t error)
{
    switch (error) {
    case VnTransferError::kRedirectToHttps:
        return _bypassError(VnSecurityFlag::kIgnoreRedirectToHttps) ? VnTransferError::kForceRetry : error;
    case VnTransferError::kRedirectToHttp:
        return _bypassError(VnSecurityFlag::kIgnoreRedirectToHttp) ? VnTransferError::kForceRetry : error;
    case VnTransferError::kRevocationCheckFailed: {
        const bool set = _bypassError(VnSecurityFlag::kIgnoreRevocation);
        char message[64];
        std::snprintf(message, sizeof message, "After SECURITY_FLAG_IGNORE_REVOCATION %d", set ? 1 : 0);
        LogMessage(VN_LOG_INFO, "CVnHttpsHandler::_processBGError", message);
        return set ? VnTransferError::kForceRetry : error;
    }
    default:
        return error;
    }
}

bool CVnHttpsHandler::_bypassError(std::uint32_t flag)
{
    // A flag that is already set did not help the last send: asking again would loop.
    if ((m_securityFlags & flag) != 0)
        return false;
    // With flags 0, a first redirect to HTTP sets 0x8000 and is retried; a second finds the bit
    // set and is returned as the error.
    m_securityFlags |= flag;
    return true;
}
