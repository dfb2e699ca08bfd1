// The preview-helper's speed table, each row against a named peer measured in
// the same run, in alternating order (ours, peer, peer, ours, ...):
//   cache-hit           a cache hit answered through the block, helper
//                       running, against decoding the same cached file with
//                       plain libvips calls in this process        <= 1.2
//   image-request-24mp  a 24 MP JPEG into a 1024 box through velmora-preview,
//                       helper running, against `vipsthumbnail -s 1024`  <= 1.1
//   image-decode-floor  DecodeImage of that JPEG in this process, against
//                       `djpeg -scale 1/4` (the entropy-decode floor; 1/2 with --quick) <= 1.2
//   text-request        a 5 MB source file's page through velmora-preview,
//                       against `pango-view` of its first 60 lines   <= 1.0
//   text-first-request  a 1 MB source file's first request with the cache
//                       on, as velmora-host sends it (a 256 x 256 box):
//                       the answer, whose cache step follows it, against
//                       the same `pango-view`                        <= 0.3
//   preview-rss         peak resident memory of the helper over 2,000 mixed
//                       requests, against MaxDecodeMiB + 64 MiB      <= 1.0
// Prints a table of min and median wall times, then one line per row:
// "ratio <name> <ours/peer> target <bound>" (medians). --quick shrinks the
// picture to 6 MP, the text to 1 MB and the mixed requests to 200.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/photo.h"
#include "platform/text.h"
#include "preview/preview_block.h"
#include "preview/render/image_decoder.h"
#include "preview/service/preview_job.h"
#include "tests/e2e/preview_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::bench::RunQuietly;
using velmora::e2e::PreviewSession;

constexpr std::uint32_t kReady = 2;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool OnPath(const char* program) {
  const std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// A C++ source file of about `bytes` bytes.
void MakeSource(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path);
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    const std::string line = "  int value_" + std::to_string(i) + " = Compute(" +
                             std::to_string(i * 7) + ", \"label " + std::to_string(i) + "\");\n";
    out << line;
    written += line.size();
  }
}

struct Timing {
  double min = 0, median = 0;
};

Timing Summarise(const std::vector<double>& samples) {
  return {velmora::bench::Min(samples), velmora::bench::Median(samples)};
}

struct Row {
  Row(std::string n, std::string ours_text, std::string peer_text, std::string bound)
      : name(std::move(n)),
        ours_label(std::move(ours_text)),
        peer_label(std::move(peer_text)),
        target(std::move(bound)) {}
  std::string name;
  std::string ours_label, peer_label;
  Timing ours, peer;
  std::string target;
  bool skipped = false;
};

// Alternates ours and peer `runs` times (after one warm-up of each) and
// keeps the wall time of every run.
bool Measure(const std::function<bool()>& ours, const std::function<bool()>& peer, int runs,
             Row& row) {
  if (!ours() || !peer()) return false;
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool ours_now = (i + k) % 2 == 0;
      const auto t0 = Clock::now();
      if (!(ours_now ? ours() : peer())) return false;
      (ours_now ? a : b).push_back(Ms(Clock::now() - t0));
    }
  }
  row.ours = Summarise(a);
  row.peer = Summarise(b);
  return true;
}

