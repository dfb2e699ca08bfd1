/*
 * Turns premultiplied BGRA pixels into a PNG in memory, with zlib for packing and checksums, and
 * writes such bytes to a file. The two steps are separate, so the encoded bytes can be used
 * without a file. Encoding reports failure by an empty vector, which a caller must check before
 * writing, since WritePngFile would write an empty file and report success.
 */
#include "host/preview/png_file.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

void PutU32BigEndian(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<std::uint8_t>(v >> shift));
}

void AppendChunk(std::vector<std::uint8_t>* out, const char type[4],
                 const std::vector<std::uint8_t>& data) {
  PutU32BigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  // The checksum covers the type and the data but not the length before them, hence the start at
  // type_at and the 4 extra bytes.
  const uLong crc = crc32(0L, out->data() + type_at, static_cast<uInt>(data.size() + 4));
  PutU32BigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const std::uint8_t* bgra, std::uint32_t width,
                                    std::uint32_t height) {
  // Each row: filter type 1 (Sub), then RGBA differences to the pixel on
  // the left, which deflate takes far better than raw photo pixels.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  // One byte more per row, for the filter type.
  std::vector<std::uint8_t> raw((row_bytes + 1) * height);
  std::uint8_t* dst = raw.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    *dst++ = 1;
    // Starts at zero in every row, so the first pixel is stored as it is.
    std::array<std::uint8_t, 4> left{};
    const std::uint8_t* src = bgra + y * row_bytes;
    for (std::uint32_t x = 0; x < width; ++x, src += 4) {
      const unsigned alpha = src[3];
      std::array<std::uint8_t, 4> rgba;
      for (int c = 0; c < 3; ++c) {
        // Reads B, G, R backwards and undoes the premultiplying, as PNG stores straight alpha: 100
        // at alpha 128 becomes (100 * 255 + 64) / 128 = 199.
        const unsigned v = src[2 - c];
        rgba[c] = static_cast<std::uint8_t>(
            alpha == 0 ? 0 : std::min(255u, (v * 255 + alpha / 2) / alpha));
      }
      rgba[3] = static_cast<std::uint8_t>(alpha);
      // The difference wraps at 256, which the filter expects: 10 after 250 is stored as 16.
      for (int c = 0; c < 4; ++c) *dst++ = static_cast<std::uint8_t>(rgba[c] - left[c]);
      left = rgba;
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  // The fastest level: the file is a preview to look at, not to keep.
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  // compress2 has replaced the upper bound in packed_size with the real length.
  packed.resize(packed_size);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutU32BigEndian(&header, width);
  PutU32BigEndian(&header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  AppendChunk(&png, "IHDR", header);
  AppendChunk(&png, "IDAT", packed);
  AppendChunk(&png, "IEND", {});
  return png;
}

HRESULT WritePngFile(const std::string& path, const std::vector<std::uint8_t>& png, bool replace) {
  platform::File file;
  const std::u16string name = platform::FromUtf8(path);
  HRESULT hr =
      replace ? platform::CreateOrTruncateFile(name, &file) : platform::CreateNewFile(name, &file);
  if (Failed(hr)) return hr;
  std::size_t at = 0;
  while (at < png.size()) {
    std::size_t written = 0;
    hr = file.Write(png.data() + at, png.size() - at, &written);
    if (Failed(hr)) break;
    // A write that succeeds without taking a byte would otherwise repeat forever.
    if (written == 0) {
      hr = E_FAIL;
      break;
    }
    at += written;
  }
  file.Close();
  // No half-written file stays behind. With replace, the earlier content is already gone by then.
  if (Failed(hr)) platform::RemoveFile(name);
  return hr;
}

}  // namespace velmora::host
