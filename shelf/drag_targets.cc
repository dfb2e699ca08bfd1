/*
 * Decides which of a drag's offered targets can be taken, and in what order. The table is both the
 * list of accepted targets and their ranking: RankOffer walks it from the top and pairs each match
 * with its way of landing. When nothing matches, NothingToLandLine words the refusal, using the
 * ignored list only to explain names the user's source offered. All matching goes through
 * SameTarget, so letter case never decides.
 */
#include "shelf/drag_targets.h"

#include <algorithm>

namespace velmora::shelf {
namespace {

// The size test must come first, since std::equal reads as many characters from `b` as `a` has.
// Only ASCII letters are folded, so the locale has no influence.
bool SameTarget(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Row order is preference, so moving a row changes what a drag lands as. "text/uri-list" has two
// rows on purpose of ranking: files come near the top, while the same target read as a link comes
// after the direct save, original bytes and pictures.
const DragTargetRow kDragTargetTable[] = {
    // Files the source has on disk: nothing is copied twice or re-encoded.
    {"text/uri-list", Landing::kFileList,
     "file:// URIs: the files (HDrop), copied through part files"},
    // Archive managers and browsers: the source writes the original file into
    // a private staging folder; what it writes there lands as a file list.
    {"XdndDirectSave0", Landing::kDirectSave,
     "X Direct Save into a private staging folder, landed as a file list (HDrop) of "
     "what the source writes there, waited for while it still writes"},
    // After a direct save answered "F", a browser still has the original bytes.
    {"application/octet-stream", Landing::kOriginalBytes,
     "the original bytes as a virtual file named by the direct-save name or the link "
     "(VirtualFiles)"},
    {"image/png", Landing::kPng, "PNG data, saved unchanged (Png)"},
    {"image/bmp", Landing::kDib, "a BMP picture as a packed DIB, saved as PNG (Dib)"},
    {"image/x-bmp", Landing::kDib, "a BMP picture as a packed DIB, saved as PNG (Dib)"},
    // A link is downloaded only when nothing local stands for it.
    {"text/uri-list", Landing::kLink, "an http(s) URI: downloaded (Url)"},
    {"text/x-moz-url", Landing::kLink, "UTF-16 \"url\\ntitle\": the url downloaded (Url)"},
    {"_NETSCAPE_URL", Landing::kLink, "\"url\\ntitle\": the url downloaded (Url)"},
    // Anything else worth keeping, as a file named from its type.
    {"image/jpeg", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/gif", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/webp", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/tiff", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/avif", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/heif", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"image/svg+xml", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"application/pdf", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"text/html", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"text/plain;charset=utf-8", Landing::kData,
     "a virtual file named from the type (VirtualFiles)"},
    {"UTF8_STRING", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
    {"text/plain", Landing::kData, "a virtual file named from the type (VirtualFiles)"},
};
// Taken from the array itself, so an added row is counted without a second edit.
const std::size_t kDragTargetRows = std::size(kDragTargetTable);

// Being listed here does not block a target; these are passed over because they have no row in
// kDragTargetTable. Giving "DELETE" a row there would make it eligible despite this entry.
const IgnoredTarget kIgnoredTargets[] = {
    {"DELETE", "asking for it makes the source delete its original"},
    {"application/x-fmlist-ptr", "a pointer inside the file manager, useless outside it"},
    {"application/x-moz-nativeimage", "a pointer inside the browser, useless outside it"},
    {"XdndEngrampa0", "private to the archive manager"},
    {"x-special/gnome-icon-list", "icon positions of a file manager"},
};
const std::size_t kIgnoredTargetCount = std::size(kIgnoredTargets);

bool IsTableTarget(std::string_view target) {
  return std::any_of(std::begin(kDragTargetTable), std::end(kDragTargetTable),
                     [&](const DragTargetRow& row) { return SameTarget(row.target, target); });
}

// The table is the outer loop, so the source's own order has no effect. An offer of "text/plain",
// "image/png" and "text/uri-list" gives four choices: the URI list as files, the PNG, the URI list
// as a link, then the plain text. An offer without a match gives an empty vector.
std::vector<TargetChoice> RankOffer(const std::vector<std::string>& offered) {
  std::vector<TargetChoice> choices;
  for (const DragTargetRow& row : kDragTargetTable) {
    for (const std::string& target : offered) {
      if (SameTarget(row.target, target)) {
        // The choice is built from the source's spelling, not the table's, as the two may differ
        // in case. Stopping at the first match keeps a target offered twice from being listed
        // twice for one row.
        choices.push_back({target, row.landing});
        break;
      }
    }
  }
  return choices;
}

std::string NothingToLandLine(const std::vector<std::string>& offered) {
  if (offered.empty()) return "the drag offers no data at all";
  std::string line = "nothing in this drag can land: it offers ";
  // The message stays short however many targets are offered: with 8, six are named and " and 2
  // more" follows.
  const std::size_t shown = std::min<std::size_t>(offered.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += ", ";
    line += offered[i];
    for (const IgnoredTarget& ignored : kIgnoredTargets) {
      if (SameTarget(ignored.target, offered[i])) {
        line += " (" + std::string(ignored.why) + ")";
      }
    }
  }
  if (shown < offered.size()) line += " and " + std::to_string(offered.size() - shown) + " more";
  return line + "; drag files, a picture or a link instead";
}

const char* LandingName(Landing landing) {
  // There is no default case, so compilers that check enum switches can point out a new Landing
  // without a name; the "?" below covers values outside the enumerators.
  switch (landing) {
    case Landing::kFileList:
      return "file list";
    case Landing::kDirectSave:
      return "direct save";
    case Landing::kOriginalBytes:
      return "original bytes";
    case Landing::kPng:
      return "PNG data";
    case Landing::kDib:
      return "bitmap";
    case Landing::kLink:
      return "link";
    case Landing::kData:
      return "data";
  }
  return "?";
}

}  // namespace velmora::shelf