// The pixels of a picture file with plain libvips calls: open, to memory.
bool VipsToMemory(const std::string& path) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) return false;
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(image, &size);
  g_object_unref(image);
  g_free(pixels);
  return pixels != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // The helper keeps no decoded images between requests; with libvips's
  // operation cache on, the peer of cache-hit would only copy pixels it
  // decoded in an earlier run.
  vips_cache_set_max(0);
  const int runs = quick ? 5 : 9;
  const int photo_width = quick ? 3000 : 6000, photo_height = quick ? 2000 : 4000;
  const std::size_t source_bytes = quick ? (1u << 20) : (5u << 20);
  const int mixed_requests = quick ? 200 : 2000;

  const fs::path root = velmora::bench::MakeBenchRoot("velmora-preview-bench");
  if (root.empty()) return 1;
  const fs::path cache = root / "preview-cache-v1";
  const fs::path photo = root / "photo.jpg";
  const fs::path source = root / "big_source.cc";
  if (!velmora::bench::MakePhoto(photo.string(), photo_width, photo_height)) return 1;
  MakeSource(source, source_bytes);
  const std::string helper = std::string(VELMORA_BIN_DIR) + "/velmora-preview";

  PreviewSession session;
  std::string error;
  if (!session.Start(helper, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto request = [&](const fs::path& file, const std::string& cache_dir, std::uint32_t kind,
                     std::uint32_t box) {
    session.WriteRequest(file.string(), cache_dir, kind, box, box);
    return session.Send(std::chrono::seconds(120)) == kReady;
  };

  std::vector<Row> rows;

  // cache-hit: fill, then find the cached file for the peer.
  {
    Row row("cache-hit", "hit through the block", "libvips open + to memory", "<=1.2");
    std::string cached;
    if (request(photo, cache.string(), velmora::preview::kKindCacheFill, 1024)) {
      for (const auto& entry : fs::directory_iterator(cache)) cached = entry.path().string();
    }
    const bool ok =
        !cached.empty() && Measure(
                               [&] {
                                 return request(photo, cache.string(), 0, 1024) &&
                                        session.Load(velmora::preview::kResultSourceOffset) == 1;
                               },
                               [&] { return VipsToMemory(cached); }, runs, row);
    if (!ok) row.skipped = true;
    rows.push_back(row);
  }

  // image-request-24mp: no cache, the whole decode every time.
  {
    Row row("image-request-24mp", "velmora-preview, helper running", "vipsthumbnail -s 1024",
            "<=1.1");
    const std::string thumb = (root / "thumb.jpg").string();
    row.skipped =
        !OnPath("vipsthumbnail") ||
        !Measure([&] { return request(photo, "", 0, 1024); },
                 [&] {
                   return RunQuietly({"vipsthumbnail", photo.string(), "-s", "1024", "-o", thumb});
                 },
                 runs, row);
    rows.push_back(row);
  }

  // image-decode-floor: in this process, against the entropy-decode floor.
  {
    // The reduction the decoder itself picks: the largest that still covers
    // the box (1/4 for the 24 MP photo, 1/2 for the --quick one).
    const std::string scale = photo_width / 4 >= 1024 ? "1/4" : "1/2";
    Row row("image-decode-floor", "DecodeImage in process", "djpeg -scale " + scale, "<=1.2");
    velmora::preview::PreviewJob job;
    const std::u16string path = velmora::platform::FromUtf8(photo.string());
    row.skipped = !OnPath("djpeg") ||
                  !Measure(
                      [&] {
                        velmora::preview::PreviewBitmap bitmap;
                        return velmora::preview::DecodeImage(path, 1024, 1024, job, bitmap);
                      },
                      [&] {
                        return RunQuietly(
                            {"djpeg", "-scale", scale, "-outfile", "/dev/null", photo.string()});
                      },
                      runs, row);
    rows.push_back(row);
  }

  // text-request: the page of a large source file, no cache.
  {
    Row row("text-request", "velmora-preview, helper running", "pango-view, first 60 lines",
            "<=1.0");
    const fs::path head = root / "head.txt";
    {
      std::ifstream in(source);
      std::ofstream out(head);
      std::string line;
      for (int i = 0; i < 60 && std::getline(in, line); ++i) out << line << '\n';
    }
    const std::string page = (root / "page.png").string();
    row.skipped = !OnPath("pango-view") ||
                  !Measure([&] { return request(source, "", 0, 1024); },
                           [&] {
                             return RunQuietly({"pango-view", "-q", "--font=monospace 14",
                                                "--width=988", "--output=" + page, head.string()});
                           },
                           runs, row);
    rows.push_back(row);
  }

  // text-first-request: a file the cache has not seen, each time (its
  // modification time moves, so its key does), with the cache on. The
  // helper stores the page after it answers; each run waits, untimed,
  // until the previous run's page is stored, so that it times the answer of
  // an idle helper.
  {
    Row row("text-first-request", "velmora-preview, cache on, first", "pango-view, first 60 lines",
            "<=0.3");
    const fs::path first = root / "first_request.cc";
    MakeSource(first, 1u << 20);
    const fs::path head = root / "first_head.txt";
    {
      std::ifstream in(first);
      std::ofstream out(head);
      std::string line;
      for (int i = 0; i < 60 && std::getline(in, line); ++i) out << line << '\n';
    }
    const fs::path first_cache = root / "first" / "preview-cache-v1";
    fs::create_directories(first_cache.parent_path());
    const auto stored = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(first_cache, ec)) {
        n += entry.path().extension() == ".png";
      }
      return n;
    };
    std::size_t asked = 0;
    const auto settle = [&] {
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (stored() < asked && Clock::now() < give_up) ::usleep(1000);
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'700'000'000 + asked), 0}};
      ::utimensat(AT_FDCWD, first.c_str(), times, 0);
    };
    const std::string page = (root / "first_page.png").string();
    std::vector<double> ours, peer;
    bool ok = OnPath("pango-view");
    for (int i = 0; ok && i <= runs; ++i) {
      settle();
      auto t0 = Clock::now();
      ok = request(first, first_cache.string(), 0, 256) &&
           session.Load(velmora::preview::kResultSourceOffset) == 4;
      if (i > 0) ours.push_back(Ms(Clock::now() - t0));  // the first run warms up
      ++asked;
      t0 = Clock::now();
      ok = ok && RunQuietly({"pango-view", "-q", "--font=monospace 14", "--width=988",
                             "--output=" + page, head.string()});
      if (i > 0) peer.push_back(Ms(Clock::now() - t0));
    }
    row.skipped = !ok;
    if (ok) {
      row.ours = Summarise(ours);
      row.peer = Summarise(peer);
    }
    rows.push_back(row);
  }

  // preview-rss: a fresh helper, mixed requests, peak resident memory.
  {
    Row row("preview-rss", "peak RSS (MiB)", "MaxDecodeMiB + 64 MiB", "<=1.0");
    PreviewSession mixed;
    if (mixed.Start(helper, &error)) {
      const fs::path md = root / "notes.md";
      std::ofstream(md) << "# Notes\n\n- **one**\n- *two*\n\n```\ncode\n```\n";
      const fs::path csv = root / "table.csv";
      {
        std::ofstream out(csv);
        for (int i = 0; i < 500; ++i) out << i << ",name " << i << "," << i * 3 << "\n";
      }
      const fs::path files[] = {photo, source, md, csv};
      bool ok = true;
      for (int i = 0; i < mixed_requests && ok; ++i) {
        const fs::path& file = files[i % 4];
        const bool fill = i % 7 == 3;
        mixed.WriteRequest(file.string(), i % 3 == 0 ? cache.string() : "",
                           fill ? velmora::preview::kKindCacheFill : 0, 256 + (i % 4) * 256,
                           256 + (i % 4) * 192);
        if (fill) {
          // A fill needs the cache, whatever the turn.
          mixed.WriteRequest(file.string(), cache.string(), velmora::preview::kKindCacheFill);
        }
        ok = mixed.Send(std::chrono::seconds(120)).has_value();
      }
      const double peak = static_cast<double>(mixed.PeakRssKiB()) / 1024.0;
      const velmora::preview::PreviewJob defaults;
      row.ours = {peak, peak};
      row.peer = {static_cast<double>(defaults.MaxDecodeMiB + 64),
                  static_cast<double>(defaults.MaxDecodeMiB + 64)};
      row.skipped = !ok;
    } else {
      row.skipped = true;
    }
    rows.push_back(row);
  }

  std::printf("%-20s %-34s %10s %10s   %-28s %10s %10s\n", "row", "ours", "min", "median", "peer",
              "min", "median");
  for (const Row& row : rows) {
    if (row.skipped) {
      std::printf("%-20s skipped (a peer tool is missing or a request failed)\n", row.name.c_str());
      continue;
    }
    std::printf("%-20s %-34s %10.1f %10.1f   %-28s %10.1f %10.1f\n", row.name.c_str(),
                row.ours_label.c_str(), row.ours.min, row.ours.median, row.peer_label.c_str(),
                row.peer.min, row.peer.median);
  }
  std::printf("(times in ms, %d alternating runs each; preview-rss in MiB)\n", runs);
  for (const Row& row : rows) {
    if (row.skipped) continue;
    std::printf("ratio %s %.3f target %s\n", row.name.c_str(), row.ours.median / row.peer.median,
                row.target.c_str());
  }
  session.Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
