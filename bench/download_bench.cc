// Downloads and picture drops through the reference host and the real
// transfer-helper, each against the tool a person would use instead,
// alternating ours and the peer run by run:
//   url-download-1g: `velmora-host drop --url` of a 1 GiB file from nginx on
//     loopback, against `curl -o DST` followed by `sync DST` (both end with
//     the file on disk; target at most 1.15).
//   png-drop-8mp: `velmora-host drop --dib` of an 8-megapixel 32-bit bitmap
//     saved as PNG, timed until the PNG stands under its name (the batch then
//     watches the folder 5 s for late copies), against `vips pngsave` of the
//     same pixels from a .v file followed by `sync DST` (reported only).
//   url-many-small: 500 files of 64 KiB from nginx, one `velmora-host drop
//     --url` each, against `curl -o DST` and `sync DST` each; a run is all
//     500, ours and the peer alternating run by run (target at most 2.5).
// The ratios are of the medians. `--quick` shrinks the download to 64 MiB,
// the picture to 2 megapixels and the small files to 50, 3 runs each.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx_server.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The only file in `folder`; empty when there is not exactly one.
fs::path OnlyFile(const fs::path& folder) {
  fs::path found;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    found = entry.path();
    ++count;
  }
  return count == 1 ? found : fs::path();
}

// Whether a picture stands in `folder` under a final name (part files are
// hidden, their names begin with a dot).
bool LandedPicture(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".png" && !entry.path().filename().string().starts_with(".")) {
      return true;
    }
  }
  return false;
}

// nginx on loopback serving `www`; a failure to start is the row's problem.
bool ServeFolder(e2e::NginxServer& nginx, const fs::path& root, const fs::path& www, Row* row) {
  std::string problem;
  if (nginx.Start(root / "nginx",
                  "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " + www.string() +
                      ";\n    sendfile on;\n  }\n",
                  &problem)) {
    return true;
  }
  row->problem = problem;
  return false;
}

Row DownloadRow(const fs::path& root, const BenchOptions& options) {
  Row row{"url-download-1g", "<=1.15", {}, {}, "", ""};
  const std::uint64_t bytes = options.quick ? 64ull << 20 : 1ull << 30;
  const int runs = options.quick ? 3 : 5;
  row.unit_note = std::to_string(bytes >> 20) + " MiB from nginx on loopback";
  const fs::path www = root / "www", ours = root / "ours", peer = root / "peer";
  fs::create_directories(www);
  if (!WriteRandomFile(www / "big.bin", bytes, 0)) {
    row.problem = "cannot write the file to serve";
    return row;
  }
  e2e::NginxServer nginx;
  if (!ServeFolder(nginx, root, www, &row)) return row;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/big.bin";
  const fs::path log = root / "run.log";
  for (int run = 0; run < runs; ++run) {
    EmptyFolder(ours);
    SettleDisk();
    const auto ours_s = TimeProgram(
        {HostBinary(), "drop", "--into", ours.string(), "--url", url, "--allow-http"}, log);
    const fs::path landed = OnlyFile(ours);
    if (!ours_s || landed.empty() || fs::file_size(landed) != bytes) {
      row.problem = "velmora-host drop --url failed: " + Tail(log);
      return row;
    }
    if (run == 0 && !SameBytes(landed, www / "big.bin")) {
      row.problem = "the downloaded file differs from the served one";
      return row;
    }
    row.ours_s.push_back(*ours_s);

    EmptyFolder(peer);
    SettleDisk();
    const fs::path dst = peer / "big.bin";
    const auto peer_s =
        TimeProgramAndSync({"curl", "-sS", "--noproxy", "*", "-o", dst.string(), url}, dst, log);
    if (!peer_s || fs::file_size(dst) != bytes) {
      row.problem = "curl -o DST && sync DST failed: " + Tail(log);
      return row;
    }
    row.peer_s.push_back(*peer_s);
  }
  EmptyFolder(ours);
  EmptyFolder(peer);
  return row;
}

