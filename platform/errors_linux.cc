/*
 * Turns errno values into Win32 numbers and HRESULTs, and turns HRESULTs back into display text.
 * On the way in, a path call may first stat the parent folder, then one table gives the number
 * that is wrapped as an HRESULT. On the way out, the fixed messages are searched first, and a
 * Win32-type code without one is traced back through the same errno table to the C library's text.
 * The tables are constant and the locale object is local to each look-up, so calls share no
 * mutable state.
 */
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/charset.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

// Read in both directions, so row order matters where several errno values share a number: the
// first row supplies the text. ERROR_ACCESS_DENIED leads back to EACCES, not to EPERM or EISDIR.
struct ErrnoMapping {
  int error;
  std::uint32_t win32;
};

// The whole table lives here so that a later Win32 backend has nothing to mirror.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, win32::kFileNotFound},      {ENOTDIR, win32::kPathNotFound},
    {EACCES, win32::kAccessDenied},      {EPERM, win32::kAccessDenied},
    {EMFILE, win32::kTooManyOpenFiles},  {ENFILE, win32::kTooManyOpenFiles},
    {ENOMEM, win32::kNotEnoughMemory},   {EROFS, win32::kWriteProtect},
    {EXDEV, win32::kNotSameDevice},      {EBUSY, win32::kSharingViolation},
    {ETXTBSY, win32::kSharingViolation}, {EEXIST, win32::kFileExists},
    {EINVAL, win32::kInvalidParameter},  {ENOSPC, win32::kDiskFull},
    {EDQUOT, win32::kDiskQuotaExceeded}, {ENAMETOOLONG, win32::kFilenameExcedRange},
    {EIO, win32::kIoDevice},             {ENOTSUP, win32::kNotSupported},
    {EBADF, win32::kInvalidHandle},      {EPIPE, win32::kBrokenPipe},
    {EISDIR, win32::kAccessDenied},      {ENOTEMPTY, win32::kDirNotEmpty},
    {ELOOP, win32::kInvalidName},        {ETIMEDOUT, win32::kTimeout},
    {ECANCELED, win32::kCancelled},      {EFBIG, win32::kDiskFull},
    {ECONNRESET, win32::kBrokenPipe},    {ENODATA, win32::kNoData},
};

// An errno without a row becomes 0x8007001F, which has no message either, so its text is empty.
constexpr std::uint32_t kGenFailure = 31;

// Messages for the codes the project produces without an errno behind them.
struct MessageEntry {
  // The full HRESULT, not the bare Win32 number: 0x80070057 rather than 0x57.
  std::uint32_t code;
  std::u16string_view text;
};

constexpr MessageEntry kMessageTable[] = {
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x8000FFFFu, u"Catastrophic failure"},
    {0x80040064u, u"Invalid FORMATETC structure"},
    {0x80040069u, u"Invalid tymed"},
    {0x80030001u, u"Unable to perform requested operation."},
    {0x80010108u, u"The object invoked has disconnected from its clients."},
    {0x800401FDu, u"Object is not connected to server"},
    // ERROR_PATH_NOT_FOUND comes from ENOENT with a folder of the path
    // missing as well as from ENOTDIR, so ENOTDIR's text would mislead.
    {0x80070003u, u"The system cannot find the path specified."},
    {0x80070006u, u"The handle is invalid."},
    {0x8007000Du, u"The data is invalid."},
    {0x8007000Eu, u"Not enough memory resources are available to complete this operation."},
    {0x80070008u, u"Not enough memory resources are available to process this command."},
    {0x8007001Du, u"The system cannot write to the specified device."},
    {0x8007001Eu, u"The system cannot read from the specified device."},
    {0x80070026u, u"Reached the end of the file."},
    {0x80070050u, u"The file exists."},
    {0x80070057u, u"The parameter is incorrect."},
    {0x80070072u, u"The target internal file identifier is incorrect."},
    {0x8007007Au, u"The data area passed to a system call is too small."},
    {0x8007007Eu, u"The specified module could not be found."},
    {0x800700B7u, u"Cannot create a file when that file already exists."},
    {0x800704C7u, u"The operation was canceled by the user."},
    {0x800705B4u, u"This operation returned because the timeout period expired."},
    {0x80072EE2u, u"The operation timed out"},
    {0x80072EE4u, u"An internal error occurred in the Microsoft Windows HTTP Services"},
    {0x80072EE5u, u"The URL is invalid"},
    {0x80072EE6u, u"The URL does not use a recognized protocol"},
    {0x80072EE7u, u"The server name or address could not be resolved"},
    {0x80072EF1u, u"The operation has been canceled"},
    {0x80072EFDu, u"A connection with the server could not be established"},
    {0x80072EFEu, u"The connection with the server was terminated abnormally"},
    {0x80072F76u, u"The requested header could not be located"},
    {0x80072F78u, u"The server returned an invalid or unrecognized response"},
    {0x80072F7Cu, u"The HTTP redirect request failed"},
    {0x80072F8Fu, u"A security error occurred"},
};

