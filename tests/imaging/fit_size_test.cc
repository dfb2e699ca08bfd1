// The fit of a picture into a box, which every preview picture is drawn at.
#include "imaging/fit_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velmora::imaging {
namespace {

struct FitCase {
  std::uint32_t width, height, box_width, box_height, fit_width, fit_height;
};

TEST(FitSize, FitsWithoutEnlarging) {
  const FitCase cases[] = {
      {3000, 4000, 1024, 1024, 768, 1024},  // portrait into a square box
      {4000, 3000, 1024, 1024, 1024, 768},
      {200, 100, 1024, 1024, 200, 100},  // never enlarged
      {1024, 1024, 1024, 1024, 1024, 1024},
      {10000, 1, 100, 100, 100, 1},  // a side that would round to 0 stays 1
      {1, 10000, 100, 100, 1, 100},
      {1000, 3, 10, 10, 10, 1},
      {3, 3, 1, 1, 1, 1},
      {500, 500, 0, 0, 1, 1},  // an empty box still gives a pixel
      {0, 500, 100, 100, 0, 0},
      {500, 0, 100, 100, 0, 0},
      {65535, 65535, 1024, 768, 768, 768},
      {1001, 1000, 1000, 1000, 1000, 999},  // truncated, not rounded
  };
  for (const FitCase& c : cases) {
    auto [w, h] = FitSize(c.width, c.height, c.box_width, c.box_height);
    EXPECT_EQ(w, c.fit_width) << c.width << "x" << c.height << " in " << c.box_width << "x"
                              << c.box_height;
    EXPECT_EQ(h, c.fit_height) << c.width << "x" << c.height << " in " << c.box_width << "x"
                               << c.box_height;
  }
}

}  // namespace
}  // namespace velmora::imaging
