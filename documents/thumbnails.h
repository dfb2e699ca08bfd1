// The desktop's thumbnails, after the freedesktop thumbnail standard: the
// per-user cache ($XDG_CACHE_HOME/thumbnails/<flavour>/<MD5 of the file
// URI>.png), whose entries count only while their Thumb::URI and
// Thumb::MTime still match the file, and the thumbnailers registered for
// MIME types (thumbnailers/*.thumbnailer under the XDG data folders).
//
// A thumbnailer is a program of someone else's, run on a file of someone
// else's. Its command line is built from the registered template without a
// shell (a file name only ever fills one argument), it runs with time and
// memory limits, and inside bubblewrap where that is installed: read-only
// system, no network, the input read-only under a fixed name, a private
// output folder. What it wrote is stored in the cache as desktops store it
// (0700 folders, a 0600 file written under a temporary name and renamed),
// so that the next cache-only request and the user's file manager find it.
// A failure is recorded the same way (fail/velmora/), and the thumbnailer
// is not run again on that file until it changes.
//
// Reentrant; nothing is kept between calls except the cache on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::documents {

// Wall-clock time and address space a thumbnailer may use.
constexpr std::chrono::milliseconds kThumbnailerTime{20'000};
constexpr std::uint64_t kThumbnailerMemoryBytes = 1ull << 30;
// Largest thumbnail file read back from a thumbnailer or the cache.
constexpr std::size_t kMaxThumbnailFileBytes = 16u << 20;

// The cache flavour serving a box whose longer side is `box_side`: normal
// (128), large (256), x-large (512) or xx-large (1024, also for bigger
// boxes).
struct ThumbnailFlavour {
  const char* folder;
  std::uint32_t size;
};
ThumbnailFlavour FlavourForBox(std::uint32_t box_side);

// The PNG of a valid cache entry for the file at `path` in the flavour of
// `box_side` or a larger one (never a smaller one, which would be drawn
// blurred). False when the cache has none, or only stale ones.
bool ReadCachedThumbnail(const std::u16string& path, std::uint32_t box_side,
                         std::vector<std::uint8_t>& png);

// Runs the thumbnailer registered for the file's MIME type at the
// flavour's size, stores its PNG in the cache and returns it. False when no
// thumbnailer is registered, it fails, exceeds its limits or writes no PNG
// (recorded, so that it is not retried before the file changes), or it
// failed on the file before.
// A thumbnailer still running at `time_limit` is killed with everything it
// started.
bool GenerateThumbnail(const std::u16string& path, std::uint32_t box_side,
                       std::vector<std::uint8_t>& png,
                       std::chrono::milliseconds time_limit = kThumbnailerTime);

// A thumbnail as a picture fitted into a box: 32-bit premultiplied BGRA,
// rows top-down, width * 4 bytes apart.
struct ThumbnailPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> bgra;
};

struct ThumbnailRequest {
  std::uint32_t box_width = 0;
  std::uint32_t box_height = 0;
  // Only what the cache holds for the file as it is now
  // (ReadCachedThumbnail); otherwise the thumbnailer runs
  // (GenerateThumbnail) within `time_limit`.
  bool cache_only = true;
  std::chrono::milliseconds time_limit = kThumbnailerTime;
  // The largest picture the caller takes; a thumbnail whose fit into the
  // box is larger is refused.
  std::uint64_t max_pixel_bytes = 0;
};

// The file's thumbnail, from the cache or its thumbnailer, decoded and
// fitted into the box (imaging/fit_size.h, never enlarged). Only a PNG of
// a thumbnail's plausible size is decoded at all. Alpha: a thumbnail
// without an alpha channel, or with every alpha byte zero, comes back
// opaque with has_alpha false (the picture such a thumbnail carries is in
// its colours alone); one with an alpha channel holding some non-zero
// alpha keeps its pixels and sets has_alpha, even when every pixel is
// opaque. False, with `picture` empty, when there is no thumbnail or it is
// not such a picture within the request's limits.
bool ThumbnailInBox(const std::u16string& path, const ThumbnailRequest& request,
                    ThumbnailPicture& picture);

// --- The pure parts, shared by the functions above and the tests. ---

// The tEXt chunks of a PNG, keyword to text; nullopt when `png` is not a
// well-formed PNG chunk sequence.
std::optional<std::map<std::string, std::string>> ReadPngText(std::span<const std::uint8_t> png);

// `png` with the given tEXt chunks added right after its header chunk;
// empty when `png` is not a PNG.
std::vector<std::uint8_t> AddPngText(std::span<const std::uint8_t> png,
                                     const std::map<std::string, std::string>& text);

// What the field codes of a thumbnailer's Exec line stand for.
struct ThumbnailerFields {
  std::string input_path;  // %i
  std::string input_uri;   // %u
  std::string output;      // %o
  std::uint32_t size = 0;  // %s
};

// Splits an Exec template into arguments (desktop-entry quoting, no shell)
// and fills the field codes in each argument; "%%" is a "%". Nullopt for a
// template that does not parse, is empty, names no output (%o) or uses an
// unknown field code.
std::optional<std::vector<std::string>> ExpandThumbnailerCommand(const std::string& exec,
                                                                 const ThumbnailerFields& fields);

}  // namespace velmora::documents
