// File kinds of the preview-helper, decided from the extension alone, and the
// renderer id of each kind (which also keys the cache). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmora::preview {

enum class FileKind { Markdown, DelimitedTable, TextCode, Pdf, Docx, Image };

// The extension of the path's file-name part, lower-cased: ".txt", "." for a
// name ending in a dot, empty when there is none. A drive or server-and-share
// root is skipped, both "\" and "/" separate, and an alternate stream name
// after ":" is cut off, so "report.txt:meta" has ".txt".
std::u16string ExtensionOf(std::u16string_view path);

// The first matching kind: Markdown, table, other text or code, PDF, DOCX,
// and everything else (also no extension) is an image.
FileKind KindOf(std::u16string_view path);

bool IsTextLike(std::u16string_view path);  // the 61 text extensions
bool IsMarkdown(std::u16string_view path);
bool IsDelimited(std::u16string_view path);
bool IsPdf(std::u16string_view path);
bool IsDocx(std::u16string_view path);

// "markdown-semantic", "delimited-table", "text-code", ...
std::u16string_view RendererId(FileKind kind);

// ASCII letters only: the extensions compared are ASCII, and folding other
// letters would depend on a locale.
std::u16string ToLowerAscii(std::u16string_view text);

}  // namespace velmora::preview
