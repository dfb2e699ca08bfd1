#include "imaging/area_resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace velmora::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Scales `in` (rows of in_width * bands bytes) and records which rows were
// asked for.
struct Scaled {
  bool ok = false;
  Bytes out;
  std::vector<std::uint32_t> asked;
};

Scaled Scale(const Bytes& in, const ResampleGeometry& g, std::uint32_t fail_at = UINT32_MAX) {
  Scaled run;
  run.out.assign(static_cast<std::size_t>(g.out_width) * g.out_height * g.bands, 0xEE);
  const std::size_t row_bytes = static_cast<std::size_t>(g.in_width) * g.bands;
  run.ok = ResampleArea(
      g,
      [&](std::uint32_t row) -> const std::uint8_t* {
        run.asked.push_back(row);
        if (row == fail_at) return nullptr;
        return in.data() + row * row_bytes;
      },
      run.out.data());
  return run;
}

TEST(ResampleArea, EachOutputPixelIsTheMeanOfTheAreaItCovers) {
  struct Case {
    const char* what;
    ResampleGeometry g;
    Bytes in, expected;
  };
  const Case cases[] = {
      {"same size", {3, 1, 3, 1, 1}, {7, 90, 201}, {7, 90, 201}},
      {"halved both ways", {4, 2, 2, 1, 1}, {0, 10, 100, 100, 20, 30, 50, 51}, {15, 75}},
      // 1.5 source pixels an output pixel: 0 and half of 90; half of 90 and 180.
      {"three to two", {3, 1, 2, 1, 1}, {0, 90, 180}, {30, 150}},
      {"three to two down", {1, 3, 1, 2, 1}, {0, 90, 180}, {30, 150}},
      // The middle output pixel straddles the edge between the two sources.
      {"two to three", {2, 1, 3, 1, 1}, {0, 255}, {0, 128, 255}},
      {"bands kept apart", {2, 1, 1, 1, 3}, {10, 100, 200, 30, 0, 100}, {20, 50, 150}},
      {"to one pixel", {5, 1, 1, 1, 1}, {0, 0, 0, 0, 255}, {51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scaled run = Scale(c.in, c.g);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(ResampleArea, PremultipliesSoHiddenColoursDoNotBleed) {
  // Opaque red next to fully transparent green.
  const Bytes in = {255, 0, 0, 255, 0, 255, 0, 0};
  Scaled straight = Scale(in, {2, 1, 1, 1, 4, false});
  Scaled premultiplied = Scale(in, {2, 1, 1, 1, 4, true});
  ASSERT_TRUE(straight.ok && premultiplied.ok);
  EXPECT_EQ(straight.out, (Bytes{128, 128, 0, 128}));
  EXPECT_EQ(premultiplied.out, (Bytes{128, 0, 0, 128}));
}

TEST(ResampleArea, PreviewReductionNeitherRingsNorShifts) {
  // The reduction of a 24-megapixel photo decoded at a quarter into a 1024
  // box: not a whole factor, so most output pixels mix three sources.
  const ResampleGeometry g{1500, 1000, 1024, 682, 3};
  Bytes noise(1500u * 1000 * 3), flat(noise.size(), 77), ramp(noise.size());
  std::mt19937 random(4);
  for (auto& v : noise) v = static_cast<std::uint8_t>(random());
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<std::uint8_t>(i / 3 % 1500 / 6);

  Scaled run = Scale(flat, g);
  ASSERT_TRUE(run.ok);
  EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](std::uint8_t v) { return v == 77; }));

  // Rows are asked for once each, top-down, and every one is used.
  ASSERT_EQ(run.asked.size(), 1000u);
  for (std::uint32_t i = 0; i < run.asked.size(); ++i) ASSERT_EQ(run.asked[i], i);

  // A ramp across stays a ramp, in the same place.
  run = Scale(ramp, g);
  ASSERT_TRUE(run.ok);
  for (std::uint32_t x = 1; x < 1024; ++x) {
    ASSERT_LE(run.out[(x - 1) * 3], run.out[x * 3]) << x;
  }
  EXPECT_NEAR(run.out[512 * 3], 750 / 6, 1);

  // Noise averages to its mean, and no value leaves the range of its sources.
  run = Scale(noise, g);
  ASSERT_TRUE(run.ok);
  double in_sum = 0, out_sum = 0;
  for (auto v : noise) in_sum += v;
  for (auto v : run.out) out_sum += v;
  EXPECT_NEAR(out_sum / run.out.size(), in_sum / noise.size(), 0.5);
  for (std::uint32_t y = 0; y < 682; y += 97) {
    for (std::uint32_t x = 0; x < 1024; x += 89) {
      // Output (x, y) covers sources x * 1500 / 1024 to (x + 1) * 1500 / 1024,
      // and the same for rows.
      const std::uint32_t x0 = x * 1500 / 1024, x1 = ((x + 1) * 1500 + 1023) / 1024;
      const std::uint32_t y0 = y * 1000 / 682, y1 = ((y + 1) * 1000 + 681) / 682;
      std::uint8_t low = 255, high = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          low = std::min(low, noise[(sy * 1500 + sx) * 3]);
          high = std::max(high, noise[(sy * 1500 + sx) * 3]);
        }
      }
      const std::uint8_t v = run.out[(y * 1024 + x) * 3];
      EXPECT_GE(v, low) << x << "," << y;
      EXPECT_LE(v, high) << x << "," << y;
    }
  }
}

TEST(ResampleArea, RefusesBadGeometryAndStopsWhenARowFails) {
  const Bytes in(4 * 4 * 4, 1);
  const ResampleGeometry bad[] = {
      {0, 4, 2, 2, 3}, {4, 4, 0, 2, 3}, {4, 4, 2, 2, 0}, {4, 4, 2, 2, 5}, {4, 4, 2, 2, 3, true},
  };
  for (const ResampleGeometry& g : bad) {
    Scaled run = Scale(in, g);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.asked.empty());
  }
  Scaled run = Scale(in, {4, 4, 2, 2, 4}, /*fail_at=*/2);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.asked.back(), 2u);
}

}  // namespace
}  // namespace velmora::imaging
