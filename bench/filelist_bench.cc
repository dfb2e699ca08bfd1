// File-list drops through the reference host and the real transfer-helper,
// each against what a person would do instead, alternating ours and the peer
// run by run:
//   hdrop-copy-1g: `velmora-host drop --files` of one 1 GiB file from a
//     source folder outside the target, against `cp SRC DST` followed by
//     `sync DST` (both end with the file on disk; target at most 1.15).
//   hdrop-many-small: one `velmora-host drop --files` of 2,000 files of
//     16 KiB, against a per-file durable copy done by a small routine in this
//     program (for each file: copy it, fsync it, fsync the folder; no process
//     start per file, so the peer pays only for the disk; target at most 1.5).
//   files-100k: one `velmora-host drop --files` of 100,000 files of 16 KiB,
//     against the same per-file durable copy (target at most 1.0); one pair
//     of runs, ours first, each into a new folder.
//   rss-100k: the helper's peak RSS in that drop, in MiB (target at most 96).
// The ratios are of the medians. `--quick` shrinks the big file to 128 MiB,
// the small files to 300 and the 100,000 to 5,000, 3 and 4 runs each (the
// many-small row runs each side first in half of its runs, 6 in all at full
// size).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/files.h"

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t FileCount(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

std::vector<std::string> DropCommand(const fs::path& into, const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {HostBinary(), "drop", "--into", into.string(), "--files"};
  for (const fs::path& f : files) argv.push_back(f.string());
  return argv;
}

Row CopyBigRow(const fs::path& root, const BenchOptions& options) {
  Row row{"hdrop-copy-1g", "<=1.15", {}, {}, "", ""};
  const std::uint64_t bytes = options.quick ? 128ull << 20 : 1ull << 30;
  const int runs = options.quick ? 3 : 5;
  row.unit_note = "one file of " + std::to_string(bytes >> 20) + " MiB";
  const fs::path source = root / "source", ours = root / "ours", peer = root / "peer";
  fs::create_directories(source);
  const fs::path big = source / "big.bin";
  if (!WriteRandomFile(big, bytes, 1)) {
    row.problem = "cannot write the source file";
    return row;
  }
  const fs::path log = root / "run.log";
  for (int run = 0; run < runs; ++run) {
    EmptyFolder(ours);
    SettleDisk();
    const auto ours_s = TimeProgram(DropCommand(ours, {big}), log);
    const fs::path landed = ours / "big.bin";
    std::error_code ec;
    if (!ours_s || fs::file_size(landed, ec) != bytes || FileCount(ours) != 1) {
      row.problem = "velmora-host drop --files failed: " + Tail(log);
      return row;
    }
    if (run == 0 && !SameBytes(landed, big)) {
      row.problem = "the dropped file differs from its source";
      return row;
    }
    row.ours_s.push_back(*ours_s);

    EmptyFolder(peer);
    SettleDisk();
    const fs::path dst = peer / "big.bin";
    const auto peer_s = TimeProgramAndSync({"cp", big.string(), dst.string()}, dst, log);
    if (!peer_s || fs::file_size(dst, ec) != bytes) {
      row.problem = "cp SRC DST && sync DST failed: " + Tail(log);
      return row;
    }
    row.peer_s.push_back(*peer_s);
  }
  EmptyFolder(ours);
  EmptyFolder(peer);
  return row;
}

// `count` files of `bytes` random bytes in `folder`, named by `format` from
// their index, the i-th written from seed `first_seed` + i; empty when one
// cannot be written.
std::vector<fs::path> WriteNumberedFiles(const fs::path& folder, const char* format, int count,
                                         std::uint64_t bytes, std::uint64_t first_seed) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, format, i);
    files.push_back(folder / name);
    if (!WriteRandomFile(files.back(), bytes, static_cast<std::uint64_t>(i) + first_seed))
      return {};
  }
  return files;
}

// The peer of the many-small row: what a careful program does to make each
// copied file survive a crash before it moves on to the next.
bool DurableCopy(const fs::path& from, const fs::path& folder, int folder_fd) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const fs::path to = folder / from.filename();
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (velmora::Failed(velmora::platform::ReadWhole(in, buffer, sizeof buffer, &got)) ||
        velmora::Failed(velmora::platform::WriteWhole(out, buffer, got))) {
      ok = false;
      break;
    }
    if (got < sizeof buffer) break;  // the end of the file
  }
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  return ok && ::fsync(folder_fd) == 0;
}

// Every file copied into `folder` by DurableCopy, one after the other.
bool DurableCopyAll(const std::vector<fs::path>& files, const fs::path& folder) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = folder_fd >= 0;
  for (const fs::path& f : files) {
    if (!ok) break;
    ok = DurableCopy(f, folder, folder_fd);
  }
  if (folder_fd >= 0) ::close(folder_fd);
  return ok;
}

