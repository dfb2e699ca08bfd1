// The one place where errno becomes a Win32 error number and an HRESULT, and
// where the system message text of an HRESULT is looked up. Everything in
// platform/ that fails on a system call reports through these, so that the
// helpers see the codes a Windows build would see and the host can show one
// text for each. Pure functions of their arguments (and of the locale for
// the C library's texts); thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hresult.h"

namespace velmora::platform {

// errno to the Win32 error number a Windows build would have seen. ENOENT is
// ERROR_FILE_NOT_FOUND unless `folder_missing` says a folder of the path is
// absent, then ERROR_PATH_NOT_FOUND. Unknown values map to ERROR_GEN_FAILURE (31).
std::uint32_t Win32FromErrno(int error, bool folder_missing = false);

// HRESULT_FROM_WIN32(Win32FromErrno(error)).
HRESULT HResultFromErrno(int error, bool folder_missing = false);

// HResultFromErrno for a failed call on `path`: an ENOENT whose parent folder
// does not exist becomes ERROR_PATH_NOT_FOUND, as on Windows. For the
// _linux.cc sources, right after the failed system call: `path` is the very
// bytes the kernel was given, so that nothing (a conversion that allocates
// and may set errno) runs between the call and the read of errno.
HRESULT HResultFromErrnoForPath(int error, const std::string& path);

// The system's message for an HRESULT, without trailing line breaks, or empty
// when there is none. Codes that came from errno use the C library's text in
// the user's locale; the codes the project produces itself use its own table.
std::u16string SystemMessageText(HRESULT hr);

}  // namespace velmora::platform
