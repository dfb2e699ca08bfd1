// The drag-target table of velmora-shelf: which of the targets a drag (or
// the clipboard) offers is taken, and how it lands. One table, best row
// first; docs/shelf-drag-targets.md explains it row by row against what real
// desktop programs offer.
//
// The order follows one rule: take what loses nothing. A file the source
// already has on disk beats a file it writes for us, which beats its bytes
// in memory, which beat re-encoded pixels, which beat a new download of the
// same thing; a link beats the page text around it. Targets that cannot
// land (in-process pointers, the DELETE target that makes a source delete its
// original) have no row and are never asked for.
//
// Pure data and functions: no display, no I/O. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::shelf {

// How a taken target lands.
enum class Landing {
  kFileList,       // text/uri-list of file:// URIs: the files themselves (HDrop)
  kDirectSave,     // X Direct Save: the source writes the file for us (HDrop)
  kOriginalBytes,  // the original file's bytes in memory (VirtualFiles)
  kPng,            // PNG data (Png)
  kDib,            // a BMP picture, offered to the helper as a packed DIB (Dib)
  kLink,           // an http(s) link to download (Url)
  kData,           // any other picture or text, as a file named from its type
};

struct DragTargetRow {
  std::string_view target;  // the X target / MIME type, compared ignoring ASCII case
  Landing landing;
  std::string_view lands_as;  // for the docs and for the shelf's --help
};

// The table, best first. A target may appear in several rows: text/uri-list
// lands as files when it names local files and as a link when it names a
// web address.
extern const DragTargetRow kDragTargetTable[];
extern const std::size_t kDragTargetRows;

// Offered targets that are never asked for, with why (for refusal lines).
struct IgnoredTarget {
  std::string_view target;
  std::string_view why;
};
extern const IgnoredTarget kIgnoredTargets[];
extern const std::size_t kIgnoredTargetCount;

// One row that an offer can use: the table row and the offered spelling.
struct TargetChoice {
  std::string target;  // as the source spelled it
  Landing landing;
};

// The rows of the table that `offered` can use, in table order.
std::vector<TargetChoice> RankOffer(const std::vector<std::string>& offered);

// Whether `target` is a row of the table (any landing).
bool IsTableTarget(std::string_view target);

// Why none of `offered` can land, in one line for the user.
std::string NothingToLandLine(const std::vector<std::string>& offered);

const char* LandingName(Landing landing);

}  // namespace velmora::shelf
