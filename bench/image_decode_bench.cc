// DecodeImage of a 24-megapixel JPEG (6000 x 4000, textured, no profile)
// into a 1024 box, against the two peers that do the same job in this
// process: libvips's own vips_thumbnail and gdk-pixbuf's scaled load. After
// the runs it prints the ratios: DecodeImage / vips_thumbnail (target at
// most 1.1) and gdk-pixbuf / DecodeImage (target at least 2).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/photo.h"
#include "platform/text.h"
#include "preview/render/image_decoder.h"

namespace {

std::string g_photo;

void BM_DecodeImage(benchmark::State& state) {
  velmora::preview::PreviewJob job;
  std::u16string path = velmora::platform::FromUtf8(g_photo);
  for (auto _ : state) {
    velmora::preview::PreviewBitmap bitmap;
    if (!velmora::preview::DecodeImage(path, 1024, 1024, job, bitmap)) {
      state.SkipWithError("DecodeImage failed");
      break;
    }
    benchmark::DoNotOptimize(bitmap.Pixels.data());
  }
}

void BM_VipsThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    VipsImage* out = nullptr;
    if (vips_thumbnail(g_photo.c_str(), &out, 1024, "height", 1024, nullptr) != 0) {
      state.SkipWithError("vips_thumbnail failed");
      break;
    }
    std::size_t size = 0;
    void* pixels = vips_image_write_to_memory(out, &size);
    benchmark::DoNotOptimize(pixels);
    g_free(pixels);
    g_object_unref(out);
  }
}

void BM_GdkPixbufAtScale(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_file_at_scale(g_photo.c_str(), 1024, 1024, TRUE, &error);
    if (pixbuf == nullptr) {
      if (error != nullptr) g_error_free(error);
      state.SkipWithError("gdk-pixbuf failed");
      break;
    }
    benchmark::DoNotOptimize(gdk_pixbuf_get_pixels(pixbuf));
    g_object_unref(pixbuf);
  }
}

BENCHMARK(BM_DecodeImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VipsThumbnail)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GdkPixbufAtScale)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.starts_with(prefix)) return time;
    }
    return 0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  char folder[] = "/tmp/velmora-image-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  g_photo = std::string(folder) + "/photo-24mp.jpg";
  if (!velmora::bench::MakePhoto(g_photo, 6000, 4000)) return 1;
  // One decode first, so that the process-wide set-up of the decoder is in
  // place for every contestant alike.
  velmora::preview::PreviewBitmap warm;
  velmora::preview::DecodeImage(velmora::platform::FromUtf8(g_photo), 1024, 1024,
                                velmora::preview::PreviewJob{}, warm);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.Time("BM_DecodeImage");
  double thumbnail = reporter.Time("BM_VipsThumbnail");
  double pixbuf = reporter.Time("BM_GdkPixbufAtScale");
  if (ours > 0 && thumbnail > 0 && pixbuf > 0) {
    std::printf("DecodeImage / vips_thumbnail = %.2f (target <= 1.10)\n", ours / thumbnail);
    std::printf("gdk-pixbuf / DecodeImage     = %.2f (target >= 2.00)\n", pixbuf / ours);
    // The same two figures as ours over the peer, for ./scripts/bench.
    std::printf("ratio image-decode-24mp %.2f target <=1.1\n", ours / thumbnail);
    std::printf("ratio image-decode-24mp-vs-gdk-pixbuf %.2f target <=0.5\n", ours / pixbuf);
  }
  std::filesystem::remove_all(folder);
  benchmark::Shutdown();
  return 0;
}
