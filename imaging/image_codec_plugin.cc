// image_codec.h for programs that load the codec on first use: each function
// forwards to the table of the module beside the executable
// (image_codec_module.h).
#include "imaging/image_codec.h"
#include "imaging/image_codec_module.h"
#include "platform/shared_library.h"

namespace velmora::imaging {
namespace {

// Each forwarder below asks for the table again and tests it for null before using a member, so a
// codec that cannot be had reaches the caller as a plain false.
const ImageCodecTable* Codec() {
  return platform::KeptModuleTable<ImageCodecTable>(kImageCodecModule, kImageCodecEntry,
                                                    kImageCodecTableVersion);
}

}  // namespace

// False has two causes the caller cannot tell apart: there is no table, or the module's own probe
// said no. In the first case `header` keeps what the caller put in it.
bool ProbeImageFile(const std::string& path, ImageHeader& header) {
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->probe_file(path, header);
}

bool ProbeImageMemory(std::span<const std::uint8_t> bytes, ImageHeader& header) {
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->probe_memory(bytes, header);
}

bool DecodeImageFile(const std::string& path, const ImageDecodeRequest& request,
                     std::vector<std::uint8_t>& bgra) {
  // Cleared before the table is looked up, so a failure for want of the module leaves an empty
  // vector and not the pixels of an earlier decode.
  bgra.clear();
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->decode_file(path, request, bgra);
}

bool DecodeImageMemory(std::span<const std::uint8_t> bytes, const ImageDecodeRequest& request,
                       std::vector<std::uint8_t>& bgra) {
  bgra.clear();
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->decode_memory(bytes, request, bgra);
}

bool ScaleBgraPixels(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     std::uint32_t out_width, std::uint32_t out_height,
                     std::vector<std::uint8_t>& out) {
  // Unlike the decoders, nothing is cleared here: without a table `out` keeps its old contents, so
  // callers must go by the result.
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->scale(bgra, width, height, out_width, out_height, out);
}

bool EncodePngFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                   std::uint32_t height, bool premultiplied) {
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->encode_png_file(path, bgra, width, height, premultiplied);
}

bool EncodePngMemory(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     bool premultiplied, std::vector<std::uint8_t>& png) {
  const ImageCodecTable* codec = Codec();
  // Without a table `png` is left as it came in, as with ScaleBgraPixels.
  return codec != nullptr && codec->encode_png_memory(bgra, width, height, premultiplied, png);
}

bool EncodeJpegFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                    std::uint32_t height, int quality) {
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->encode_jpeg_file(path, bgra, width, height, quality);
}

// This counts as a use of the codec like the others, so a program that calls it first meets the
// loading of the module here.
bool PrepareCodecThreads() {
  const ImageCodecTable* codec = Codec();
  return codec != nullptr && codec->prepare_threads();
}

}  // namespace velmora::imaging
