/*
 * Blurs one band of noise, derives two more from it and saves the three as a colour JPEG, stopping
 * at the first failure.
 */
#include "bench/photo.h"

#include <vips/vips.h>

namespace velmora::bench {

bool MakePhoto(const std::string& path, int width, int height) {
  VipsImage *noise = nullptr, *blurred = nullptr, *second = nullptr, *third = nullptr,
            *joined = nullptr, *bytes = nullptr;
  // A pixel of 128 becomes 0.7 * 128 + 30 = 119.6 in the second band and 230 - 0.8 * 128 = 127.6
  // in the third.
  bool ok = vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 60.0, nullptr) == 0 &&
            vips_gaussblur(noise, &blurred, 1.2, nullptr) == 0 &&
            vips_linear1(blurred, &second, 0.7, 30.0, nullptr) == 0 &&
            vips_linear1(blurred, &third, -0.8, 230.0, nullptr) == 0;
  if (ok) {
    VipsImage* bands[3] = {blurred, second, third};
    ok = vips_bandjoin(bands, &joined, 3, nullptr) == 0 &&
         vips_cast(joined, &bytes, VIPS_FORMAT_UCHAR, nullptr) == 0;
  }
  if (ok) {
    bytes->Type = VIPS_INTERPRETATION_sRGB;
    ok = vips_jpegsave(bytes, path.c_str(), "Q", 90, nullptr) == 0;
  }
  // Images after a failed step are still null.
  for (VipsImage* image : {noise, blurred, second, third, joined, bytes}) {
    if (image != nullptr) g_object_unref(image);
  }
  return ok;
}

}  // namespace velmora::bench
