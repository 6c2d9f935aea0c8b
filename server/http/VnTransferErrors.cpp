/*
 * Turns curl's result codes into the transfer layer's error numbers, and those numbers into short
 * English texts. The number follows from the curl code alone, except when the peer's verification
 * failed: then CertificateError picks it from the TLS library's result. Both steps are plain
 * lookups without state, and a value they don't know gets a general answer instead of being taken
 * for success.
 */
#include "server/http/VnTransferErrors.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace {

// A result not listed, such as a bad signature, still comes out as a certificate error through the
// default case.
std::uint32_t CertificateError(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_OK:  // the chain was good, so curl's own host name check refused it
    case X509_V_ERR_UNSPECIFIED:  // what curl leaves behind after its own host name check
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return VnTransferError::kCertNameInvalid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return VnTransferError::kCertDateInvalid;
    // These results share one cause: the chain does not lead to an issuer that is trusted here, be
    // it self-signed or lacking an intermediate certificate.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return VnTransferError::kInvalidCertAuthority;
    // A revoked certificate and a missing revocation list share this number, so callers can't tell
    // them apart.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CERT_REVOKED:
        return VnTransferError::kRevocationCheckFailed;
    default:
        return VnTransferError::kInvalidCertificate;
    }
}

}  // namespace

// tlsVerifyResult counts only with CURLE_PEER_FAILED_VERIFICATION. An expired certificate comes in
// as that code with X509_V_ERR_CERT_HAS_EXPIRED and leaves as kCertDateInvalid.
std::uint32_t VnTransferErrorFromCurl(int curlCode, long tlsVerifyResult)
{
    using namespace VnTransferError;
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return kNone;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
        return kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kCannotConnect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
        return kInvalidServerResponse;
    // A body cut short or a failed send counts as aborted, a failed receive as reset;
    // MapTransferError gives both the HRESULT VN_E_CONNECTION_FAILED.
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
        return kConnectionAborted;
    case CURLE_RECV_ERROR:
        return kConnectionReset;
    case CURLE_OUT_OF_MEMORY:
        return kNotEnoughMemory;
    case CURLE_OPERATION_TIMEDOUT:
        return kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
        return kOperationCancelled;
    case CURLE_TOO_MANY_REDIRECTS:
        return kRedirectFailed;
    case CURLE_LOGIN_DENIED:
        return kLoginFailure;
    case CURLE_PEER_FAILED_VERIFICATION:
        return CertificateError(tlsVerifyResult);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return kSecurityChannelError;
    case CURLE_BAD_CONTENT_ENCODING:
        return kDecodingFailed;
    // Codes without a case of their own end here, and MapTransferError then reports them as
    // E_FAIL.
    default:
        return kInternalError;
    }
}

// Returns string literals: the pointer is never null, stays valid and must not be freed. kNone has
// no text of its own and would read as a failure, so callers sort out 0 first, as MapTransferError
// does.
const char* VnTransferErrorText(std::uint32_t error)
{
    using namespace VnTransferError;
    switch (error) {
    case kNotEnoughMemory:
        return "not enough memory";
    case kTimeout:
        return "the operation timed out";
    case kInvalidUrl:
        return "the URL is invalid";
    case kUnrecognizedScheme:
        return "the URL's scheme is not supported";
    case kNameNotResolved:
        return "the host name could not be resolved";
    case kLoginFailure:
        return "the login was refused";
    case kOperationCancelled:
        return "the operation was cancelled";
    case kCancelled: return "the user cancelled the operation";
    case kCannotConnect:
        return "the connection to the server could not be made";
    case kConnectionAborted:
        return "the connection was aborted";
    case kConnectionReset:
        return "the connection was reset";
    case kCertDateInvalid:
        return "the server's certificate has expired or is not yet valid";
    case kCertNameInvalid:
        return "the server's certificate is for another host name";
    case kInvalidCertAuthority:
        return "the server's certificate was issued by an unknown authority";
    case kRevocationCheckFailed:
        return "the revocation of the server's certificate could not be checked";
    case kInvalidServerResponse:
        return "the server's response was invalid";
    case kRedirectFailed:
        return "the redirection failed";
    case kSecurityChannelError:
        return "the secure channel could not be set up";
    case kInvalidCertificate:
        return "the server's certificate is invalid";
    case kDecodingFailed:
        return "the response could not be decoded";
    default:
        return "the transfer failed";
    }
}
