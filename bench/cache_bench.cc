// Preview cache benchmarks, each against a named peer measured in the same run:
//   CacheHitRoundTrip: a cache hit answered by velmora-preview through the
//     shared block and events, against LookupCache decoding the same cached
//     file in this process (the protocol's overhead; target at most 1.2).
//   PruneCache50k: PruneCache over 50,000 cache files (10,000 with --quick),
//     against `find DIR -type f -printf '%A@ %s\n' | sort -n`: listing the
//     same folder with each file's access time and size, oldest first
//     (target at most 1.0).
// Besides the table it prints one `ratio <name> <ours/peer> target <bound>`
// line per row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "platform/process/child_process.h"
#include "platform/text.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "preview/preview_block.h"

extern char** environ;

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;
using bench::MakeTempFolder;
using bench::UsePrivateRuntimeFolder;

// Set by main (--quick) and by the benchmarks, for the ratio lines main
// prints after the table.
std::size_t g_prune_entries = 50'000;
// 0 means not measured: a benchmark that was filtered out or gave up early leaves it so, and main
// then prints no ratio line.
double g_ratio_round_trip = 0;
double g_ratio_prune = 0;
using Clock = std::chrono::steady_clock;

// Copies through memcpy, so the offset need not be aligned for a 32-bit store.
void Store(std::uint8_t* block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block + offset, &value, 4);
}

// Writes the UTF-16LE bytes and nothing else, neither length nor terminator; the path has to fit
// the field at `offset`.
void PutText(std::uint8_t* block, std::size_t offset, const fs::path& path) {
  const std::string bytes = platform::ToUtf16LeBytes(platform::FromUtf8(path.string()));
  std::memcpy(block + offset, bytes.data(), bytes.size());
}

