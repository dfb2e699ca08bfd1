// DecodeImage of a 24-megapixel JPEG (6000 x 4000, textured, no profile)
// into a 1024 box, against the peers that do the same job in this process,
// libvips's own vips_thumbnail and gdk-pixbuf's scaled load, and against the
// floor of any decoder: libjpeg decoding the same file at 1/4 (the reduction
// all three use) and at 1/8 (which still reads every coefficient, since a
// baseline JPEG without restart markers can only be entropy-decoded from the
// start, one symbol after the other). djpeg at both scales is timed too, as
// the command-line form of that floor.
//
// Every contestant runs once to warm up, then all of them in turn, the order
// rotating each round, so that a busy moment of a shared machine falls on
// all of them alike. The table gives the median and minimum wall time and the
// median CPU time of each; the ratio lines use the medians:
//   image-decode-24mp                 ours / vips_thumbnail          <= 1.1
//   image-decode-24mp-vs-gdk-pixbuf   ours / gdk-pixbuf at scale     <= 0.5
//   image-decode-24mp-vs-libjpeg-1/8  ours / the entropy-decode floor  report
// --quick: a 6-megapixel photo (decoded at 1/2) and 5 rounds instead of 15.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vips/vips.h>

// jpeglib.h uses FILE and size_t without including their headers.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/photo.h"
#include "platform/text.h"
#include "preview/render/image_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::bench::Median;
using velmora::bench::Min;

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// A run's cost: wall time, and CPU time of this process or of the child.
struct Cost {
  double wall = 0, cpu = 0;
};

using Contest = std::function<bool(Cost&)>;

// Times an in-process contestant.
Contest InProcess(std::function<bool()> work) {
  return [work](Cost& cost) {
    const double cpu = CpuMs();
    const auto t0 = Clock::now();
    const bool ok = work();
    cost.wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cost.cpu = CpuMs() - cpu;
    return ok;
  };
}

// Times a program run to its end, output to /dev/null.
Contest Program(std::vector<std::string> args) {
  return [args](Cost& cost) {
    const auto t0 = Clock::now();
    rusage usage{};
    const bool ok = velmora::bench::RunQuietly(args, &usage);
    cost.wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cost.cpu = Ms(usage.ru_utime) + Ms(usage.ru_stime);
    return ok;
  };
}

bool DecodeImage(const std::u16string& path) {
  velmora::preview::PreviewJob job;
  velmora::preview::PreviewBitmap bitmap;
  return velmora::preview::DecodeImage(path, 1024, 1024, job, bitmap) && bitmap.Width > 0;
}

bool VipsThumbnail(const std::string& path) {
  VipsImage* out = nullptr;
  if (vips_thumbnail(path.c_str(), &out, 1024, "height", 1024, nullptr) != 0) return false;
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(out, &size);
  g_free(pixels);
  g_object_unref(out);
  return pixels != nullptr;
}

bool GdkPixbufAtScale(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 1024, 1024, TRUE, &error);
  if (pixbuf == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_object_unref(pixbuf);
  return true;
}

// libjpeg's own scaled decode of the file into RGB rows, nothing else.
bool LibjpegAtScale(const std::string& path, int denominator) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned>(denominator);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * info.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return true;
}

struct Entry {
  std::string name;
  Contest run;
  std::vector<double> wall, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // As in the helper: no operation cache, so every run decodes.
  vips_cache_set_max(0);
  const int rounds = quick ? 5 : 15;
  const int width = quick ? 3000 : 6000, height = quick ? 2000 : 4000;
  // The reduction the decoders pick: the largest that still covers the box.
  const int shrink = width / 4 >= 1024 ? 4 : 2;

  char folder[] = "/tmp/velmora-image-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string photo = std::string(folder) + "/photo.jpg";
  if (!velmora::bench::MakePhoto(photo, width, height)) return 1;
  const std::u16string photo16 = velmora::platform::FromUtf8(photo);
  const std::string at_shrink = "1/" + std::to_string(shrink);

  std::vector<Entry> entries;
  entries.push_back({"DecodeImage", InProcess([&] { return DecodeImage(photo16); }), {}, {}});
  entries.push_back({"vips_thumbnail", InProcess([&] { return VipsThumbnail(photo); }), {}, {}});
  entries.push_back(
      {"gdk-pixbuf at scale", InProcess([&] { return GdkPixbufAtScale(photo); }), {}, {}});
  entries.push_back(
      {"libjpeg " + at_shrink, InProcess([&] { return LibjpegAtScale(photo, shrink); }), {}, {}});
  entries.push_back({"libjpeg 1/8", InProcess([&] { return LibjpegAtScale(photo, 8); }), {}, {}});
  entries.push_back({"djpeg -scale " + at_shrink,
                     Program({"djpeg", "-scale", at_shrink, "-outfile", "/dev/null", photo}),
                     {},
                     {}});
  entries.push_back({"djpeg -scale 1/8",
                     Program({"djpeg", "-scale", "1/8", "-outfile", "/dev/null", photo}),
                     {},
                     {}});

  // One warm-up each: the libraries' set-up and the file in the page cache.
  for (Entry& e : entries) {
    Cost cost;
    if (!e.run(cost)) {
      std::fprintf(stderr, "%s failed%s\n", e.name.c_str(),
                   e.name.starts_with("djpeg") ? " (is libjpeg-turbo-progs installed?)" : "");
      e.name.clear();
    }
  }
  std::erase_if(entries, [](const Entry& e) { return e.name.empty(); });
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      Entry& e = entries[(k + round) % entries.size()];
      Cost cost;
      if (!e.run(cost)) return 1;
      e.wall.push_back(cost.wall);
      e.cpu.push_back(cost.cpu);
    }
  }

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("%dx%d baseline JPEG into a 1024 box, %d rounds, load average %.2f at the end\n",
              width, height, rounds, load[0]);
  std::printf("%-22s %12s %12s %12s\n", "contestant", "median ms", "min ms", "CPU ms");
  for (const Entry& e : entries) {
    std::printf("%-22s %12.1f %12.1f %12.1f\n", e.name.c_str(), Median(e.wall), Min(e.wall),
                Median(e.cpu));
  }
  auto median_of = [&](const std::string& name) {
    for (const Entry& e : entries) {
      if (e.name == name) return Median(e.wall);
    }
    return 0.0;
  };
  const double ours = median_of("DecodeImage");
  const double thumbnail = median_of("vips_thumbnail");
  const double pixbuf = median_of("gdk-pixbuf at scale");
  const double floor8 = median_of("libjpeg 1/8");
  if (ours > 0 && thumbnail > 0) {
    std::printf("ratio image-decode-24mp %.2f target <=1.1\n", ours / thumbnail);
  }
  if (ours > 0 && pixbuf > 0) {
    std::printf("ratio image-decode-24mp-vs-gdk-pixbuf %.2f target <=0.5\n", ours / pixbuf);
  }
  if (ours > 0 && floor8 > 0) {
    std::printf("ratio image-decode-24mp-vs-libjpeg-1/8 %.2f target report\n", ours / floor8);
  }
  if (pixbuf > 0 && floor8 > 0) {
    // What the gdk-pixbuf target would need: no decoder of this file can
    // take less than the entropy decode alone.
    std::printf("(the 1/8 decode alone is %.2f of gdk-pixbuf's time; the target asks 0.5)\n",
                floor8 / pixbuf);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
