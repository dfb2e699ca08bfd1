// HRESULT values and Win32 error numbers the transfer-helper reports.
//
// The host reads these numbers from the state file and from the data-object
// protocol, so they keep their Windows values exactly. They are declared here
// once, as the project's own constants; no Windows header is involved.
#pragma once

#include <cstdint>

namespace velmora {

using HRESULT = std::int32_t;

// The cast keeps the bit pattern, so a value with its top bit set turns negative: 0x80004005
// becomes -2147467259. Succeeded and Failed rely on that sign.
constexpr HRESULT MakeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
// The test is on the sign, not on zero, so S_FALSE (1) counts as success too.
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// HRESULT_FROM_WIN32: 0 stays S_OK; other codes go into the FACILITY_WIN32 range.
constexpr HRESULT HResultFromWin32(std::uint32_t code) {
  // Takes a plain Win32 number, not an HRESULT: E_FAIL passed in here would come out as
  // 0x80074005. Only the low 16 bits survive the mask; 12002 (0x2EE2) gives 0x80072EE2.
  return code == 0 ? 0 : MakeHResult((code & 0xFFFFu) | 0x80070000u);
}

namespace win32 {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kTooManyOpenFiles = 4;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kOutOfMemory = 14;
constexpr std::uint32_t kNotSameDevice = 17;
constexpr std::uint32_t kWriteProtect = 19;
constexpr std::uint32_t kWriteFault = 29;
constexpr std::uint32_t kReadFault = 30;
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kHandleEof = 38;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kFileExists = 80;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kBrokenPipe = 109;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kInvalidTargetHandle = 114;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kInvalidName = 123;
constexpr std::uint32_t kModNotFound = 126;
constexpr std::uint32_t kDirNotEmpty = 145;
constexpr std::uint32_t kAlreadyExists = 183;
constexpr std::uint32_t kFilenameExcedRange = 206;
constexpr std::uint32_t kNoData = 232;
constexpr std::uint32_t kDirectory = 267;
constexpr std::uint32_t kIoDevice = 1117;
constexpr std::uint32_t kCancelled = 1223;
constexpr std::uint32_t kTimeout = 1460;
constexpr std::uint32_t kDiskQuotaExceeded = 1295;
// WinHTTP error numbers the host interprets (12xxx).
constexpr std::uint32_t kHttpTimeout = 12002;
// HttpErrorFromCurl falls back to this for each libcurl result it has no case for.
constexpr std::uint32_t kHttpInternalError = 12004;
constexpr std::uint32_t kHttpInvalidUrl = 12005;
// A 3xx response that libcurl drops for its target's scheme does not end up here: HttpClient hands
// it to the caller as the response.
constexpr std::uint32_t kHttpUnrecognizedScheme = 12006;
constexpr std::uint32_t kHttpNameNotResolved = 12007;
// Not a cancellation to IsCancellation, whose low 16 bits must be 1223; this code leaves 12017
// there.
constexpr std::uint32_t kHttpOperationCancelled = 12017;
constexpr std::uint32_t kHttpCannotConnect = 12029;
// Send and receive errors of libcurl both map here, so the direction that failed is lost.
constexpr std::uint32_t kHttpConnectionError = 12030;
constexpr std::uint32_t kHttpHeaderNotFound = 12150;
constexpr std::uint32_t kHttpInvalidServerResponse = 12152;
// Reported when the redirect limit is exceeded; a refused redirect makes Send return S_OK with its
// 3xx status.
constexpr std::uint32_t kHttpRedirectFailed = 12156;
constexpr std::uint32_t kHttpSecureFailure = 12175;
}  // namespace win32

constexpr HRESULT S_OK = 0;
// Positive, so comparing a result with S_OK instead of calling Succeeded would treat it as a
// failure.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
// Same value as HResultFromWin32(win32::kAccessDenied), so the two compare equal.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT DV_E_FORMATETC = MakeHResult(0x80040064u);
constexpr HRESULT DV_E_TYMED = MakeHResult(0x80040069u);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FDu);

constexpr HRESULT kHrCancelled = HResultFromWin32(win32::kCancelled);            // 0x800704C7
constexpr HRESULT kHrFileExists = HResultFromWin32(win32::kFileExists);          // 0x80070050
constexpr HRESULT kHrInvalidData = HResultFromWin32(win32::kInvalidData);        // 0x8007000D
constexpr HRESULT kHrWriteFault = HResultFromWin32(win32::kWriteFault);          // 0x8007001D
// Not equal to E_OUTOFMEMORY, so a check for memory exhaustion has to test both.
constexpr HRESULT kHrNotEnoughMemory = HResultFromWin32(win32::kNotEnoughMemory);  // 0x80070008
constexpr HRESULT kHrInvalidTargetHandle = HResultFromWin32(win32::kInvalidTargetHandle);  // 0x80070072

// Callers recognise cancellation by the low 16 bits alone.
constexpr bool IsCancellation(HRESULT hr) {
  // The cast to unsigned keeps the mask free of the sign. With the upper half ignored, a bare 1223
  // matches as well as 0x800704C7, but E_ABORT (low half 0x4004) does not.
  return (static_cast<std::uint32_t>(hr) & 0xFFFFu) == win32::kCancelled;
}

}  // namespace velmora
