/*
 * Resizes an 8-bit image of one to four interleaved bands by averaging, for each output pixel, the
 * source area it covers. The weights of both axes are worked out first; source rows are then
 * pulled in rising order, scaled across into floats, held in a ring and summed down into output
 * rows. Values are rounded to bytes only after both passes.
 */
#include "platform/area_resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velmora::platform {
namespace {

// For each output pixel of one axis, the source pixels it covers and the
// share of its area each one makes up (the shares add up to 1).
struct AxisTaps {
  // Output pixel i reads count[i] neighbouring source pixels from first[i], with weights starting
  // at weights[offset[i]]. Going from 5 to 2 gives first {0, 2}, count {3, 3}, offset {0, 3} and
  // weights 0.4, 0.4, 0.2, 0.2, 0.4, 0.4.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
  std::uint32_t widest = 0;
};

AxisTaps AreaTaps(std::uint32_t in, std::uint32_t out) {
  AxisTaps taps;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.offset.resize(out);
  const double scale = static_cast<double>(in) / out;
  // Shares this small are rounding noise at the ends of an interval.
  constexpr double kNegligible = 1e-9;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double lo = i * scale;
    // The last interval ends exactly at `in`, so rounding in the product can neither cut off the
    // last source pixel nor reach past it.
    const double hi = i + 1 == out ? static_cast<double>(in) : (i + 1) * scale;
    const auto begin = static_cast<std::uint32_t>(std::floor(lo));
    const auto end = std::min(in, static_cast<std::uint32_t>(std::ceil(hi)));
    taps.offset[i] = taps.weights.size();
    double total = 0;
    std::uint32_t first = begin, count = 0;
    for (std::uint32_t k = begin; k < end; ++k) {
      const double share = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
      if (share <= kNegligible) {
        // A skipped sliver at the front moves `first` along, which keeps the first weight paired
        // with the first pixel read.
        if (count == 0) first = k + 1;
        continue;
      }
      taps.weights.push_back(static_cast<float>(share));
      total += share;
      ++count;
    }
    if (count == 0) {
      // Cannot happen for a non-empty interval; keep the nearest pixel.
      first = std::min(begin, in - 1);
      taps.weights.push_back(1.0f);
      total = 1.0;
      count = 1;
    }
    // Dividing by the sum actually kept makes up for dropped slivers, so a flat area keeps its
    // value.
    for (std::size_t n = taps.offset[i]; n < taps.weights.size(); ++n) {
      taps.weights[n] = static_cast<float>(taps.weights[n] / total);
    }
    taps.first[i] = first;
    taps.count[i] = count;
    taps.widest = std::max(taps.widest, count);
  }
  return taps;
}

// One source row scaled across, into floats (premultiplied when asked).
template <int kBands, bool kPremultiply>
void ScaleAcross(const std::uint8_t* in, const AxisTaps& taps, float* out) {
  const std::size_t width = taps.first.size();
  for (std::size_t x = 0; x < width; ++x, out += kBands) {
    const float* weight = &taps.weights[taps.offset[x]];
    const std::uint8_t* pixel = in + static_cast<std::size_t>(taps.first[x]) * kBands;
    float sum[kBands] = {};
    for (std::uint32_t n = 0; n < taps.count[x]; ++n, pixel += kBands) {
      if constexpr (kPremultiply) {
        const float alpha = pixel[kBands - 1];
        // Colour counts by its alpha, so a transparent pixel adds none. Equal shares of colour 200
        // at alpha 255 and colour 100 at alpha 0 give colour 100 and alpha 127.5.
        const float colour_weight = weight[n] * alpha * (1.0f / 255.0f);
        for (int c = 0; c < kBands - 1; ++c) sum[c] += colour_weight * pixel[c];
        sum[kBands - 1] += weight[n] * alpha;
      } else {
        for (int c = 0; c < kBands; ++c) sum[c] += weight[n] * pixel[c];
      }
    }
    for (int c = 0; c < kBands; ++c) out[c] = sum[c];
  }
}

void ScaleRowAcross(const std::uint8_t* in, const AxisTaps& taps, int bands, bool premultiply,
                    float* out) {
  switch (bands) {
    case 1:
      return ScaleAcross<1, false>(in, taps, out);
    case 2:
      return ScaleAcross<2, false>(in, taps, out);
    case 3:
      return ScaleAcross<3, false>(in, taps, out);
    // Four bands land here; ResampleArea has already refused other counts, and premultiplying with
    // fewer than four.
    default:
      return premultiply ? ScaleAcross<4, true>(in, taps, out)
                         : ScaleAcross<4, false>(in, taps, out);
  }
}

std::uint8_t ToByte(float value) {
  // Clamping comes first because converting an out-of-range float to a byte is undefined. Adding
  // 0.5 rounds to nearest: 127.5 becomes 128, and 255.5 is cut to 255.
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f) + 0.5f);
}

}  // namespace

bool ResampleArea(const ResampleGeometry& g, const RowSource& rows, std::uint8_t* out) {
  if (g.in_width == 0 || g.in_height == 0 || g.out_width == 0 || g.out_height == 0 || g.bands < 1 ||
      g.bands > 4 || (g.premultiply && g.bands != 4) || out == nullptr || !rows) {
    return false;
  }
  const AxisTaps across = AreaTaps(g.in_width, g.out_width);
  const AxisTaps down = AreaTaps(g.in_height, g.out_height);
  const std::size_t row_values = static_cast<std::size_t>(g.out_width) * g.bands;

  // The rows scaled across that the current output row still needs, in a
  // ring indexed by source row: consecutive output rows share their edges.
  const std::uint32_t window = down.widest;
  // An output row needs at most `window` consecutive source rows, so no two of them share a slot.
  // From 5 rows to 2, rows 3 and 4 overwrite slots 0 and 1 while row 2, needed again, stays in
  // slot 2.
  std::vector<float> ring(row_values * window);
  std::vector<float> sum(row_values);
  std::uint32_t next_source = 0;

  for (std::uint32_t y = 0; y < g.out_height; ++y) {
    const std::uint32_t first = down.first[y];
    const std::uint32_t end = first + down.count[y];
    // `next_source` never goes back, so a source row is requested at most once; when enlarging, an
    // output row may need no new one.
    for (; next_source < end; ++next_source) {
      if (next_source < first) continue;  // covered by no output row
      const std::uint8_t* source = rows(next_source);
      // Output rows finished before this failure stay written in `out`.
      if (source == nullptr) return false;
      ScaleRowAcross(source, across, g.bands, g.premultiply,
                     ring.data() + (next_source % window) * row_values);
    }
    const float* weight = &down.weights[down.offset[y]];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::uint32_t n = 0; n < down.count[y]; ++n) {
      const float* scaled = ring.data() + ((first + n) % window) * row_values;
      const float w = weight[n];
      for (std::size_t i = 0; i < row_values; ++i) sum[i] += w * scaled[i];
    }
    // Output rows are packed without padding, so `out` must hold out_height * row_values bytes.
    std::uint8_t* target = out + y * row_values;
    for (std::size_t i = 0; i < row_values; ++i) target[i] = ToByte(sum[i]);
  }
  return true;
}

}  // namespace velmora::platform