Row ManySmallDownloadsRow(const fs::path& root, const BenchOptions& options) {
  Row row{"url-many-small", "<=2.5", {}, {}, "", ""};
  const int files = options.quick ? 50 : 500;
  const int runs = options.quick ? 3 : 5;
  constexpr std::uint64_t kBytes = 64 * 1024;
  row.unit_note = std::to_string(files) + " x 64 KiB from nginx, one drop each";
  const fs::path www = root / "www", ours = root / "ours", peer = root / "peer";
  fs::create_directories(www);
  for (int i = 0; i < files; ++i) {
    if (!WriteRandomFile(www / ("f" + std::to_string(i) + ".bin"), kBytes, 100 + i)) {
      row.problem = "cannot write the files to serve";
      return row;
    }
  }
  e2e::NginxServer nginx;
  if (!ServeFolder(nginx, root, www, &row)) return row;
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/f";
  const fs::path log = root / "run.log";
  for (int run = 0; run < runs; ++run) {
    EmptyFolder(ours);
    SettleDisk();
    const auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string url = base + std::to_string(i) + ".bin";
      if (!TimeProgram(
              {HostBinary(), "drop", "--into", ours.string(), "--url", url, "--allow-http"}, log)) {
        row.problem = "velmora-host drop --url failed: " + Tail(log);
        return row;
      }
    }
    row.ours_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (run == 0 && !SameBytes(ours / "f7.bin", www / "f7.bin")) {
      row.problem = "a downloaded file differs from the served one";
      return row;
    }

    EmptyFolder(peer);
    SettleDisk();
    const auto t1 = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      const fs::path dst = peer / name;
      if (!TimeProgramAndSync(
              {"curl", "-sS", "--noproxy", "*", "-o", dst.string(), base + name.substr(1)}, dst,
              log)) {
        row.problem = "curl -o DST && sync DST failed: " + Tail(log);
        return row;
      }
    }
    row.peer_s.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
  }
  EmptyFolder(ours);
  EmptyFolder(peer);
  return row;
}

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// A photo-like RGBA picture (blurred noise in three related bands, opaque),
// written as `picture.v` for the peer and as a 32-bit BI_RGB bitmap with the
// alpha bytes left at 0 for the drop, as screenshot sources leave them.
bool MakePicture(const fs::path& folder, int width, int height, std::string* problem) {
  VipsImage *noise = nullptr, *blurred = nullptr, *second = nullptr, *third = nullptr,
            *alpha = nullptr, *joined = nullptr, *bytes = nullptr;
  bool ok = vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 60.0, nullptr) == 0 &&
            vips_gaussblur(noise, &blurred, 1.2, nullptr) == 0 &&
            vips_linear1(blurred, &second, 0.7, 30.0, nullptr) == 0 &&
            vips_linear1(blurred, &third, -0.8, 230.0, nullptr) == 0 &&
            vips_black(&alpha, width, height, nullptr) == 0;
  VipsPtr owned[] = {VipsPtr(noise), VipsPtr(blurred), VipsPtr(second), VipsPtr(third)};
  VipsPtr owned_alpha(alpha);
  VipsImage* opaque = nullptr;
  if (ok) ok = vips_linear1(alpha, &opaque, 1.0, 255.0, nullptr) == 0;
  VipsPtr owned_opaque(opaque);
  if (ok) {
    VipsImage* bands[4] = {blurred, second, third, opaque};
    ok = vips_bandjoin(bands, &joined, 4, nullptr) == 0;
  }
  VipsPtr owned_joined(joined);
  if (ok) ok = vips_cast(joined, &bytes, VIPS_FORMAT_UCHAR, nullptr) == 0;
  VipsPtr image(bytes);
  if (!ok) {
    *problem = std::string("libvips cannot make the picture: ") + vips_error_buffer();
    return false;
  }
  image->Type = VIPS_INTERPRETATION_sRGB;
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  if (memory == nullptr || size != static_cast<std::size_t>(width) * height * 4) {
    g_free(memory);
    *problem = "libvips cannot give the picture's pixels";
    return false;
  }
  const auto* rgba = static_cast<const std::uint8_t*>(memory);
  // The .v file is made from these very bytes, so both sides save the same
  // pixels.
  VipsImage* from_memory =
      vips_image_new_from_memory(rgba, size, width, height, 4, VIPS_FORMAT_UCHAR);
  VipsPtr same(from_memory);
  if (same) same->Type = VIPS_INTERPRETATION_sRGB;
  ok = same && vips_image_write_to_file(same.get(), (folder / "picture.v").c_str(), nullptr) == 0;

  const std::uint32_t row_bytes = static_cast<std::uint32_t>(width) * 4;
  const std::uint32_t pixel_bytes = row_bytes * static_cast<std::uint32_t>(height);
  std::vector<std::uint8_t> bmp(14 + 40 + pixel_bytes, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&bmp[at], &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&bmp[at], &v, 2); };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 14 + 40);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));  // bottom-up
  put16(26, 1);
  put16(28, 32);
  put32(34, pixel_bytes);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba + static_cast<std::size_t>(height - 1 - y) * row_bytes;
    std::uint8_t* dst = &bmp[54 + static_cast<std::size_t>(y) * row_bytes];
    for (int x = 0; x < width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = 0;
    }
  }
  g_free(memory);
  std::ofstream out(folder / "picture.bmp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  if (!ok || !out.flush()) {
    *problem = "cannot write the picture files";
    return false;
  }
  return true;
}

