/*
 * Sorts paths into kinds from their text alone; no file is opened. The predicates compare the
 * result of ExtensionOf with lower-case literals, so root, directory, stream and letter-case
 * handling live in that one place. KindOf asks the predicates in a fixed order, and RendererId
 * maps the resulting kind to its id.
 */
#include "preview/job/file_kind.h"

#include <algorithm>
#include <array>

namespace velmora::preview {
namespace {

// Entries need the leading dot and lower case, since they are compared exactly with what
// ExtensionOf returns. Keep the count in step: a surplus entry does not compile, while a missing
// one leaves an empty view that would match files without an extension.
constexpr std::array<std::u16string_view, 61> kTextExtensions = {
    u".txt",    u".log",  u".ini",        u".cfg",    u".conf",  u".json",       u".jsonc",
    u".yaml",   u".yml",  u".xml",        u".ahk",    u".c",     u".cc",         u".cpp",
    u".cxx",    u".h",    u".hh",         u".hpp",    u".cs",    u".java",       u".kt",
    u".kts",    u".go",   u".rs",         u".swift",  u".py",    u".pyw",        u".js",
    u".jsx",    u".ts",   u".tsx",        u".html",   u".htm",   u".css",        u".scss",
    u".less",   u".sql",  u".ps1",        u".psm1",   u".bat",   u".cmd",        u".sh",
    u".zsh",    u".toml", u".properties", u".gradle", u".cmake", u".dockerfile", u".vue",
    u".svelte", u".rb",   u".php",        u".lua",    u".r",     u".dart",       u".ex",
    u".exs",    u".md",   u".markdown",   u".csv",    u".tsv",
};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Length of a "C:" drive or a "\\server\share" root at the start of the path.
std::size_t RootNameLength(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    return 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // Each pass skips separators and then one name, so "\\srv\share\a.txt" gives 11, the index of
    // the separator after "share".
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && IsSeparator(path[i])) ++i;
      while (i < path.size() && !IsSeparator(path[i])) ++i;
    }
    return i;
  }
  return 0;
}

}  // namespace

std::u16string ToLowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::u16string ExtensionOf(std::u16string_view path) {
  // Without this skip, the colon cut below would reduce "C:a.txt" to "C" and lose its extension.
  std::u16string_view rest = path.substr(RootNameLength(path));
  const std::size_t last = rest.find_last_of(u"\\/");
  std::u16string_view name = last == std::u16string_view::npos ? rest : rest.substr(last + 1);
  const std::size_t colon = name.find(u':');
  if (colon != std::u16string_view::npos) name = name.substr(0, colon);
  // ".." needs its own test: its last dot is at index 1, so it would otherwise yield the extension
  // ".".
  if (name.size() <= 1 || name == u"..") return {};
  const std::size_t dot = name.rfind(u'.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives none, while "a.tar.gz"
  // gives ".gz".
  if (dot == std::u16string_view::npos || dot == 0) return {};
  return ToLowerAscii(name.substr(dot));
}

// Also true for Markdown and delimited files, whose extensions are in the table too.
bool IsTextLike(std::u16string_view path) {
  const std::u16string ext = ExtensionOf(path);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

bool IsMarkdown(std::u16string_view path) {
  const std::u16string ext = ExtensionOf(path);
  return ext == u".md" || ext == u".markdown";
}

bool IsDelimited(std::u16string_view path) {
  const std::u16string ext = ExtensionOf(path);
  return ext == u".csv" || ext == u".tsv";
}

bool IsPdf(std::u16string_view path) { return ExtensionOf(path) == u".pdf"; }
bool IsDocx(std::u16string_view path) { return ExtensionOf(path) == u".docx"; }

FileKind KindOf(std::u16string_view path) {
  // The two narrower tests must come before IsTextLike, which would otherwise claim ".md" and
  // ".csv" as TextCode.
  if (IsMarkdown(path)) return FileKind::Markdown;
  if (IsDelimited(path)) return FileKind::DelimitedTable;
  if (IsTextLike(path)) return FileKind::TextCode;
  if (IsPdf(path)) return FileKind::Pdf;
  if (IsDocx(path)) return FileKind::Docx;
  return FileKind::Image;
}

std::u16string_view RendererId(FileKind kind) {
  switch (kind) {
    case FileKind::Markdown:
      return u"markdown-semantic";
    case FileKind::DelimitedTable:
      return u"delimited-table";
    case FileKind::TextCode:
      return u"text-code";
    case FileKind::Pdf:
      return u"pdf-pdfium-or-winrt-or-shell-first-page";
    case FileKind::Docx:
      return u"docx-semantic-or-shell";
    case FileKind::Image:
      break;
  }
  return u"image-wic-shell";
}

}  // namespace velmora::preview
