// The PNG files `velmora-host preview` writes for the answers it gets: the
// helper's premultiplied BGRA pixels as straight-alpha RGBA, encoded with
// zlib alone, so that a preview costs the host no picture library.
//
// Thread-safe; WritePngFile creates its file and never replaces one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace velmora::host {

// The PNG of `width` x `height` premultiplied BGRA pixels (rows of width * 4
// bytes, top row first).
std::vector<std::uint8_t> EncodePng(const std::uint8_t* bgra, std::uint32_t width,
                                    std::uint32_t height);

// Writes `png` as a new file at `path`; with `replace` an existing file of
// that name is replaced, else its existence is the failure. The failure's
// HRESULT otherwise (the folder refused it, the disk is full, ...).
HRESULT WritePngFile(const std::string& path, const std::vector<std::uint8_t>& png, bool replace);

}  // namespace velmora::host