// Whether two PNG files decode to the same pixels.
bool SamePixels(const fs::path& a, const fs::path& b) {
  VipsPtr x(vips_image_new_from_file(a.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  VipsPtr y(vips_image_new_from_file(b.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!x || !y || x->Xsize != y->Xsize || x->Ysize != y->Ysize || x->Bands != y->Bands) {
    return false;
  }
  std::size_t xs = 0, ys = 0;
  void* p = vips_image_write_to_memory(x.get(), &xs);
  void* q = vips_image_write_to_memory(y.get(), &ys);
  const bool same = p != nullptr && q != nullptr && xs == ys && std::memcmp(p, q, xs) == 0;
  g_free(p);
  g_free(q);
  return same;
}

Row PictureRow(const fs::path& root, const BenchOptions& options) {
  Row row{"png-drop-8mp", "report", {}, {}, "", ""};
  const int width = options.quick ? 1632 : 3264, height = options.quick ? 1224 : 2448;
  const int runs = options.quick ? 3 : 5;
  row.unit_note = std::to_string(width) + "x" + std::to_string(height) + " 32-bit DIB to PNG";
  const fs::path source = root / "picture", ours = root / "ours", peer = root / "peer";
  fs::create_directories(source);
  if (!MakePicture(source, width, height, &row.problem)) return row;
  const fs::path log = root / "run.log";
  for (int run = 0; run < runs; ++run) {
    EmptyFolder(ours);
    SettleDisk();
    // Until the picture is under its name: the helper has then flushed it
    // and renamed it, and what follows is the batch's watch for late copies
    // of it (5 s, a wait, not work), which the peer has no part in.
    const auto ours_s = TimeProgramUntil(
        {HostBinary(), "drop", "--into", ours.string(), "--dib", (source / "picture.bmp").string()},
        log, [&] { return LandedPicture(ours); });
    const fs::path landed = OnlyFile(ours);
    if (!ours_s || landed.empty()) {
      row.problem = "velmora-host drop --dib failed: " + Tail(log);
      return row;
    }
    row.ours_s.push_back(*ours_s);

    EmptyFolder(peer);
    SettleDisk();
    const fs::path dst = peer / "picture.png";
    const auto peer_s = TimeProgramAndSync(
        {"vips", "pngsave", (source / "picture.v").string(), dst.string()}, dst, log);
    if (!peer_s) {
      row.problem = "vips pngsave && sync DST failed: " + Tail(log);
      return row;
    }
    row.peer_s.push_back(*peer_s);
    if (run == 0 && !SamePixels(landed, dst)) {
      row.problem = "the dropped picture's PNG holds other pixels than the peer's";
      return row;
    }
  }
  EmptyFolder(ours);
  EmptyFolder(peer);
  return row;
}

int Main(int argc, char** argv) {
  const std::optional<BenchOptions> options =
      ParseBenchOptions("velmora-download-bench", argc, argv);
  if (!options) return 2;
  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "velmora-download-bench: libvips does not start\n");
    return 1;
  }
  const fs::path root = MakeBenchRoot("velmora-download-bench");
  if (root.empty()) return 1;

  std::vector<Row> rows;
  if (options->Wanted("url-download-1g")) rows.push_back(DownloadRow(root / "download", *options));
  if (options->Wanted("png-drop-8mp")) rows.push_back(PictureRow(root / "picture", *options));
  if (options->Wanted("url-many-small")) {
    rows.push_back(ManySmallDownloadsRow(root / "many-small", *options));
  }
  return FinishBench("velmora-download-bench", rows, root);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::Main(argc, argv); }
