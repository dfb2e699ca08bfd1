// The platform image codec: reading headers, decoding, scaling, orienting and
// colour-converting pictures, and encoding previews as PNG or JPEG. It is the
// only code that talks to the system image library; everything above it sees
// plain sizes and 32-bit BGRA rows.
//
// Only the loaders for JPEG, PNG, WebP, GIF, TIFF and HEIF/AVIF are used;
// every other loader of the library (and with it every format that would
// reach a large, untrusted code base) is refused, whatever the file's name.
// Nothing is applied implicitly: orientation, profile conversion and the
// reduced-size decode happen only when the request asks for them.
//
// Decoding reads the pixels on the calling thread, so a decode runs at the
// priority of whoever asked for it.
//
// All functions are safe to call from several threads. The library is set up
// once per process, on first use; apart from that set-up nothing global is
// kept. Library errors are turned into a false result here and never escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::imaging {

// What a header read learns about the first frame, without decoding pixels.
struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // EXIF orientation 1..8; 1 when absent or outside that range.
  std::uint32_t orientation = 1;
  bool has_icc_profile = false;
  bool has_alpha = false;
  // The loader can decode directly at a reduced size (JPEG, WebP).
  bool can_shrink_on_load = false;
  // The library's loader name, such as "jpegload" or "pngload".
  std::string loader;
};

// How a decode turns the source into the output rows.
struct ImageDecodeRequest {
  // Output size, measured after the orientation is applied. Never larger
  // than the (oriented) source; the caller computes it.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // EXIF orientation to apply exactly (1..8; anything else means none).
  std::uint32_t orientation = 1;
  // Convert an embedded colour profile to sRGB. Without it the profile is
  // ignored and the numbers are taken as sRGB.
  bool convert_profile = false;
  // Let the loader decode at a reduced size when it can.
  bool shrink_on_load = false;
  // Take the colours alone and make every pixel opaque, for pictures whose
  // alpha channel carries nothing (all zero) while their colours do.
  bool ignore_alpha = false;
};

// Reads the header of the image file at `path` (bytes, as the file system
// spells it). False when the file cannot be read or no allowed loader
// recognises it. The file variants let the library read the file itself,
// which for some formats means a mapping of it: a file that another program
// shortens meanwhile would end the process. They are for files this process
// made; pictures from outside are read into memory first and go through the
// memory variants.
bool ProbeImageFile(const std::string& path, ImageHeader& header);
// The same for an image held in memory (an ICO's PNG entry, a dropped PNG).
bool ProbeImageMemory(std::span<const std::uint8_t> bytes, ImageHeader& header);

// Decodes the first frame into `bgra`: request.width x request.height pixels
// of 32-bit premultiplied BGRA, rows top-down, width * 4 bytes apart. The
// caller checks its limits against ProbeImageFile's header first. False, with
// `bgra` empty, on any failure, including a damaged or truncated file.
bool DecodeImageFile(const std::string& path, const ImageDecodeRequest& request,
                     std::vector<std::uint8_t>& bgra);
bool DecodeImageMemory(std::span<const std::uint8_t> bytes, const ImageDecodeRequest& request,
                       std::vector<std::uint8_t>& bgra);

// Scales premultiplied BGRA rows (width x height, width * 4 bytes apart) to
// out_width x out_height with the same filter the decoder uses. Used for
// pictures decoded by the project's own BMP/DIB/ICO decoder.
bool ScaleBgraPixels(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     std::uint32_t out_width, std::uint32_t out_height,
                     std::vector<std::uint8_t>& out);

// Encodes BGRA rows (width * 4 bytes apart) as PNG with straight alpha.
// `premultiplied` says what the rows hold; premultiplied rows are converted
// back to straight alpha. The file at `path` is created or overwritten, and
// true means it is complete and flushed to disk.
bool EncodePngFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                   std::uint32_t height, bool premultiplied);
// The same into memory (no file, nothing flushed).
bool EncodePngMemory(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     bool premultiplied, std::vector<std::uint8_t>& png);

// Encodes BGRA rows as a baseline JPEG of the given quality (1..100,
// clamped), alpha dropped. Created or overwritten, complete and flushed.
bool EncodeJpegFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                    std::uint32_t height, int quality);

// Encodes one tiny picture of each kind on the calling thread. Encoding is
// the one step that runs on the library's worker threads, which are made at
// first need, kept for the process's life, and take the scheduling class of
// the thread that made them. Called first from the service thread, so the
// idle-class cache-fill thread finds them made and never makes an idle one
// that interactive work would then wait on. False when the library is
// unusable.
bool PrepareCodecThreads();

}  // namespace velmora::imaging
