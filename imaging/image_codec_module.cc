// The entry of the codec module: the table of image_codec.h's functions as
// image_codec_linux.cc defines them inside the module. Everything else in
// the module is hidden, so its own calls never bind to a program's symbols
// of the same names.
#include "imaging/image_codec_module.h"

namespace velmora::platform {
namespace {

const ImageCodecTable kTable = {
    kImageCodecTableVersion, sizeof(ImageCodecTable), &ProbeImageFile,      &ProbeImageMemory,
    &DecodeImageFile,        &DecodeImageMemory,      &ScaleBgraPixels,     &EncodePngFile,
    &EncodePngMemory,        &EncodeJpegFile,         &PrepareCodecThreads,
};

}  // namespace
}  // namespace velmora::platform

extern "C" __attribute__((visibility("default"))) const velmora::platform::ImageCodecTable*
VelmoraImageCodecTable() {
  return &velmora::platform::kTable;
}
