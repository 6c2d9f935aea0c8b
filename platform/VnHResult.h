// Status values shared by both deliverables: 32-bit HRESULTs as the automation boundary knows them.
#pragma once

#include <cstdint>

using HRESULT = std::int32_t;

// The sign bit alone decides, so S_FALSE (1) counts as success; code that must tell it from S_OK
// has to compare.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Codes with the top bit set don't fit a signed literal; the cast makes them negative, so
// 0x80004005 becomes -2147467259.
constexpr HRESULT VnHr(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = VnHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = VnHr(0x80004002);
constexpr HRESULT E_POINTER = VnHr(0x80004003);
constexpr HRESULT E_ABORT = VnHr(0x80004004);
constexpr HRESULT E_FAIL = VnHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = VnHr(0x8000FFFF);
// This and the next two carry Win32 error numbers in the low word: VnHrFromWin32(5) gives the same
// value as E_ACCESSDENIED.
constexpr HRESULT E_ACCESSDENIED = VnHr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = VnHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = VnHr(0x80070057);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = VnHr(0x80020003);
constexpr HRESULT DISP_E_TYPEMISMATCH = VnHr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = VnHr(0x80020006);
constexpr HRESULT DISP_E_BADPARAMCOUNT = VnHr(0x8002000E);

// Builds an HRESULT from a Win32-style error number (facility 7), as HRESULT_FROM_WIN32 does.
constexpr HRESULT VnHrFromWin32(std::uint32_t error)
{
    // Zero needs its own case, or success would turn into the failure 0x80070000. Only the low 16
    // bits of other numbers are kept: 2 becomes 0x80070002.
    return error == 0 ? S_OK : VnHr((error & 0xFFFFu) | 0x80070000u);
}

// The system's own status codes, facility "interface".
constexpr HRESULT VN_E_NO_NETWORK = VnHr(0x80040202);
// The low words start above 0x0200, because COM keeps the lower codes of this facility for itself.
constexpr HRESULT VN_E_CONNECTION_FAILED = VnHr(0x80040203);
constexpr HRESULT VN_E_BAD_URL = VnHr(0x80040205);
constexpr HRESULT VN_E_UNKNOWN_VERB = VnHr(0x80040206);
constexpr HRESULT VN_E_REQUEST_FROZEN = VnHr(0x80040207);
constexpr HRESULT VN_E_DIAL_CANCELLED = VnHr(0x80040208);
constexpr HRESULT VN_E_DIAL_FAILED_SILENT = VnHr(0x80040209);
constexpr HRESULT VN_E_BAD_CONNECTION_HANDLE = VnHr(0x8004020A);
constexpr HRESULT VN_E_NO_SCRIPT_LOCATION = VnHr(0x8004020B);
constexpr HRESULT VN_E_SCRIPT_DOWNLOAD = VnHr(0x8004020C);
constexpr HRESULT VN_E_SCRIPT_ANSWER = VnHr(0x8004020D);
constexpr HRESULT VN_E_SCRIPT_REJECTED = VnHr(0x8004020E);
constexpr HRESULT VN_E_CONFIG_XML = VnHr(0x80040210);
constexpr HRESULT VN_E_READ_ON_WRITE_STREAM = VnHr(0x80040211);
constexpr HRESULT VN_E_WRITE_ON_READ_STREAM = VnHr(0x80040212);
constexpr HRESULT VN_E_LIBRARY_MISSING = VnHr(0x80040214);
constexpr HRESULT VN_E_SHORT_BODY = VnHr(0x80040216);
