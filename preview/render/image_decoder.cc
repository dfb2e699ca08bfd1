#include "preview/render/image_decoder.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "imaging/dib_codec.h"
#include "imaging/image_codec.h"
#include "platform/files.h"
#include "platform/text.h"
#include "preview/job/file_identity.h"
#include "preview/render/picture_signature.h"

namespace velmora::preview {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kMegapixel = 1'000'000;
// A file header, the largest bitmap header and its colour masks.
constexpr std::uint64_t kDibHeaderBytes = 14 + 124 + 16;

// The limits that apply to any source, before anything is decoded.
bool WithinSourceLimits(std::uint64_t width, std::uint64_t height, const PreviewJob& job) {
  return width > 0 && height > 0 && width <= job.MaxImageSide && height <= job.MaxImageSide &&
         width * height <= job.MaxImageMegapixels * kMegapixel;
}

// The limit of a decode that holds the whole source at full size.
bool WithinDecodeLimit(std::uint64_t width, std::uint64_t height, const PreviewJob& job) {
  return width * height * 4 <= job.MaxDecodeMiB * kMiB;
}

imaging::DibLimits DibLimitsOf(const PreviewJob& job) {
  imaging::DibLimits limits;
  limits.max_side = job.MaxImageSide;
  limits.max_pixels = job.MaxImageMegapixels * kMegapixel;
  limits.max_bytes = job.MaxDecodeMiB * kMiB;
  return limits;
}

bool SwapsSides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// Straight BGRA from the DIB decoder to premultiplied, scaled into the box.
bool FinishDib(imaging::DibImage& image, std::uint32_t box_width, std::uint32_t box_height,
               PreviewBitmap& bitmap) {
  if (image.has_alpha) {
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      unsigned alpha = image.pixels[i + 3];
      for (int c = 0; c < 3; ++c) {
        image.pixels[i + c] = static_cast<std::uint8_t>((image.pixels[i + c] * alpha + 127) / 255);
      }
    }
  }
  auto [width, height] = FitSize(image.width, image.height, box_width, box_height);
  if (width == image.width && height == image.height) {
    return CopyConvertedPixels(image.pixels.data(), width, height, bitmap);
  }
  std::vector<std::uint8_t> scaled;
  if (!imaging::ScaleBgraPixels(image.pixels.data(), image.width, image.height, width, height,
                                scaled)) {
    return false;
  }
  return CopyConvertedPixels(scaled.data(), width, height, bitmap);
}

// CopyConvertedPixels without the copy: the decoder's rows become the
// bitmap's, under the same limits.
bool AdoptConvertedPixels(std::vector<std::uint8_t>&& pixels, std::uint32_t width,
                          std::uint32_t height, PreviewBitmap& bitmap) {
  bitmap.Clear();
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * 4 * height;
  if (width == 0 || height == 0 || width > kMaxPreviewWidth || bytes > kMaxPreviewPixelBytes ||
      pixels.size() != bytes) {
    return false;
  }
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Stride = width * 4;
  bitmap.Pixels = std::move(pixels);
  bitmap.HasAlpha = false;
  for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) {
    if (bitmap.Pixels[i] != 255) {
      bitmap.HasAlpha = true;
      break;
    }
  }
  return true;
}

// Everything the library decodes; the full-size path is taken when a colour
// profile has to be converted or the loader cannot decode at reduced size.
bool DecodeWithCodec(const imaging::ImageHeader& header, std::uint32_t box_width,
                     std::uint32_t box_height, const PreviewJob& job,
                     std::span<const std::uint8_t> memory, PreviewBitmap& bitmap) {
  if (!WithinSourceLimits(header.width, header.height, job)) return false;
  bool sideways = SwapsSides(header.orientation);
  std::uint32_t oriented_width = sideways ? header.height : header.width;
  std::uint32_t oriented_height = sideways ? header.width : header.height;
  auto [width, height] = FitSize(oriented_width, oriented_height, box_width, box_height);
  if (width > kMaxPreviewWidth ||
      static_cast<std::uint64_t>(width) * 4 * height > kMaxPreviewPixelBytes) {
    return false;
  }

  imaging::ImageDecodeRequest request;
  request.width = width;
  request.height = height;
  request.orientation = header.orientation;
  std::vector<std::uint8_t> pixels;
  if (!header.has_icc_profile && header.can_shrink_on_load) {
    request.shrink_on_load = true;
    if (imaging::DecodeImageMemory(memory, request, pixels)) {
      return AdoptConvertedPixels(std::move(pixels), width, height, bitmap);
    }
    request.shrink_on_load = false;
  }
  if (!WithinDecodeLimit(header.width, header.height, job)) return false;
  request.convert_profile = header.has_icc_profile;
  if (!imaging::DecodeImageMemory(memory, request, pixels)) return false;
  return AdoptConvertedPixels(std::move(pixels), width, height, bitmap);
}

