// The picture codec (image_codec.h) as a plug-in module of the project's
// own, for a program that must start without the picture libraries: the
// transfer-helper lands files, links and virtual files far more often than
// pictures, and libvips brings about a hundred shared libraries (the
// picture, text-drawing and X stacks) whose loading would otherwise be most
// of its start.
//
// The module `velmora-imaging-codec.so` holds the libvips codec and exports
// one function, kImageCodecEntry, which returns the table below. A program
// linked with velmora_imaging_plugin gets every function of image_codec.h
// from it: the first call opens the module by its full path beside the
// program's executable and binds the table; every call after that goes
// straight through it. A module that is missing, fails to load or was built
// from another tree (its version or table size differs) leaves every
// function answering false, as an unusable library does.
//
// Module and program are built together from this tree with one compiler
// and standard library, so the table passes the codec's C++ types as they
// are; nothing in the module throws across it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imaging/image_codec.h"

namespace velmora::imaging {

inline constexpr char kImageCodecModule[] = "velmora-imaging-codec.so";
inline constexpr char kImageCodecEntry[] = "VelmoraImageCodecTable";
inline constexpr std::uint32_t kImageCodecTableVersion = 1;

struct ImageCodecTable {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(ImageCodecTable) where the module was built
  bool (*probe_file)(const std::string& path, ImageHeader& header);
  bool (*probe_memory)(std::span<const std::uint8_t> bytes, ImageHeader& header);
  bool (*decode_file)(const std::string& path, const ImageDecodeRequest& request,
                      std::vector<std::uint8_t>& bgra);
  bool (*decode_memory)(std::span<const std::uint8_t> bytes, const ImageDecodeRequest& request,
                        std::vector<std::uint8_t>& bgra);
  bool (*scale)(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                std::uint32_t out_width, std::uint32_t out_height, std::vector<std::uint8_t>& out);
  bool (*encode_png_file)(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                          std::uint32_t height, bool premultiplied);
  bool (*encode_png_memory)(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                            bool premultiplied, std::vector<std::uint8_t>& png);
  bool (*encode_jpeg_file)(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                           std::uint32_t height, int quality);
  bool (*prepare_threads)();
};

}  // namespace velmora::imaging