// The errno a Win32 code came from, for the C library's text; 0 when none.
int ErrnoForWin32(std::uint32_t code) {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.win32 == code) return m.error;
  }
  return 0;
}

// For "/a/b/c.txt" this checks "/a/b", for "/c.txt" the root. A bare name lies in the current
// folder, which is taken to exist.
bool ParentFolderMissing(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return false;
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  // Any stat failure counts as missing, a denied search included, and so does a parent that is not
  // a folder.
  return ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

// The C library's text for an errno value in the user's language. The
// process itself stays in the C locale (name rules depend on it), so the
// user's locale is taken up only for this one look-up.
std::u16string ErrnoText(int error) {
  // LC_MESSAGES picks the language and LC_CTYPE the encoding, which is asked for below to decode
  // the text.
  locale_t user = ::newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) {
    // newlocale fails when the chosen locale is not installed; the C locale's text is then better
    // than none.
    user = ::newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, "C", static_cast<locale_t>(0));
  }
  if (user == static_cast<locale_t>(0)) return {};
  // Both strings are copied before freelocale, since the returned pointers need not outlive the
  // locale.
  const std::string text = ::strerror_l(error, user);
  const std::string codeset = ::nl_langinfo_l(CODESET, user);
  ::freelocale(user);
  // ANSI_X3.4-1968 is glibc's name for ASCII, a subset of UTF-8. Text that happens to be valid
  // UTF-8 under another codeset also skips the code page conversion.
  if (codeset == "UTF-8" || codeset == "ANSI_X3.4-1968" || IsValidUtf8(text)) {
    return FromUtf8(text);
  }
  return DecodeWithCodePage(text, codeset);
}

}  // namespace

std::uint32_t Win32FromErrno(int error, bool folder_missing) {
  if (error == 0) return win32::kSuccess;
  // Must come before the table, whose ENOENT row gives ERROR_FILE_NOT_FOUND. The flag changes no
  // other errno.
  if (error == ENOENT && folder_missing) return win32::kPathNotFound;
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.error == error) return m.win32;
  }
  return kGenFailure;
}

HRESULT HResultFromErrno(int error, bool folder_missing) {
  return HResultFromWin32(Win32FromErrno(error, folder_missing));
}

// The parent is looked at only for ENOENT. `error` is a copy, so a stat that sets errno cannot
// disturb the result.
HRESULT HResultFromErrnoForPath(int error, const std::string& path) {
  return HResultFromErrno(error, error == ENOENT && ParentFolderMissing(path));
}

std::u16string SystemMessageText(HRESULT hr) {
  const auto bits = static_cast<std::uint32_t>(hr);
  for (const MessageEntry& m : kMessageTable) {
    if (m.code == bits) return std::u16string(m.text);
  }
  // Only failure codes of the Win32 facility carry a Win32 number in their low 16 bits. 0x80070020
  // gives 0x20, whose first row is EBUSY; S_OK fails the test and gets empty text.
  if ((bits & 0xFFFF0000u) == 0x80070000u) {
    const int error = ErrnoForWin32(bits & 0xFFFFu);
    if (error != 0) {
      return ErrnoText(error);
    }
  }
  return {};
}

}  // namespace velmora::platform
