// The entry of the codec module: the table of image_codec.h's functions as
// image_codec_linux.cc defines them inside the module. Everything else in
// the module is hidden, so its own calls never bind to a program's symbols
// of the same names.
#include "imaging/image_codec_module.h"

namespace velmora::imaging {
namespace {

const ImageCodecTable kTable = {
    kImageCodecTableVersion, sizeof(ImageCodecTable), &ProbeImageFile,      &ProbeImageMemory,
    &DecodeImageFile,        &DecodeImageMemory,      &ScaleBgraPixels,     &EncodePngFile,
    &EncodePngMemory,        &EncodeJpegFile,         &PrepareCodecThreads,
};

}  // namespace
}  // namespace velmora::imaging

extern "C" __attribute__((visibility("default"))) const velmora::imaging::ImageCodecTable*
VelmoraImageCodecTable() {
  return &velmora::imaging::kTable;
}
