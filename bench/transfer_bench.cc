// The transfer-helper's landing path against the tools a user would compare
// it with, measured in the same run on the same disk. Each row alternates
// ours and the peer at least five times and reports min and median; the
// ratio is of the medians.
//
//   virtual-many-small     2,000 virtual files of 16 KiB through velmora-host
//                          drop, against a durable per-file copy (copy, fsync
//                          the file, fsync the folder)        target <= 1.5
//   virtual-many-small-cp  the same against `cp` + `sync -f`  report
//   many-small-durable-{stream,block,filelist}
//                          2,000 x 16 KiB as virtual streams, memory blocks
//                          and a file list, each against the durable
//                          per-file copy                       target <= 0.6
//   many-small-journaled-{stream,block,filelist}
//                          the same on a journaled ext4 that the bench makes
//                          in a loop-mounted image (root only; skipped with
//                          a line saying so otherwise)         target <= 0.6
//   many-small-cp-{stream,block,filelist}
//                          the same three on the bench's disk against `cp`
//                          + `sync -f`                         target <= 4
//   virtual-scaling        per-file time at 10,000 files against per-file
//                          time at 100 files                  target <= 1.25
//   state-bytes            bytes the helper writes landing 10,000 x 16 KiB
//                          against the landed bytes           target <= 3
//   virtual-stream-1g      a 1 GiB virtual stream against
//                          `cat SRC | cat > DST; sync DST`    target <= 1.3
//   virtual-block-1g       the helper landing a 1 GiB memory block that the
//                          source holds, against `cp` + `sync DST`
//                                                             target <= 1.3
//   host-cpu               velmora-host's CPU in the 2,000-file drop against
//                          the helper's                       target <= 0.1
//   transfer-rss           the helper's peak RSS landing a 4 GiB stream, in
//                          MiB                                target <= 32
//
// Usage: velmora-transfer-bench [--quick] [--runs N] [--dir FOLDER] [--only ROW]...
//   --quick   smaller sizes (200 / 1,000 files, 64 MiB streams, 256 MiB for
//             the RSS row) and three runs, to see that everything works
//   --dir     where sources and targets go (default: the temporary folder);
//             the disk under it is the disk measured
//   --only    only the rows measured together with ROW (virtual-many-small,
//             many-small-durable, virtual-scaling, virtual-stream-1g,
//             transfer-rss)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Settings {
  bool quick = false;
  int runs = 5;
  fs::path dir = fs::temp_directory_path();
  std::size_t many_files = 2000;
  std::size_t scaling_small = 100;
  std::size_t scaling_large = 10000;
  std::uint64_t stream_bytes = 1ull << 30;
  std::uint64_t rss_bytes = 4ull << 30;
};

constexpr std::size_t kSmallFileBytes = 16 * 1024;

fs::path BinDir() { return fs::canonical("/proc/self/exe").parent_path(); }

