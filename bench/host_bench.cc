// What velmora-host itself costs a user, beside the helpers it drives:
//
//   image-whole-command  `velmora-host preview` of a 24 MP JPEG into a 512 box,
//                        the whole command (the host, the helper's start, the
//                        decode, the PNG written), against `vipsthumbnail -s
//                        512` of the same file; target <= 1.2.
//   rss-100k-host        velmora-host's peak resident memory in one file-list
//                        drop of 100,000 x 16 KiB with --json, against its
//                        64 MiB budget; target <= 1.0. The helper's peak in
//                        the same drop (against 96 MiB) is rss-100k-transfer.
//
// --quick: a 6 MP photo and 10,000 files.
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/photo.h"

namespace fs = std::filesystem;
using velmora::bench::Row;

namespace {

// Runs `argv` with its standard output in `out`; true when it ended with 0.
bool RunTo(const std::vector<std::string>& argv, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    std::FILE* file = std::freopen(out.c_str(), "w", stdout);
    if (file == nullptr) ::_exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number after `"key":` in a --json report. The kernel's count of each
// process alone: a waited-for child's rusage would fold in the helper.
std::uint64_t JsonNumber(const fs::path& json, const std::string& key) {
  std::ifstream in(json);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string quoted = "\"" + key + "\":";
  const std::size_t at = text.find(quoted);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + quoted.size()));
}

Row ImageWholeCommand(const fs::path& root, bool quick) {
  Row row{"image-whole-command", "<=1.2", {}, {}, "s, the whole command", {}};
  const fs::path photo = root / "photo.jpg";
  if (!velmora::bench::MakePhoto(photo.string(), quick ? 3000 : 6000, quick ? 2000 : 4000)) {
    row.problem = "cannot make the photo";
    return row;
  }
  const fs::path log = root / "preview.log";
  const std::vector<std::string> ours = {velmora::bench::HostBinary(),
                                         "preview",
                                         photo.string(),
                                         "--box",
                                         "512x512",
                                         "--no-cache",
                                         "--out",
                                         (root / "out").string(),
                                         "--overwrite",
                                         "-q"};
  const std::vector<std::string> peer = {
      "vipsthumbnail", photo.string(), "-s", "512", "-o", (root / "thumb.jpg").string()};
  const int runs = quick ? 5 : 11;
  // One of each first, so that both find the photo's pages cached.
  if (!velmora::bench::TimeProgram(ours, log) || !velmora::bench::TimeProgram(peer, log)) {
    row.problem = "a run failed: " + velmora::bench::Tail(log);
    return row;
  }
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool ours_now = (i + k) % 2 == 0;
      const auto seconds = velmora::bench::TimeProgram(ours_now ? ours : peer, log);
      if (!seconds) {
        row.problem = "a run failed: " + velmora::bench::Tail(log);
        return row;
      }
      (ours_now ? row.ours_s : row.peer_s).push_back(*seconds);
    }
  }
  return row;
}

std::vector<Row> Rss100k(const fs::path& root, bool quick) {
  Row host{"rss-100k-host", "<=1.0", {}, {}, "MiB of velmora-host / 64 MiB", {}};
  Row helper{"rss-100k-transfer", "<=1.0", {}, {}, "MiB of velmora-transfer / 96 MiB", {}};
  const int files = quick ? 10'000 : 100'000;
  const fs::path sources = root / "sources";
  const fs::path into = root / "into";
  fs::create_directories(sources);
  fs::create_directories(into);
  const fs::path list = root / "list.txt";
  {
    std::ofstream paths(list);
    const std::string content(16 * 1024, 'x');
    for (int i = 0; i < files; ++i) {
      const fs::path path = sources / ("file-" + std::to_string(i) + ".bin");
      std::ofstream(path, std::ios::binary) << content;
      paths << path.string() << '\n';
    }
  }
  velmora::bench::SettleDisk();
  const fs::path json = root / "drop.json";
  const bool ran = RunTo({velmora::bench::HostBinary(), "drop", "--json", "--into", into.string(),
                          "--files-from", list.string()},
                         json);
  const std::uint64_t peak = JsonNumber(json, "HostPeakRssBytes");
  if (!ran || peak == 0) {
    host.problem = helper.problem = "the drop failed: " + velmora::bench::Tail(json);
    return {host, helper};
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  host.ours_s = {static_cast<double>(peak) / kMiB};
  host.peer_s = {64};
  helper.ours_s = {static_cast<double>(JsonNumber(json, "PeakRssBytes")) / kMiB};
  helper.peer_s = {96};
  return {host, helper};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const fs::path root = velmora::bench::MakeBenchRoot("velmora-host-bench");
  if (root.empty()) return 1;
  std::vector<Row> rows = {ImageWholeCommand(root, quick)};
  for (Row& row : Rss100k(root, quick)) rows.push_back(std::move(row));
  velmora::bench::PrintTable(rows);
  std::error_code error;
  fs::remove_all(root, error);
  return 0;
}
