#include "imaging/area_resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velmora::imaging {
namespace {

// For each output pixel of one axis, the source pixels it covers and the
// share of its area each one makes up (the shares add up to 1).
struct AxisTaps {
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
    const double hi = i + 1 == out ? static_cast<double>(in) : (i + 1) * scale;
    const auto begin = static_cast<std::uint32_t>(std::floor(lo));
    const auto end = std::min(in, static_cast<std::uint32_t>(std::ceil(hi)));
    taps.offset[i] = taps.weights.size();
    double total = 0;
    std::uint32_t first = begin, count = 0;
    for (std::uint32_t k = begin; k < end; ++k) {
      const double share = std::min<double>(k + 1, hi) - std::max<double>(k, lo);
      if (share <= kNegligible) {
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
    for (std::size_t n = taps.offset[i]; n < taps.weights.size(); ++n) {
      taps.weights[n] = static_cast<float>(taps.weights[n] / total);
    }
    taps.first[i] = first;
    taps.count[i] = count;
    taps.widest = std::max(taps.widest, count);
  }
  return taps;
}

// The same taps with every pixel given `widest` of them (zero shares where
// it covers fewer), so the loop across a row has one fixed length.
AxisTaps PadTaps(const AxisTaps& taps, std::uint32_t in) {
  AxisTaps padded;
  const std::size_t out = taps.first.size();
  padded.widest = taps.widest;
  padded.first.resize(out);
  padded.count.assign(out, taps.widest);
  padded.offset.resize(out);
  padded.weights.assign(out * taps.widest, 0.0f);
  for (std::size_t i = 0; i < out; ++i) {
    // Near the end the window starts earlier, so it stays inside the row.
    const std::uint32_t first = std::min(taps.first[i], in - taps.widest);
    padded.first[i] = first;
    padded.offset[i] = i * taps.widest;
    for (std::uint32_t n = 0; n < taps.count[i]; ++n) {
      padded.weights[i * taps.widest + (taps.first[i] - first) + n] =
          taps.weights[taps.offset[i] + n];
    }
  }
  return padded;
}

// One source row as floats, premultiplied when asked (four bands, alpha
// last). Converting each value once, in a loop the compiler can vectorise,
// is cheaper than converting it for every output pixel that uses it.
void ToFloats(const std::uint8_t* in, std::size_t values, bool premultiply, float* out) {
  if (!premultiply) {
    for (std::size_t i = 0; i < values; ++i) out[i] = in[i];
    return;
  }
  for (std::size_t i = 0; i + 3 < values; i += 4) {
    const float alpha = in[i + 3];
    const float scale = alpha * (1.0f / 255.0f);
    for (int c = 0; c < 3; ++c) out[i + c] = in[i + c] * scale;
    out[i + 3] = alpha;
  }
}

// One source row (as floats) scaled across; `taps` are padded to one length.
template <int kBands>
void ScaleAcross(const float* in, const AxisTaps& taps, float* out) {
  const std::size_t width = taps.first.size();
  const std::uint32_t count = taps.widest;
  for (std::size_t x = 0; x < width; ++x, out += kBands) {
    const float* weight = &taps.weights[taps.offset[x]];
    const float* pixel = in + static_cast<std::size_t>(taps.first[x]) * kBands;
    float sum[kBands] = {};
    for (std::uint32_t n = 0; n < count; ++n, pixel += kBands) {
      for (int c = 0; c < kBands; ++c) sum[c] += weight[n] * pixel[c];
    }
    for (int c = 0; c < kBands; ++c) out[c] = sum[c];
  }
}

void ScaleRowAcross(const float* in, const AxisTaps& taps, int bands, float* out) {
  switch (bands) {
    case 1:
      return ScaleAcross<1>(in, taps, out);
    case 2:
      return ScaleAcross<2>(in, taps, out);
    case 3:
      return ScaleAcross<3>(in, taps, out);
    default:
      return ScaleAcross<4>(in, taps, out);
  }
}

// Rounded and clamped in integers, which the compiler turns into vector code
// for a whole row (a float clamp stays a branch per value).
std::uint8_t ToByte(float value) {
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(value + 0.5f), 0, 255));
}

}  // namespace

bool ResampleArea(const ResampleGeometry& g, const RowSource& rows, std::uint8_t* out) {
  if (g.in_width == 0 || g.in_height == 0 || g.out_width == 0 || g.out_height == 0 || g.bands < 1 ||
      g.bands > 4 || (g.premultiply && g.bands != 4) || out == nullptr || !rows) {
    return false;
  }
  const AxisTaps across = PadTaps(AreaTaps(g.in_width, g.out_width), g.in_width);
  const AxisTaps down = AreaTaps(g.in_height, g.out_height);
  const std::size_t row_values = static_cast<std::size_t>(g.out_width) * g.bands;

  // The rows scaled across that the current output row still needs, in a
  // ring indexed by source row: consecutive output rows share their edges.
  const std::uint32_t window = down.widest;
  std::vector<float> ring(row_values * window);
  std::vector<float> sum(row_values);
  std::vector<float> source_row(static_cast<std::size_t>(g.in_width) * g.bands);
  std::uint32_t next_source = 0;

  for (std::uint32_t y = 0; y < g.out_height; ++y) {
    const std::uint32_t first = down.first[y];
    const std::uint32_t end = first + down.count[y];
    for (; next_source < end; ++next_source) {
      if (next_source < first) continue;  // covered by no output row
      const std::uint8_t* source = rows(next_source);
      if (source == nullptr) return false;
      ToFloats(source, source_row.size(), g.premultiply, source_row.data());
      ScaleRowAcross(source_row.data(), across, g.bands,
                     ring.data() + (next_source % window) * row_values);
    }
    const float* weight = &down.weights[down.offset[y]];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::uint32_t n = 0; n < down.count[y]; ++n) {
      const float* scaled = ring.data() + ((first + n) % window) * row_values;
      const float w = weight[n];
      for (std::size_t i = 0; i < row_values; ++i) sum[i] += w * scaled[i];
    }
    std::uint8_t* target = out + y * row_values;
    for (std::size_t i = 0; i < row_values; ++i) target[i] = ToByte(sum[i]);
  }
  return true;
}

}  // namespace velmora::imaging
