// The name a download is saved under: the one the server announces in
// Content-Disposition, else the last segment of the URL's path, else
// "下载文件". The routines here only pick the text; SanitizeFileName makes it
// safe afterwards (and none of them removes separators), so a hostile name
// can still never leave the target folder.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "transfer/messages.h"

namespace velmora::transfer {

// The file name a Content-Disposition value gives: the "filename*=" value
// (cut at its first ";", unquoted, a "utf-8''" prefix of any case removed,
// percent-decoded) when the text holds one anywhere, even when that comes
// out empty; else the "filename=" value (cut, unquoted, nothing decoded);
// else empty. Parameter names are found in any ASCII case.
std::u16string FileNameFromDisposition(std::u16string_view disposition);

// `text` with its percent escapes decoded as UTF-8; units of 0x80 and above
// are dropped first. The input unchanged when the bytes are not valid UTF-8
// or there are none.
std::u16string PercentDecodeUtf8(std::u16string_view text);

// The file-name part of a URL path as written (nothing decoded): the text
// after the last "/" or "\", empty when the path ends in one, and empty when
// it is only a network-style root ("//server").
std::u16string UrlPathFileName(std::u16string_view path);

// The name a download is saved under, already sanitised: from the
// disposition, else from the URL path, else "下载文件".
std::u16string ChooseDownloadName(std::u16string_view disposition, std::u16string_view url_path);

}  // namespace velmora::transfer