// Runs `argv` with stdout into `out` (when not empty) and stderr kept;
// returns the exit code, or -1 when it could not start.
int Run(const std::vector<std::string>& argv, const fs::path& out = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Shell(const std::string& command) { return Run({"/bin/sh", "-c", command}); }

std::string Quoted(const fs::path& p) {
  std::string quoted = "'";
  quoted += p.string();
  quoted += '\'';
  return quoted;
}

void Fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

// Sources are random bytes, so no file system can shortcut them; both sides
// read the same sources, which the page cache then holds alike for both.
void WriteRandomFile(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(64 * 1024);
  while (size > 0) {
    for (auto& v : block) v = random();
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

std::vector<fs::path> SmallSources(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  std::mt19937_64 random(count);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(folder / ("file-" + std::to_string(i) + ".bin"));
    if (!fs::exists(paths.back()) || fs::file_size(paths.back()) != kSmallFileBytes) {
      WriteRandomFile(paths.back(), kSmallFileBytes, random);
    }
  }
  return paths;
}

struct DropResult {
  bool ok = false;
  double seconds = 0;
  nlohmann::json json;
};

DropResult Drop(const Settings& s, const fs::path& target, const std::vector<fs::path>& sources,
                const std::string& medium) {
  Fresh(target);
  std::vector<std::string> argv = {(BinDir() / "velmora-host").string(),
                                   "drop",
                                   "--json",
                                   "--into",
                                   target.string(),
                                   "--timeout",
                                   "3600000"};
  // "files": a file list of the sources; otherwise virtual files of that
  // medium.
  if (medium == "files") {
    argv.push_back("--files");
  } else {
    argv.insert(argv.end(), {"--virtual-medium", medium, "--virtual"});
  }
  for (const fs::path& p : sources) argv.push_back(p.string());
  const fs::path out = s.dir / "velmora-bench-drop.json";
  const auto started = Clock::now();
  const int code = Run(argv, out);
  DropResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::ifstream in(out);
  r.json = nlohmann::json::parse(in, nullptr, false);
  r.ok = code == 0 && r.json.is_object() && r.json.value("Status", "") == "Completed";
  if (!r.ok) std::fprintf(stderr, "velmora-transfer-bench: drop failed (exit %d)\n", code);
  return r;
}

// The peer of virtual-many-small: each file copied, fsynced, and its folder
// fsynced, as a careful program makes each file durable on its own.
double DurableCopy(const std::vector<fs::path>& sources, const fs::path& target) {
  Fresh(target);
  const auto started = Clock::now();
  const int folder = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  for (const fs::path& source : sources) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const fs::path to = target / source.filename();
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A short read is the end of the file.
    for (std::size_t got = buffer.size(); got == buffer.size();) {
      if (velmora::Failed(velmora::platform::ReadWhole(in, buffer.data(), buffer.size(), &got)) ||
          velmora::Failed(velmora::platform::WriteWhole(out, buffer.data(), got))) {
        break;
      }
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
    ::fsync(folder);
  }
  ::close(folder);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// A journaled ext4 (mkfs.ext4's defaults: a journal, data=ordered) in a
// sparse image file, loop-mounted at `mount_point` for the life of the
// object. Mounting needs root; `problem` says why it could not be made.
class JournaledImage {
 public:
  JournaledImage(const fs::path& image, const fs::path& mount_point)
      : image_(image), mount_point_(mount_point) {
    if (::geteuid() != 0) {
      problem_ = "mounting a loop image needs root";
      return;
    }
    fs::create_directories(mount_point);
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    std::error_code error;
    fs::resize_file(image, 2ull << 30, error);  // sparse: only what is written takes room
    if (error || Shell("mkfs.ext4 -q -F " + Quoted(image) + " >/dev/null 2>&1") != 0) {
      problem_ = "mkfs.ext4 of the image failed";
      return;
    }
    if (Shell("mount -o loop " + Quoted(image) + " " + Quoted(mount_point) + " 2>/dev/null") != 0) {
      problem_ = "mount -o loop failed (no loop device?)";
      return;
    }
    mounted_ = true;
  }
  ~JournaledImage() {
    if (mounted_) Shell("umount " + Quoted(mount_point_));
    std::error_code error;
    fs::remove(image_, error);
  }
  JournaledImage(const JournaledImage&) = delete;
  JournaledImage& operator=(const JournaledImage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }

 private:
  fs::path image_, mount_point_;
  bool mounted_ = false;
  std::string problem_;
};

double Timed(const std::function<void()>& work) {
  const auto started = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - started).count();
}

struct Stats {
  double min = 0, median = 0;
};

Stats Of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return {values.front(), n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2};
}

struct Row {
  std::string name;
  std::string ours_what, peer_what;
  std::vector<double> ours, peer;  // seconds, or another unit for peerless rows
  std::string unit = "s";
  std::string target;
  double ratio = 0;
  bool peerless = false;
};

void PrintRow(const Row& r) {
  const Stats o = Of(r.ours);
  if (r.peerless) {
    std::printf("%-22s %-42s min %10.3f  median %10.3f %s\n", r.name.c_str(), r.ours_what.c_str(),
                o.min, o.median, r.unit.c_str());
  } else {
    const Stats p = Of(r.peer);
    std::printf("%-22s %-42s min %10.3f  median %10.3f %s\n", r.name.c_str(), r.ours_what.c_str(),
                o.min, o.median, r.unit.c_str());
    std::printf("%-22s %-42s min %10.3f  median %10.3f %s\n", "", r.peer_what.c_str(), p.min,
                p.median, r.unit.c_str());
  }
  std::fflush(stdout);
}

// Ours and the peer, alternating, `runs` times each.
void Alternate(int runs, Row* row, const std::function<double()>& ours,
               const std::function<double()>& peer) {
  for (int i = 0; i < runs; ++i) {
    row->ours.push_back(ours());
    row->peer.push_back(peer());
  }
  row->ratio = Of(row->ours).median / std::max(Of(row->peer).median, 1e-9);
}

int Main(int argc, char** argv) {
  Settings s;
  std::vector<std::string> only;  // the rows' first names; all when empty
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      s.quick = true;
    } else if (a == "--runs" && i + 1 < argc) {
      s.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      s.dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: velmora-transfer-bench [--quick] [--runs N] [--dir FOLDER] "
                   "[--only ROW]...\n");
      return 2;
    }
  }
  if (s.quick) {
    s.many_files = 200;
    s.scaling_large = 1000;
    s.stream_bytes = 64ull << 20;
    s.rss_bytes = 256ull << 20;
    s.runs = std::min(s.runs, 3);
  }
  const fs::path root = s.dir / ("velmora-transfer-bench-" + std::to_string(::getpid()));
  s.dir = root;
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  const fs::path target = root / "target";
  const fs::path peer_target = root / "peer";

  std::vector<Row> rows;
  bool all_ok = true;
  // Rows measured together are asked for by the first one's name.
  const auto wanted = [&](const char* first_row) {
    return only.empty() || std::find(only.begin(), only.end(), first_row) != only.end();
  };

  // virtual-many-small, -cp and host-cpu from the same drops.
  if (wanted("virtual-many-small")) {
    const auto sources = SmallSources(root / "small", s.many_files);
    const std::string what = std::to_string(s.many_files) + " x 16 KiB virtual files";
    Row durable{
        "virtual-many-small", what, "copy + fsync file + fsync folder", {}, {}, "s", "<=1.5"};
    Row cp{"virtual-many-small-cp", what, "cp + sync -f", {}, {}, "s", "report"};
    Row cpu{"host-cpu", "velmora-host CPU", "velmora-transfer CPU", {}, {}, "s", "<=0.1"};
    for (int i = 0; i < s.runs; ++i) {
      const DropResult d = Drop(s, target, sources, "stream");
      all_ok = all_ok && d.ok;
      durable.ours.push_back(d.seconds);
      cp.ours.push_back(d.seconds);
      if (d.ok) {
        cpu.ours.push_back(d.json["HostCpuSeconds"].get<double>());
        cpu.peer.push_back(d.json["Helper"]["CpuSeconds"].get<double>());
      }
      durable.peer.push_back(DurableCopy(sources, peer_target));
      Fresh(peer_target);
      cp.peer.push_back(Timed([&] {
        Shell("cp " + Quoted(root / "small") + "/* " + Quoted(peer_target) + " && sync -f " +
              Quoted(peer_target));
      }));
    }
    for (Row* r : {&durable, &cp, &cpu}) {
      r->ratio = Of(r->ours).median / std::max(Of(r->peer).median, 1e-9);
      PrintRow(*r);
      rows.push_back(*r);
    }
  }

  // many-small-durable, -journaled and -cp: one run of small files as
  // virtual streams, memory blocks and a file list, on the bench's disk and
  // on a journaled ext4, alternating with the peers.
  if (wanted("many-small-durable")) {
    const auto sources = SmallSources(root / "small", s.many_files);
    const std::string count = std::to_string(s.many_files) + " x 16 KiB ";
    struct Medium {
      const char* name;  // of the row
      const char* drop;  // velmora-host's medium, or "files"
      const char* what;
    };
    const Medium media[] = {{"stream", "stream", "virtual streams"},
                            {"block", "hglobal", "memory blocks"},
                            {"filelist", "files", "listed files"}};
    const auto measure = [&](const fs::path& disk, const std::string& prefix, bool with_cp) {
      for (const Medium& m : media) {
        const std::string what = count + m.what;
        Row durable{prefix + m.name, what, "copy + fsync file + fsync folder", {}, {}, "s",
                    "<=0.6"};
        Row cp{std::string("many-small-cp-") + m.name, what, "cp + sync -f", {}, {}, "s", "<=4"};
        const fs::path ours_target = disk / "target";
        const fs::path peer = disk / "peer";
        for (int i = 0; i < s.runs; ++i) {
          const DropResult d = Drop(s, ours_target, sources, m.drop);
          all_ok = all_ok && d.ok;
          durable.ours.push_back(d.seconds);
          cp.ours.push_back(d.seconds);
          durable.peer.push_back(DurableCopy(sources, peer));
          if (with_cp) {
            Fresh(peer);
            cp.peer.push_back(Timed([&] {
              Shell("cp " + Quoted(root / "small") + "/* " + Quoted(peer) + " && sync -f " +
                    Quoted(peer));
            }));
          }
        }
        Fresh(ours_target);
        Fresh(peer);
        for (Row* r : {&durable, &cp}) {
          if (r == &cp && !with_cp) continue;
          r->ratio = Of(r->ours).median / std::max(Of(r->peer).median, 1e-9);
          PrintRow(*r);
          rows.push_back(*r);
        }
      }
    };
    measure(root, "many-small-durable-", /*with_cp=*/true);
    JournaledImage journaled(root / "journaled.img", root / "journaled");
    if (journaled.mounted()) {
      measure(root / "journaled", "many-small-journaled-", /*with_cp=*/false);
    } else {
      std::printf("%-22s skipped: %s\n", "many-small-journaled", journaled.problem().c_str());
    }
  }

  // virtual-scaling and state-bytes.
  if (wanted("virtual-scaling")) {
    const auto few = SmallSources(root / "few", s.scaling_small);
    const auto many = SmallSources(root / "many", s.scaling_large);
    Row scaling{"virtual-scaling",
                "per file at " + std::to_string(s.scaling_large) + " files",
                "per file at " + std::to_string(s.scaling_small) + " files",
                {},
                {},
                "ms",
                "<=1.25"};
    Row bytes{"state-bytes",
              "bytes written landing " + std::to_string(s.scaling_large),
              "landed bytes",
              {},
              {},
              "MB",
              "<=3"};
    const double landed = static_cast<double>(s.scaling_large * kSmallFileBytes);
    for (int i = 0; i < s.runs; ++i) {
      const DropResult large = Drop(s, target, many, "stream");
      all_ok = all_ok && large.ok;
      scaling.ours.push_back(large.seconds * 1000 / static_cast<double>(s.scaling_large));
      if (large.ok) {
        // Stream content is spliced into the part files, which no write call
        // counts: what the helper wrote is the landed bytes plus its writes.
        const double written = landed + large.json["Helper"]["WrittenBytes"].get<double>();
        bytes.ours.push_back(written / 1e6);
        bytes.peer.push_back(landed / 1e6);
      }
      const DropResult small = Drop(s, target, few, "stream");
      all_ok = all_ok && small.ok;
      scaling.peer.push_back(small.seconds * 1000 / static_cast<double>(s.scaling_small));
    }
    for (Row* r : {&scaling, &bytes}) {
      r->ratio = Of(r->ours).median / std::max(Of(r->peer).median, 1e-9);
      PrintRow(*r);
      rows.push_back(*r);
    }
  }

  // virtual-stream-1g and virtual-block-1g.
  if (wanted("virtual-stream-1g")) {
    const fs::path big = root / "big.bin";
    std::mt19937_64 random(7);
    WriteRandomFile(big, s.stream_bytes, random);
    const std::string size = std::to_string(s.stream_bytes >> 20) + " MiB";
    Row stream{"virtual-stream-1g",
               "a " + size + " virtual stream",
               "cat SRC | cat > DST; sync",
               {},
               {},
               "s",
               "<=1.3"};
    Alternate(
        s.runs, &stream,
        [&] {
          const DropResult d = Drop(s, target, {big}, "stream");
          all_ok = all_ok && d.ok;
          return d.seconds;
        },
        [&] {
          Fresh(peer_target);
          return Timed([&] {
            Shell("cat " + Quoted(big) + " | cat > " + Quoted(peer_target / "big.bin") + "; sync " +
                  Quoted(peer_target / "big.bin"));
          });
        });
    PrintRow(stream);
    rows.push_back(stream);
    // A source holds its global memory before the drop starts (velmora-host
    // fills the sealed block before it starts the helper), so this row times
    // the helper: from its start to its end, as velmora-host saw them.
    Row block{"virtual-block-1g",
              "a " + size + " memory block (helper)",
              "cp SRC DST; sync DST",
              {},
              {},
              "s",
              "<=1.3"};
    Alternate(
        s.runs, &block,
        [&] {
          const DropResult d = Drop(s, target, {big}, "hglobal");
          all_ok = all_ok && d.ok;
          return d.ok ? d.json["Helper"]["Seconds"].get<double>() : d.seconds;
        },
        [&] {
          Fresh(peer_target);
          return Timed([&] {
            Shell("cp " + Quoted(big) + " " + Quoted(peer_target / "big.bin") + " && sync " +
                  Quoted(peer_target / "big.bin"));
          });
        });
    PrintRow(block);
    rows.push_back(block);
    fs::remove(big);
    Fresh(target);
    Fresh(peer_target);
  }

  // transfer-rss.
  if (wanted("transfer-rss")) {
    const fs::path huge = root / "huge.bin";
    std::mt19937_64 random(11);
    WriteRandomFile(huge, s.rss_bytes, random);
    Row rss{"transfer-rss",
            "peak RSS landing a " + std::to_string(s.rss_bytes >> 20) + " MiB stream",
            "",
            {},
            {},
            "MiB",
            "<=32"};
    rss.peerless = true;
    const DropResult d = Drop(s, target, {huge}, "stream");
    all_ok = all_ok && d.ok;
    if (d.ok) rss.ours.push_back(d.json["Helper"]["PeakRssBytes"].get<double>() / (1 << 20));
    rss.ratio = Of(rss.ours).median;
    PrintRow(rss);
    rows.push_back(rss);
    fs::remove(huge);
  }

  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("ratio %s %.3f target %s\n", r.name.c_str(), r.ratio, r.target.c_str());
  }
  fs::remove_all(root);
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