Row ManySmallRow(const fs::path& root, const BenchOptions& options) {
  Row row{"hdrop-many-small", "<=1.5", {}, {}, "", ""};
  const int count = options.quick ? 300 : 2000;
  const int runs = options.quick ? 4 : 6;
  constexpr std::uint64_t kBytes = 16 * 1024;
  row.unit_note = std::to_string(count) + " files of 16 KiB in one drop";
  const fs::path source = root / "source", ours = root / "ours", peer = root / "peer";
  fs::create_directories(source);
  const std::vector<fs::path> files =
      WriteNumberedFiles(source, "small-%04d.bin", count, kBytes, 2);
  if (files.empty()) {
    row.problem = "cannot write the source files";
    return row;
  }
  const fs::path log = root / "run.log";
  // Each run lands in a new folder, and none is deleted before the row
  // ends: ext4 without a journal skips inodes freed in the last minute
  // when it looks for a free one, looking each up, so landing into a
  // folder just emptied times that search rather than the landing. The
  // side that first creates files near such inodes pays for the search
  // (it takes them up at last), the side after it much less, so who goes
  // first alternates, over an even number of runs.
  fs::create_directories(ours);
  fs::create_directories(peer);
  const auto land_ours = [&](const fs::path& folder, int run) -> bool {
    fs::create_directory(folder);
    SettleDisk();
    const auto ours_s = TimeProgram(DropCommand(folder, files), log);
    if (!ours_s || FileCount(folder) != files.size()) {
      row.problem = "velmora-host drop --files failed: " + Tail(log);
      return false;
    }
    if (run == 0) {
      for (const fs::path& f : files) {
        if (!SameBytes(folder / f.filename(), f)) {
          row.problem = "the dropped " + f.filename().string() + " differs from its source";
          return false;
        }
      }
    }
    row.ours_s.push_back(*ours_s);
    return true;
  };
  const auto land_peer = [&](const fs::path& folder) -> bool {
    fs::create_directory(folder);
    SettleDisk();
    const auto t0 = Clock::now();
    if (!DurableCopyAll(files, folder) || FileCount(folder) != files.size()) {
      row.problem = std::string("the per-file durable copy failed: ") + std::strerror(errno);
      return false;
    }
    row.peer_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
  };
  for (int run = 0; run < runs; ++run) {
    const fs::path ours_run = ours / ("run-" + std::to_string(run));
    const fs::path peer_run = peer / ("run-" + std::to_string(run));
    const bool ok = run % 2 == 0 ? land_ours(ours_run, run) && land_peer(peer_run)
                                 : land_peer(peer_run) && land_ours(ours_run, run);
    if (!ok) return row;
  }
  EmptyFolder(ours);
  EmptyFolder(peer);
  return row;
}

void RemoveQuietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The peak RSS velmora-host --json reports for the helper, in MiB; negative
// when the log holds none.
double HelperPeakRssMiB(const fs::path& log) {
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "\"PeakRssBytes\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr) / (1 << 20);
}

std::vector<Row> HundredThousandRows(const fs::path& root, const BenchOptions& options) {
  Row time{"files-100k", "<=1.0", {}, {}, "", ""};
  Row rss{"rss-100k", "<=96", {}, {1.0}, "MiB, the helper's peak RSS in that drop", ""};
  const int count = options.quick ? 5000 : 100000;
  constexpr std::uint64_t kBytes = 16 * 1024;
  time.unit_note = std::to_string(count) + " files of 16 KiB in one drop";
  // The paths go on velmora-host's command line, whose arguments the kernel
  // takes up to a quarter of the stack limit and never more than 6 MiB: the
  // sources stand in a folder with a short name, and the stack limit is
  // raised for the drop.
  const fs::path source = fs::temp_directory_path() / ("vf" + std::to_string(::getpid()));
  const fs::path ours = root / "ours", peer = root / "peer";
  fs::create_directories(source);
  const std::vector<fs::path> files = WriteNumberedFiles(source, "f%06d.bin", count, kBytes, 7);
  if (files.empty()) {
    time.problem = rss.problem = "cannot write the source files";
    RemoveQuietly(source);
    return {time, rss};
  }
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (256ull << 20)) {
    stack.rlim_cur = std::min<rlim_t>(256ull << 20, stack.rlim_max);
    ::setrlimit(RLIMIT_STACK, &stack);
  }
  const fs::path log = root / "run.log";
  fs::create_directories(ours);
  std::vector<std::string> argv = DropCommand(ours, files);
  argv.insert(argv.begin() + 2, "--json");
  SettleDisk();
  const auto ours_s = TimeProgram(argv, log);
  if (!ours_s || FileCount(ours) != files.size()) {
    time.problem = rss.problem = "velmora-host drop --files failed: " + Tail(log);
    RemoveQuietly(source);
    return {time, rss};
  }
  time.ours_s.push_back(*ours_s);
  const double mib = HelperPeakRssMiB(log);
  if (mib < 0) {
    rss.problem = "velmora-host --json gave no peak RSS";
  } else {
    rss.ours_s.push_back(mib);
  }

  fs::create_directories(peer);
  SettleDisk();
  const auto t0 = Clock::now();
  if (!DurableCopyAll(files, peer) || FileCount(peer) != files.size()) {
    time.problem = std::string("the per-file durable copy failed: ") + std::strerror(errno);
    RemoveQuietly(source);
    return {time, rss};
  }
  time.peer_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  EmptyFolder(ours);
  EmptyFolder(peer);
  RemoveQuietly(source);
  return {time, rss};
}

int Main(int argc, char** argv) {
  const std::optional<BenchOptions> options =
      ParseBenchOptions("velmora-filelist-bench", argc, argv);
  if (!options) return 2;
  const fs::path root = MakeBenchRoot("velmora-filelist-bench");
  if (root.empty()) return 1;

  std::vector<Row> rows;
  if (options->Wanted("hdrop-copy-1g")) rows.push_back(CopyBigRow(root / "big", *options));
  if (options->Wanted("hdrop-many-small")) rows.push_back(ManySmallRow(root / "small", *options));
  if (options->Wanted("files-100k") || options->Wanted("rss-100k")) {
    for (Row& row : HundredThousandRows(root / "100k", *options)) rows.push_back(std::move(row));
  }
  return FinishBench("velmora-filelist-bench", rows, root);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::Main(argc, argv); }