// Plays the host's side of the shared-block protocol. The library may call this function several
// times with growing iteration counts until the minimum time is reached, so each complete call
// sets up its own folder, objects and helper and removes them at the end; the ratio kept is that
// of the last call.
void CacheHitRoundTrip(benchmark::State& state) {
  const fs::path root = MakeTempFolder("velmora-bench-hit-");
  // Comes before the named objects are created and the helper starts, so both processes look for
  // them in the same private folder.
  UsePrivateRuntimeFolder(root);
  const fs::path text = root / "notes.md";
  std::ofstream(text) << "# Benchmark\n\nA cached preview served again and again.\n";

  PreviewJob job;
  job.Width = job.Height = 512;
  job.Path = platform::FromUtf8(text.string());
  job.CacheDirectory = platform::FromUtf8((root / "preview-cache-v1").string());
  FileIdentity identity;
  PreviewStatus status;
  // Fills the cache once, outside the timing, so that both sides find the entry there.
  if (!GetFileIdentity(job.Path, &identity) || !FillCache(job, identity, &status)) {
    state.SkipWithError("cannot fill the cache");
    return;
  }

  platform::FileMapping map;
  platform::NamedEvent request, response, shutdown;
  const std::u16string name = u"bench-hit";
  // The objects exist before the helper starts, so it can open them by name. Request and response
  // reset themselves after releasing one wait, which gives one wake-up per round; shutdown is
  // manual and stays set once raised.
  if (Failed(map.Create(name + kMapSuffix, kBlockBytes)) || Failed(map.Map(kBlockBytes)) ||
      Failed(request.Create(name + kRequestSuffix, platform::EventReset::Auto)) ||
      Failed(response.Create(name + kResponseSuffix, platform::EventReset::Auto)) ||
      Failed(shutdown.Create(name + kShutdownSuffix, platform::EventReset::Manual))) {
    state.SkipWithError("cannot create the shared objects");
    return;
  }
  std::uint8_t* block = map.data();
  Store(block, kMagicOffset, kBlockMagic);
  Store(block, kVersionOffset, kBlockVersion);
  Store(block, kWidthLimit.offset, job.Width);
  Store(block, kHeightLimit.offset, job.Height);
  Store(block, kUseCacheOffset, 1);
  // Sets these limits to their upper bound so that none of them is tighter than the protocol
  // allows. The key revision is in this list too and is overwritten with the job's own value
  // below, so that later store must stay after the loop.
  for (const BlockLimit* limit :
       {&kMaxImageFileMiBLimit, &kMaxImageSideLimit, &kMaxImageMegapixelsLimit, &kMaxDecodeMiBLimit,
        &kCacheMaxMiBLimit, &kCacheMaxEntriesLimit, &kMaxPreviewKiBLimit, &kCacheMaxAgeDaysLimit,
        &kKeyRevisionLimit}) {
    Store(block, limit->offset, limit->high);
  }
  Store(block, kCacheEdgeLimit.offset, job.CacheEdge);
  Store(block, kDpiLimit.offset, job.Dpi);
  Store(block, kKeyRevisionLimit.offset, job.KeyRevision);
  PutText(block, kPathOffset, text);
  PutText(block, kCacheDirectoryOffset, root / "preview-cache-v1");
  // Reads the job back out of the block, so the in-process lookup works with the values the helper
  // is given and not with the original `job`.
  const PreviewJob wire = ReadJob(block);

  platform::ChildProcess helper;
  // The name passed here has to match the prefix used for the mapping and the events above.
  if (Failed(platform::ChildProcess::Start(
          {std::string(VELMORA_BIN_DIR) + "/velmora-preview", "--shared", "bench-hit"}, &helper))) {
    state.SkipWithError("cannot start velmora-preview");
    return;
  }

  std::vector<std::uint8_t> out(kPixelsBytes);
  Clock::duration protocol{}, in_process{};
  std::uint64_t token = 0;
  // The library's own time covers both halves of the loop body, so the two sides are summed
  // separately and reported as counters.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ++token;
    // The token has to be in the block before the event is set, as the helper may read it at once.
    // It goes up by one per round, starting at 1, so no request repeats an earlier number.
    std::memcpy(block + kRequestTokenOffset, &token, sizeof token);
    request.Set();
    // The result is the index of the event that fired; anything but 0 means that the response did
    // not come within 30 seconds.
    if (platform::WaitForEvents({&response}, std::chrono::seconds(30)) != 0) {
      state.SkipWithError("no answer");
      break;
    }
    std::uint32_t height, stride;
    std::memcpy(&height, block + kResultHeightOffset, 4);
    std::memcpy(&stride, block + kResultStrideOffset, 4);
    // Copying the pixels out counts as protocol time, since a host needs its own copy before the
    // next request may overwrite the block.
    std::memcpy(out.data(), block + kPixelsOffset, static_cast<std::size_t>(height) * stride);
    const auto t1 = Clock::now();
    PreviewBitmap bitmap;
    if (!LookupCache(wire, identity, bitmap)) {
      state.SkipWithError("in-process lookup missed");
      break;
    }
    // Keeps the compiler from dropping a decode whose result is otherwise unused.
    benchmark::DoNotOptimize(bitmap.Pixels.data());
    const auto t2 = Clock::now();
    protocol += t1 - t0;
    in_process += t2 - t1;
  }
  std::uint32_t source;
  // Looks at the source left by the last answer: a helper that rendered the document anew would
  // make the ratio compare different work.
  std::memcpy(&source, block + kResultSourceOffset, 4);
  if (source != static_cast<std::uint32_t>(PreviewSource::CachedDocument)) {
    state.SkipWithError("the helper did not answer from the cache");
  }
  const double n = static_cast<double>(state.iterations());
  const double protocol_us = std::chrono::duration<double, std::micro>(protocol).count() / n;
  const double local_us = std::chrono::duration<double, std::micro>(in_process).count() / n;
  state.counters["protocol_us"] = protocol_us;
  state.counters["in_process_us"] = local_us;
  state.counters["ratio"] = protocol_us / local_us;
  g_ratio_round_trip = protocol_us / local_us;
  shutdown.Set();
  // Gives the helper about a second (1000 tries, 1 ms apart) to leave before the objects are
  // removed.
  for (int i = 0; i < 1000; ++i) {
    int code;
    if (helper.TryWait(&code) == S_OK) break;
    ::usleep(1000);
  }
  // Frees the fixed names so that the next call of this benchmark can create them again.
  map.Remove();
  request.Remove();
  response.Remove();
  shutdown.Remove();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(CacheHitRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// `find DIR -type f -printf '%A@ %s\n' | sort -n > /dev/null`: what a
// script would run to find the oldest entries.
Clock::duration TimeFind(const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The folder is handed over as $0 instead of being pasted into the script, so spaces or quotes
  // in it need no escaping. The access time comes first on the line, which is what sort -n orders
  // by.
  const std::string script = "find \"$0\" -type f -printf '%A@ %s\\n' | sort -n";
  const std::string d = dir.string();
  const char* argv[] = {"sh", "-c", script.c_str(), d.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid;
  // A shell that cannot be started gives a zero duration.
  if (posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {};
  }
  int status;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return Clock::now() - t0;
}

// Measures a prune that finds nothing to delete, so each iteration scans the same folder. The
// limits are set for that: 50,000 entries are at the limit and not over it, one byte each is far
// below 4096 MiB, and fresh files are far younger than 365 days.
void PruneCache50k(benchmark::State& state) {
  const fs::path root = MakeTempFolder("velmora-bench-prune-");
  const fs::path dir = root / "preview-cache-v1";
  fs::create_directories(dir);
  const std::size_t kEntries = g_prune_entries;
  for (std::size_t i = 0; i < kEntries; ++i) {
    char name[80];
    // Gives 64 hex digits and the extension, so 255 becomes 62 zeros, ff and .png. With the
    // terminator that is 69 characters, within the 80 of the buffer.
    std::snprintf(name, sizeof name, "%064zx.png", i);
    std::ofstream(dir / name) << 'x';
  }
  PreviewJob job;
  job.CacheDirectory = platform::FromUtf8(dir.string());
  job.CacheMaxEntries = 50'000;
  job.CacheMaxMiB = 4096;
  job.CacheMaxAgeDays = 365;
  Clock::duration prune{}, find{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    PruneCache(job);
    prune += Clock::now() - t0;
    find += TimeFind(dir);
  }
  std::size_t left = 0;
  // Counts what is left: a deletion would have made later rounds cheaper for both sides.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++left;
  if (left != kEntries) state.SkipWithError("pruning deleted files it should keep");
  const double n = static_cast<double>(state.iterations());
  const double prune_ms = std::chrono::duration<double, std::milli>(prune).count() / n;
  const double find_ms = std::chrono::duration<double, std::milli>(find).count() / n;
  state.counters["prune_ms"] = prune_ms;
  state.counters["find_ms"] = find_ms;
  state.counters["ratio"] = prune_ms / find_ms;
  g_ratio_prune = prune_ms / find_ms;
  std::error_code ec;
  fs::remove_all(root, ec);
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// create the thousands of files anew each time.
BENCHMARK(PruneCache50k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace velmora::preview

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Takes --quick out of the arguments, because the library would report it as unrecognized. The
    // entry count has to be set before the benchmarks run.
    if (std::strcmp(argv[i], "--quick") == 0) {
      velmora::preview::g_prune_entries = 10'000;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (velmora::preview::g_ratio_round_trip > 0) {
    std::printf("ratio cache-hit-round-trip %.2f target <=1.2\n",
                velmora::preview::g_ratio_round_trip);
  }
  if (velmora::preview::g_ratio_prune > 0) {
    std::printf("ratio prune-50k %.2f target <=1.0\n", velmora::preview::g_ratio_prune);
  }
  return 0;
}