// The whole file in memory, at most the job's file-size limit, read with
// plain reads. The libraries only ever see this copy: a mapping of the file
// would fault (and end the process) when another program shortened the file
// during the decode, and a copy cannot change under a loader that reads it
// twice. A file that shrinks meanwhile is simply a truncated picture.
bool ReadPictureFile(std::u16string_view path, const PreviewJob& job,
                     std::vector<std::uint8_t>& bytes) {
  const std::uint64_t limit = static_cast<std::uint64_t>(job.MaxImageFileMiB) * kMiB;
  platform::FileAttributes found;
  if (Failed(platform::ReadAttributes(std::u16string(path), &found, platform::Links::kFollow)) ||
      !found.is_regular || found.size > limit) {
    return false;
  }
  std::uint32_t error = 0;
  // One byte over the limit tells a file that grew past it since the status.
  return ReadFilePrefix(path, limit + 1, &bytes, &error) && !bytes.empty() && bytes.size() <= limit;
}

bool DecodeIco(std::span<const std::uint8_t> bytes, std::uint32_t box_width,
               std::uint32_t box_height, const PreviewJob& job, PreviewBitmap& bitmap) {
  imaging::IcoEntry entry;
  if (imaging::SelectIcoEntry(bytes, entry) != imaging::DibError::None) return false;
  std::span<const std::uint8_t> data = bytes.subspan(entry.offset, entry.size);
  if (entry.png) {
    imaging::ImageHeader header;
    if (!imaging::ProbeImageMemory(data, header) || header.loader != "pngload") return false;
    return DecodeWithCodec(header, box_width, box_height, job, data, bitmap);
  }
  imaging::DibImage image;
  if (imaging::DecodeIcoBitmap(data, DibLimitsOf(job), image) != imaging::DibError::None) {
    return false;
  }
  return FinishDib(image, box_width, box_height, bitmap);
}

// BMP files, ICO/CUR files and raw DIB blocks saved as files: read whole,
// within what the decode limit could ever need.
bool DecodeWithDibCodec(std::u16string_view path, std::span<const std::uint8_t> head,
                        std::uint32_t box_width, std::uint32_t box_height, const PreviewJob& job,
                        PreviewBitmap& bitmap) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t error = 0;
  // Pixel data never needs more than 4 bytes a pixel; headers, tables and
  // an icon's other entries fit in the extra MiB.
  std::uint64_t budget = job.MaxDecodeMiB * kMiB + kMiB;
  if (imaging::LooksLikeIco(head)) {
    if (!ReadFilePrefix(path, budget, &bytes, &error)) return false;
    return DecodeIco(bytes, box_width, box_height, job, bitmap);
  }

  // The headers first: a picture over the limits is refused before the
  // rest of the file is even read.
  if (!ReadFilePrefix(path, kDibHeaderBytes, &bytes, &error)) return false;
  imaging::DibInfo info;
  bool file = imaging::LooksLikeBmp(head);
  imaging::DibError probed =
      file ? imaging::ProbeBmp(bytes, info) : imaging::ProbePackedDib(bytes, info);
  if (probed != imaging::DibError::None) return false;
  if (!WithinSourceLimits(info.width, info.height, job) ||
      !WithinDecodeLimit(info.width, info.height, job)) {
    return false;
  }
  if (!ReadFilePrefix(path, budget, &bytes, &error)) return false;
  imaging::DibImage image;
  imaging::DibError decoded = file ? imaging::DecodeBmp(bytes, DibLimitsOf(job), image)
                                   : imaging::DecodePackedDib(bytes, DibLimitsOf(job), image);
  if (decoded != imaging::DibError::None) return false;
  return FinishDib(image, box_width, box_height, bitmap);
}

}  // namespace

bool CopyConvertedPixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                         PreviewBitmap& bitmap) {
  bitmap.Clear();
  if (source == nullptr || width == 0 || height == 0 || width > kMaxPreviewWidth) return false;
  std::uint64_t bytes = static_cast<std::uint64_t>(width) * 4 * height;
  if (bytes > kMaxPreviewPixelBytes) return false;
  return AdoptConvertedPixels(std::vector<std::uint8_t>(source, source + bytes), width, height,
                              bitmap);
}

bool DecodeImage(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                 const PreviewJob& job, PreviewBitmap& bitmap) {
  bitmap.Clear();
  std::vector<std::uint8_t> head;
  std::uint32_t error = 0;
  if (!ReadFilePrefix(path, kSignatureBytes, &head, &error) || head.empty()) return false;

  bool ok = false;
  switch (SignatureOf(head)) {
    case PictureSignature::Codec: {
      std::vector<std::uint8_t> bytes;
      imaging::ImageHeader header;
      ok = ReadPictureFile(path, job, bytes) && imaging::ProbeImageMemory(bytes, header) &&
           DecodeWithCodec(header, box_width, box_height, job, bytes, bitmap);
      break;
    }
    case PictureSignature::Dib:
      ok = DecodeWithDibCodec(path, head, box_width, box_height, job, bitmap);
      break;
    case PictureSignature::None:
      // Perhaps a clipboard DIB block saved as it was; its header is checked
      // before the rest is read.
      ok = imaging::LooksLikePackedDib(head) &&
           DecodeWithDibCodec(path, head, box_width, box_height, job, bitmap);
      break;
  }
  if (!ok) bitmap.Clear();
  return ok;
}

}  // namespace velmora::preview
