// The transfer layer's error numbers (those of the classic Windows HTTP client), which the request
// engine, the local proxy, proxy resolution and the failure replies speak in. Where curl's results
// become them is server/http/VnTransferErrors.h.
#pragma once

#include <cstdint>

namespace VnTransferError {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kIoPending = 997;
constexpr std::uint32_t kCancelled = 1223;
constexpr std::uint32_t kTimeout = 12002;
constexpr std::uint32_t kInternalError = 12004;
constexpr std::uint32_t kInvalidUrl = 12005;
constexpr std::uint32_t kUnrecognizedScheme = 12006;
constexpr std::uint32_t kNameNotResolved = 12007;
constexpr std::uint32_t kLoginFailure = 12015;
constexpr std::uint32_t kOperationCancelled = 12017;
constexpr std::uint32_t kIncorrectHandleState = 12019;
constexpr std::uint32_t kCannotConnect = 12029;
constexpr std::uint32_t kConnectionAborted = 12030;
constexpr std::uint32_t kConnectionReset = 12031;
constexpr std::uint32_t kForceRetry = 12032;
constexpr std::uint32_t kCertDateInvalid = 12037;
constexpr std::uint32_t kCertNameInvalid = 12038;
constexpr std::uint32_t kRedirectToHttps = 12039;
constexpr std::uint32_t kRedirectToHttp = 12040;
constexpr std::uint32_t kPostIsNotEncrypted = 12043;
constexpr std::uint32_t kClientAuthCertNeeded = 12044;
constexpr std::uint32_t kInvalidCertAuthority = 12045;
constexpr std::uint32_t kRevocationCheckFailed = 12057;
constexpr std::uint32_t kHeaderNotFound = 12150;
constexpr std::uint32_t kInvalidServerResponse = 12152;
constexpr std::uint32_t kRedirectFailed = 12156;
constexpr std::uint32_t kSecurityChannelError = 12157;
constexpr std::uint32_t kInvalidCertificate = 12169;
constexpr std::uint32_t kDecodingFailed = 12175;
}  // namespace VnTransferError
