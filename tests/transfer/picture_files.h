// Pictures of a chosen pixel size for the file-list and reconciliation
// tests, encoded by the platform's own PNG encoder, a CF_HDROP block
// listing paths, and pictures landed as a concurrent batch lands them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/batch_mark.h"
#include "platform/text.h"

namespace velmora::transfer::testing {

// A PNG of width x height; `shade` varies the bytes between pictures of
// one size.
inline std::string PngOfSize(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 0) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) {
    bgra[i] = static_cast<std::uint8_t>((i % 4 == 3) ? 255 : (i * 7 + shade) & 0xFF);
  }
  std::vector<std::uint8_t> png;
  imaging::EncodePngMemory(bgra.data(), width, height, false, png);
  return std::string(png.begin(), png.end());
}

// A DROPFILES block: `wide` UTF-16LE paths, else bytes; each ended by NUL,
// the list by another.
inline std::string DropFilesBlock(const std::vector<std::string>& paths, bool wide = true) {
  std::string block(20, '\0');
  block[0] = 20;
  block[16] = wide ? 1 : 0;
  for (const std::string& path : paths) {
    if (wide) {
      block += platform::ToUtf16LeBytes(platform::FromUtf8(path));
      block.append(2, '\0');
    } else {
      block += path;
      block.push_back('\0');
    }
  }
  block.append(wide ? 2 : 1, '\0');
  return block;
}

// Lands `bytes` as `folder`/`name` the way the helper of batch `batch_id`
// does: written under a hidden name, marked, then renamed, so it never shows
// unmarked. False when the folder has no user extended attributes.
inline bool LandAsBatch(const std::string& folder, const std::string& name,
                        const std::string& bytes, std::u16string_view batch_id) {
  const std::string hidden = folder + "/." + name + ".landing";
  std::ofstream(hidden, std::ios::binary) << bytes;
  if (Failed(platform::RecordLandingBatchAt(platform::FromUtf8(hidden), batch_id))) {
    std::remove(hidden.c_str());
    return false;
  }
  return std::rename(hidden.c_str(), (folder + "/" + name).c_str()) == 0;
}

}  // namespace velmora::transfer::testing
