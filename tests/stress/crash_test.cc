// Crash consistency: drops of every kind (virtual files, a file list with a
// picture its source writes again after the drop, both with a run of small
// files that are finalised in groups, a PNG picture, a download from
// loopback nginx) into a folder that already holds files, some of the same
// names, velmora-transfer killed with SIGKILL at a random moment of each
// run. Whatever moment the kill lands on, a file under a final name is
// complete and byte-identical to a source, nothing that was there before
// changed, only part files are left over, the state file is whole whenever
// the host reads it, and no transfer slot or download-queue slot stays taken.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "host/serving/browser_source.h"
#include "platform/crypto/credential.h"
#include "platform/text.h"
#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

// A velmora-transfer run takes one adapter, so the kinds take turns.
enum Kind { kVirtual, kFileList, kPicture, kDownload, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"virtual", "file-list", "picture",
                                                        "download"};
constexpr char kDownloadHost[] = "127.0.0.1";
constexpr char kPicturePrefix[] = "拖入图片_";
// Virtual-file and file-list runs also land this many small files each.
constexpr int kSmallFiles = 16;

// What may lie under a final name that came from one source: the name it
// asked for or "stem (n).ext", holding exactly one of `contents`, marked as
// coming from `origin` when that is set.
struct Source {
  std::string name;
  std::vector<std::string> contents;
  // The helper names a dropped picture by the time it lands it.
  bool picture_name = false;
  std::string origin;
};

// The origin mark of a file; "<none>" when it has none.
std::string OriginOf(const fs::path& path) {
  char value[4096];
  const ssize_t n = ::lgetxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// Where the drops of virtual files and file lists say they came from.
constexpr char kSourcePage[] = "https://mail.example.org/attachments/7";

bool NameComesFrom(const std::string& landed, const Source& source) {
  if (source.picture_name) {
    return landed.starts_with(kPicturePrefix) && landed.ends_with(".png");
  }
  const std::string stem = fs::path(source.name).stem().string();
  const std::string extension = fs::path(source.name).extension().string();
  return landed == source.name ||
         (landed.starts_with(stem + " (") && landed.ends_with(")" + extension));
}

const Source* SourceOf(const std::string& landed, const std::vector<Source>& sources) {
  for (const Source& s : sources) {
    if (NameComesFrom(landed, s)) return &s;
  }
  return nullptr;
}

bool HoldsOneOf(const std::string& bytes, const Source& source) {
  for (const std::string& c : source.contents) {
    if (bytes == c) return true;
  }
  return false;
}

// One run's drop: what it offers, what its source does meanwhile, and what
// may land.
struct Plan {
  std::vector<Source> sources;
  std::size_t landed_when_whole = 0;
  // A file-list run: the name the late, larger copy must have replaced.
  std::string reconciled_name;
  std::string reconciled_content;
  // A download: the address its retry credential must hold.
  std::string retry_url;
};

class CrashStress : public StressTest {
 protected:
  void SetUp() override {
    StressTest::SetUp();
    // The helper honours the proxy variables; loopback is reached directly.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  }

  Plan PlanVirtual(int run, std::mt19937& random, HelperRun& helper) {
    std::vector<VirtualFile> files = {
        Streamed(u"a.txt", PatternBytes(24 * 1024 + random() % 32768, 3 * run + 1), 4096,
                 Millis(2)),
        Streamed(u"report.bin", PatternBytes(96 * 1024 + random() % 65536, 3 * run + 2), 16 * 1024,
                 Millis(3)),
        Block(u"new.dat", PatternBytes(1 + random() % 4096, 3 * run + 3)),
    };
    if (random() % 2 == 0) files[2].stream = true;
    if (random() % 4 == 0) files[0].stream = false;  // a block, landed in one write
    // A run of small files, finalised in groups: a kill falls between their
    // flushes, their renames and their folder's flush.
    for (int i = 0; i < kSmallFiles; ++i) {
      VirtualFile small = Block(u"small-" + platform::FromUtf8(std::to_string(i)) + u".bin",
                                PatternBytes(1 + random() % 8192, 3 * run + 100 + i));
      small.stream = random() % 2 == 0;
      files.push_back(std::move(small));
    }
    OfferVirtualFiles(helper.server(), files);
    OfferUrl(helper.server(), kSourcePage);
    Plan plan;
    for (const VirtualFile& f : files) {
      plan.sources.push_back(
          {fs::path(std::u16string(f.name)).string(), {f.bytes}, false, kSourcePage});
    }
    plan.landed_when_whole = files.size();
    return plan;
  }

  // A file list from a folder of the source's own: one name the target
  // holds, a file the source is still writing when the drop starts, and a
  // picture of which the source writes a larger copy into the target after
  // the drop, for the reconciliation to take.
  Plan PlanFileList(int run, std::mt19937& random, HelperRun& helper,
                    host::BrowserSource& browser) {
    const fs::path from = MakeDir("source-" + std::to_string(run));
    const std::string collide = PatternBytes(8 * 1024 + random() % 32768, 5 * run + 1);
    const std::string notes = PatternBytes(64 * 1024 + random() % 131072, 5 * run + 2);
    const std::string picture = "cat-" + std::to_string(run) + ".png";
    const std::string small = PngPicture(48, 32 + random() % 16, static_cast<std::uint8_t>(run));
    const std::string large = PngPicture(96, 64 + random() % 32, static_cast<std::uint8_t>(run));
    WriteBytes(from / "a.txt", collide);
    WriteBytes(from / picture, small);
    const std::string notes_name = "notes-" + std::to_string(run) + ".txt";
    browser.WriteWhileDropping((from / notes_name).string(), notes, Millis(100 + random() % 200));
    const std::string late_name = fs::path(picture).stem().string() + " (2).png";
    browser.WriteAfterEndOperation((target() / late_name).string(), large,
                                   Millis(50 + random() % 100));
    std::vector<std::string> listed = {(from / "a.txt").string(), (from / notes_name).string(),
                                       (from / picture).string()};
    Plan plan;
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string name = "small-" + std::to_string(i) + ".bin";
      const std::string bytes = PatternBytes(1 + random() % 8192, 5 * run + 100 + i);
      WriteBytes(from / name, bytes);
      listed.push_back((from / name).string());
      plan.sources.push_back({name, {bytes}, false, kSourcePage});
    }
    OfferFileList(helper.server(), listed);
    OfferUrl(helper.server(), kSourcePage);
    // The late copy, when a kill leaves it, is the source's file, unmarked;
    // what the helper landed under the picture's name is marked.
    plan.sources.insert(plan.sources.end(), {{"a.txt", {collide}, false, kSourcePage},
                                             {notes_name, {notes}, false, kSourcePage},
                                             {late_name, {large}, false, ""},
                                             {picture, {small, large}, false, kSourcePage}});
    plan.landed_when_whole = 3 + kSmallFiles;
    plan.reconciled_name = picture;
    plan.reconciled_content = large;
    return plan;
  }

  Plan PlanPicture(int run, std::mt19937& random, HelperRun& helper) {
    const std::uint32_t side = 32 + random() % 160;
    const std::string png = PngPicture(side, side, static_cast<std::uint8_t>(run));
    OfferPng(helper.server(), png);
    Plan plan;
    plan.sources = {{kPicturePrefix, {png}, true, ""}};
    plan.landed_when_whole = 1;
    return plan;
  }

  // The name comes from the URL's path, one the target already holds.
  Plan PlanDownload(int run, std::mt19937& random, HelperRun& helper) {
    const std::string path = "/run-" + std::to_string(run) + "/report.bin";
    const std::string bytes = PatternBytes(128 * 1024 + random() % 262144, 7 * run + 1);
    fs::create_directories(www_ / ("run-" + std::to_string(run)));
    WriteBytes(www_ / path.substr(1), bytes);
    OfferUrl(helper.server(), downloads_.Url(path));
    helper.keys()["AllowHttp"] = "1";
    Plan plan;
    plan.sources = {{"report.bin", {bytes}, false, downloads_.Url(path)}};
    plan.retry_url = downloads_.Url(path);
    plan.landed_when_whole = 1;
    return plan;
  }

  fs::path www_;
  DownloadServer downloads_;
};

TEST_F(CrashStress, MixedDropsKilledAtRandomMoments) {
  VELMORA_REQUIRE_HELPER();
  // 1 MB/s: a download of 128 to 384 KiB lasts long enough to be killed in.
  www_ = MakeDir("www");
  std::string problem;
  const bool downloads = downloads_.Start(temp() / "nginx", www_, 1 << 20, &problem);
  if (!downloads) std::printf("[ note     ] no downloads in this run: %s\n", problem.c_str());

  // What the folder held before any drop; none of it may ever change.
  WriteBytes(target() / "a.txt", "existing a");
  WriteBytes(target() / "report.bin", PatternBytes(4096, 99));
  WriteBytes(target() / ".hidden", "hidden");
  fs::create_directory(target() / "sub");
  WriteBytes(target() / "sub" / "inner.txt", "inner");
  const Snapshot original = TakeSnapshot(target());

  const int runs = Sized(40, 200);
  std::uint32_t seed = 20261221;
  if (const char* chosen = std::getenv("VELMORA_STRESS_SEED")) {
    seed = static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10));
  }
  std::printf("[ seed     ] %u (VELMORA_STRESS_SEED repeats it)\n", seed);
  std::mt19937 random(seed);
  Figures figures("crash-consistency");
  figures.Add("seed", seed);
  std::array<Millis, kKinds> calibrated{};
  std::array<bool, kKinds> seen{};

  for (int run = 0; run < runs; ++run) {
    const Kind kind = static_cast<Kind>(downloads ? run % kKinds : run % (kKinds - 1));
    SCOPED_TRACE("run " + std::to_string(run) + " (" + kKindNames[kind] + ") of seed " +
                 std::to_string(seed));
    const Snapshot before = TakeSnapshot(target());
    std::map<std::string, std::string> marks_before;
    for (const auto& [name, entry] : before) marks_before[name] = OriginOf(target() / name);
    char batch[32];
    std::snprintf(batch, sizeof batch, "crash-%04d-%08x", run, static_cast<unsigned>(random()));
    static constexpr std::array<const char*, kKinds> kAdapters = {"VirtualFiles", "HDrop", "Png",
                                                                  "Url"};
    HelperRun helper(temp() / ("work-" + std::to_string(run)), target(), batch, kAdapters[kind]);
    // Declared after the run: its writers stop before the server goes.
    host::BrowserSource browser(helper.server());
    Plan plan;
    switch (kind) {
      case kVirtual:
        plan = PlanVirtual(run, random, helper);
        break;
      case kFileList:
        plan = PlanFileList(run, random, helper, browser);
        break;
      case kPicture:
        plan = PlanPicture(run, random, helper);
        break;
      default:
        plan = PlanDownload(run, random, helper);
        break;
    }
    std::string unwritable;
    ASSERT_EQ(browser.Start(&unwritable), S_OK) << unwritable;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(helper.Start());

    // The first run of each kind is not killed: it tells how long a whole
    // run of that kind lasts, and its kills spread over that time and a
    // little beyond it. Half of them fall into its first half second, where
    // the copies are, rather than into the 5 s a picture's late copies are
    // waited for.
    const bool kill = seen[kind];
    seen[kind] = true;
    std::int64_t window = calibrated[kind].count() * 6 / 5 + 1;
    if (random() % 2 == 0) window = std::min<std::int64_t>(window, 500);
    const Millis kill_at(kill ? static_cast<std::int64_t>(random() % window) : 0);
    bool killed = false;
    while (helper.Running()) {
      const std::string bytes = helper.StateBytes();
      if (!bytes.empty()) {
        std::string why;
        ASSERT_TRUE(StateIsWhole(bytes, &why)) << why;
        figures.Add("state-reads");
      }
      if (kill && std::chrono::steady_clock::now() - started >= kill_at) {
        killed = helper.Kill();
        break;
      }
      std::this_thread::sleep_for(Millis(1));
    }
    const int exit_code = helper.Wait();
    // A late copy the source was writing is whole before the folder is read.
    browser.Stop();
    figures.Add("runs");
    figures.Add(std::string(kKindNames[kind]) + "-runs");
    if (killed) {
      figures.Add("kills");
    } else {
      EXPECT_EQ(exit_code, 0);
      if (!kill) {
        calibrated[kind] =
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
        figures.Add(std::string("calibrated-") + kKindNames[kind] + "-ms",
                    static_cast<std::uint64_t>(calibrated[kind].count()));
      } else {
        figures.Add("ended-before-kill");
      }
    }

    // Nothing that was there changed; what is new is a whole file of this
    // run under a final name, or a part file.
    const Snapshot after = TakeSnapshot(target());
    for (const auto& [name, entry] : before) {
      ASSERT_TRUE(after.count(name)) << name << " vanished";
      EXPECT_EQ(after.at(name).content, entry.content) << name << " changed";
      EXPECT_EQ(OriginOf(target() / name), marks_before[name]) << name << "'s mark changed";
    }
    std::set<std::string> landed;
    for (const auto& [name, entry] : after) {
      if (before.count(name)) continue;
      if (IsPartFileName(name)) {
        figures.Add("part-files-left");
        continue;
      }
      ASSERT_EQ(entry.kind, Entry::Kind::kFile) << name;
      const Source* source = SourceOf(name, plan.sources);
      ASSERT_NE(source, nullptr) << "unexpected file " << name;
      EXPECT_TRUE(HoldsOneOf(entry.content, *source))
          << name << " (" << entry.content.size() << " bytes) is not its source's bytes";
      // A file from the network never shows under its name unmarked.
      if (!source->origin.empty()) {
        EXPECT_EQ(OriginOf(target() / name), source->origin) << name;
        figures.Add("origin-marks-checked");
      }
      figures.Add("files-checked");
      figures.Add("bytes-compared", entry.content.size());
      landed.insert(name);
    }
    if (!plan.reconciled_name.empty() && after.count(plan.reconciled_name) &&
        after.at(plan.reconciled_name).content == plan.reconciled_content) {
      figures.Add("late-copies-taken");
    }
    if (!killed) {
      EXPECT_EQ(landed.size(), plan.landed_when_whole);
      if (!plan.reconciled_name.empty()) {
        EXPECT_TRUE(after.count(plan.reconciled_name) &&
                    after.at(plan.reconciled_name).content == plan.reconciled_content)
            << "the late, larger copy did not replace " << plan.reconciled_name;
      }
    }

    // What the state file says is done is there.
    const std::string bytes = helper.StateBytes();
    if (!bytes.empty()) {
      std::string why;
      ASSERT_TRUE(StateIsWhole(bytes, &why)) << why;
      for (const host::StateSection& item : host::ParseStateFile(bytes).items) {
        if (item.Get("Status") != "Completed") continue;
        const fs::path final_path = item.Get("FinalPath");
        EXPECT_EQ(final_path.parent_path(), target());
        EXPECT_TRUE(landed.count(final_path.filename().string()))
            << final_path << " reported landed but is not new here";
      }
    }
    // A retry credential, once there, is whole: a later retry can read it.
    if (!plan.retry_url.empty() && fs::exists(helper.retry())) {
      std::string plain;
      EXPECT_EQ(platform::OpenSealedForUser(ReadBytes(helper.retry()), "Velmora URL retry", &plain),
                S_OK);
      EXPECT_EQ(plain, platform::ToUtf16LeBytes(platform::FromUtf8(plan.retry_url) + u'\0'));
      figures.Add("retry-credentials-checked");
    }
    ASSERT_TRUE(AllTransferSlotsFree(3)) << "a transfer slot stayed taken";
    ASSERT_TRUE(AllHostSlotsFree(kDownloadHost)) << "a download-queue slot stayed taken";
    figures.Add("slot-checks");
  }
  for (const auto& [name, entry] : original) {
    EXPECT_EQ(TakeSnapshot(target()).at(name).content, entry.content) << name;
  }
  EXPECT_GT(figures.Get("kills"), 0u);
  const std::vector<ServedRequest> served =
      downloads ? downloads_.Served() : std::vector<ServedRequest>{};
  figures.Add("requests-served", served.size());
}

// A helper killed the moment a file from the network takes its final name
// must leave it marked: the mark goes onto the part file, which carries it
// through the rename. strace holds the rename's return for 3 s, the
// file is looked at as soon as it shows under its name, and the helper is
// killed there.
TEST_F(CrashStress, AFileFromTheNetworkNeverShowsUnderItsNameUnmarked) {
  VELMORA_REQUIRE_HELPER();
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  www_ = MakeDir("www");
  std::string problem;
  if (!downloads_.Start(temp() / "nginx", www_, 64 << 20, &problem)) GTEST_SKIP() << problem;
  const std::string bytes = PatternBytes(64 * 1024, 77);
  WriteBytes(www_ / "report.bin", bytes);
  struct Case {
    const char* what;
    const char* adapter;
    std::string origin;
  };
  const Case cases[] = {
      {"download", "Url", downloads_.Url("/report.bin")},
      {"virtual file with a source page", "VirtualFiles", kSourcePage},
      {"file list with a source page", "HDrop", kSourcePage},
  };
  const fs::path listed = MakeDir("listed") / "report.bin";
  WriteBytes(listed, bytes);
  Figures figures("crash-consistency-marks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path into = MakeDir(std::string("into-") + c.adapter);
    // The part file's name holds the batch id's first 12 characters.
    HelperRun helper(temp() / (std::string("work-") + c.adapter), into, "mark-0123456789ab",
                     c.adapter);
    if (std::string(c.adapter) == "Url") {
      OfferUrl(helper.server(), c.origin);
      helper.keys()["AllowHttp"] = "1";
    } else if (std::string(c.adapter) == "VirtualFiles") {
      OfferVirtualFiles(helper.server(), {Block(u"report.bin", bytes)});
      OfferUrl(helper.server(), c.origin);
    } else {
      OfferFileList(helper.server(), {listed.string()});
      OfferUrl(helper.server(), c.origin);
    }
    const std::string part = (into / ".report.bin.mark-0123456.velmora-part").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leaks =
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    helper.set_prefix({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", no_leaks, "-P",
                       part, "-e", "trace=renameat2,rename,link", "-e",
                       "inject=renameat2,rename,link:delay_exit=3000000"});
    ASSERT_TRUE(helper.Start());
    const fs::path landed = into / "report.bin";
    const auto deadline = std::chrono::steady_clock::now() + Millis(20'000);
    while (!fs::exists(landed) && helper.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(1));
    }
    ASSERT_TRUE(fs::exists(landed)) << "the file never took its name";
    const std::string origin = OriginOf(landed);
    EXPECT_TRUE(helper.Kill()) << "the helper ended before the rename returned";
    EXPECT_EQ(origin, c.origin) << "the file showed under its name unmarked";
    EXPECT_EQ(OriginOf(landed), c.origin) << "the helper killed there left it unmarked";
    EXPECT_EQ(ReadBytes(landed), bytes);
    figures.Add("kills");
    figures.Add("origin-marks-checked");
  }
}

// One system call of the helper as strace logged it: its name, its string
// arguments decoded, its first argument as a number (the descriptor of
// fsync, write and close), its result, and the lines of the log where it
// began and where it returned (the same line unless another thread's call
// came between).
struct TracedCall {
  std::string name;
  std::vector<std::string> strings;
  long first = -1;
  long result = -1;
  std::size_t began = 0;
  std::size_t ended = 0;
};

// The strings of a call's arguments as strace -xx prints them: every byte
// as \xNN.
std::vector<std::string> HexStrings(std::string_view text) {
  std::vector<std::string> strings;
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
    std::string bytes;
    ++at;
    while (at + 3 < text.size() && text[at] == '\\' && text[at + 1] == 'x') {
      bytes.push_back(
          static_cast<char>(std::stoi(std::string(text.substr(at + 2, 2)), nullptr, 16)));
      at += 4;
    }
    strings.push_back(std::move(bytes));
    at = text.find('"', at) + 1;  // past the closing quote (or "..." after it)
  }
  return strings;
}

// The result after the arguments: "= 0", "= -1 EIO (...)", "= 0 (DELAYED)".
// The arguments hold no "=": with -xx every byte of a string is \xNN.
long ResultOf(std::string_view text) {
  const std::size_t equals = text.rfind("= ");
  return equals == std::string_view::npos ? -1 : std::stol(std::string(text.substr(equals + 2)));
}

// The calls of a log written by `strace -f -xx -o`, each whole however the
// threads' calls interleaved ("<unfinished ...>" and "<... resumed>").
std::vector<TracedCall> ParseTrace(const std::string& log) {
  std::vector<TracedCall> calls;
  std::map<std::string, std::size_t> open_by_thread;  // thread -> its unfinished call
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    ++line_number;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string thread(line.substr(0, space));
    std::string_view rest = line.substr(line.find_first_not_of(' ', space));
    if (rest.starts_with("<... ")) {
      const auto it = open_by_thread.find(thread);
      if (it == open_by_thread.end()) continue;
      calls[it->second].result = ResultOf(rest);
      calls[it->second].ended = line_number;
      open_by_thread.erase(it);
      continue;
    }
    const std::size_t paren = rest.find('(');
    if (paren == std::string_view::npos || rest.starts_with("---") || rest.starts_with("+++")) {
      continue;
    }
    TracedCall call;
    call.name = std::string(rest.substr(0, paren));
    call.began = line_number;
    call.strings = HexStrings(rest.substr(paren));
    const std::string_view args = rest.substr(paren + 1);
    if (!args.empty() && std::isdigit(static_cast<unsigned char>(args[0]))) {
      call.first = std::stol(std::string(args));
    }
    if (rest.ends_with("<unfinished ...>")) {
      open_by_thread[thread] = calls.size();
    } else {
      call.result = ResultOf(rest);
      call.ended = line_number;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Grouped flushes seen in the order of the helper's own system calls: for
// every item that a state file renamed into place first reports
// "Completed", its part file's fsync returned before its rename began, the
// rename returned before an fsync of the target folder began, and that
// fsync returned before the state file's rename began. And no part file
// takes a final name unflushed, reported or not. Each state file that first
// tells a batch status is flushed before its rename, and the folder after
// the batch's end, so every status outlasts a power cut in its order (item
// changes between them need not be). The helper lands runs of
// small virtual files (blocks and streams) and of listed files under
// strace, which logs every openat, write, close, fsync and rename with its
// bytes, and makes each flush slow, so that the renames come in groups.
TEST_F(CrashStress, AnItemReadsCompletedOnlyOnceItsFileAndItsFolderEntryAreFlushed) {
  VELMORA_REQUIRE_HELPER();
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  constexpr int kFiles = 40;
  Figures figures("crash-consistency-flush-order");
  for (const char* adapter : {"VirtualFiles", "HDrop"}) {
    SCOPED_TRACE(adapter);
    const fs::path into = fs::canonical(MakeDir(std::string("order-") + adapter));
    HelperRun helper(temp() / (std::string("work-order-") + adapter), into, "order-0123456789ab",
                     adapter);
    std::map<std::string, std::string> sources;
    std::vector<VirtualFile> files;
    std::vector<std::string> listed;
    const fs::path from = MakeDir(std::string("listed-") + adapter);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "small-" + std::to_string(i) + ".bin";
      sources[name] = PatternBytes(1024 + 1000 * static_cast<std::size_t>(i % 17), 900 + i);
      files.push_back(i % 2 == 0 ? Block(platform::FromUtf8(name), sources[name])
                                 : Streamed(platform::FromUtf8(name), sources[name]));
      WriteBytes(from / name, sources[name]);
      listed.push_back((from / name).string());
    }
    if (std::string(adapter) == "VirtualFiles") {
      OfferVirtualFiles(helper.server(), files);
    } else {
      OfferFileList(helper.server(), listed);
    }
    const fs::path log = temp() / (std::string("trace-") + adapter + ".log");
    const char* asan = std::getenv("ASAN_OPTIONS");
    helper.set_prefix(
        {"/usr/bin/strace", "-f", "-qq", "-xx", "-s", "16777216", "-o", log.string(), "-E",
         "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0", "-e",
         "trace=openat,write,close,fsync,fdatasync,rename,renameat2,link",
         // Each flush waits 200 ms before it runs, as on a slow disk: the
         // files handed over meanwhile form groups, and a state file
         // written while a folder is flushed would show an early
         // "Completed". (A delay at the exit would come after strace has
         // logged the return.)
         "-e", "inject=fsync:delay_enter=200000"});
    ASSERT_TRUE(helper.Start());
    ASSERT_EQ(helper.Wait(), 0);
    const std::vector<TracedCall> calls = ParseTrace(ReadBytes(log));
    ASSERT_FALSE(calls.empty());

    const std::string folder = into.string();
    const std::string state = helper.state_path().string();
    std::map<long, std::string> open_paths;     // descriptor -> the path it was opened with
    std::map<std::string, std::string> staged;  // a ".writing" path -> what was written to it
    // A part file's last successful fsync and the part file a final name
    // was renamed from, with the rename's lines.
    std::map<std::string, std::size_t> part_flushed;
    struct Renamed {
      std::size_t began = 0, ended = 0;
    };
    std::map<std::string, Renamed> renamed;  // final path -> its rename
    std::vector<std::pair<std::size_t, std::size_t>> folder_flushes;
    std::map<std::string, std::size_t> staged_flushed;  // a ".writing" path -> its last fsync
    std::size_t last_state_folder_flush = 0;            // where it began
    std::size_t final_state_renamed = 0;                // where the first terminal one returned
    std::string told_status;                            // the batch status the file last told
    std::set<std::string> reported;
    // Each call takes effect where it began, but an open where it returned:
    // a descriptor another thread's close has just freed may be handed out
    // by an openat that began before that close did.
    std::vector<std::pair<std::size_t, const TracedCall*>> in_effect_order;
    for (const TracedCall& c : calls) {
      in_effect_order.push_back({c.name == "openat" ? c.ended : c.began, &c});
    }
    std::sort(in_effect_order.begin(), in_effect_order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, call] : in_effect_order) {
      const TracedCall& c = *call;
      if (c.name == "openat" && c.strings.size() == 1 && c.result >= 0) {
        open_paths[c.result] = c.strings[0];
        if (c.strings[0].ends_with(".writing")) {
          staged[c.strings[0]].clear();
          staged_flushed.erase(c.strings[0]);
        }
      } else if (c.name == "close") {
        open_paths.erase(c.first);
      } else if (c.name == "write" && c.strings.size() == 1 && open_paths.count(c.first)) {
        const std::string& path = open_paths[c.first];
        if (path.ends_with(".writing")) staged[path] += c.strings[0];
      } else if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0 &&
                 open_paths.count(c.first)) {
        const std::string& path = open_paths[c.first];
        if (path == folder) folder_flushes.push_back({c.began, c.ended});
        if (path == helper.state_path().parent_path().string()) last_state_folder_flush = c.began;
        if (path.ends_with(".writing")) staged_flushed[path] = c.ended;
        if (IsPartFileName(fs::path(path).filename().string())) part_flushed[path] = c.ended;
      } else if ((c.name == "renameat2" || c.name == "rename" || c.name == "link") &&
                 c.strings.size() == 2 && c.result == 0) {
        const std::string& from_path = c.strings[0];
        const std::string& to_path = c.strings[1];
        if (to_path == state) {
          const host::StateFile written = host::ParseStateFile(staged[from_path]);
          const std::string status = written.batch.Get("Status");
          if (status != told_status) {
            // The file that first tells a batch status went to the disk
            // before its name did.
            const auto flushed = staged_flushed.find(from_path);
            ASSERT_NE(flushed, staged_flushed.end())
                << "the state file telling \"" << status << "\" was renamed unflushed";
            EXPECT_LT(flushed->second, c.began);
            told_status = status;
            figures.Add("status-flushes-checked");
          }
          if (final_state_renamed == 0 && (status == "Completed" || status == "NeedsAttention" ||
                                           status == "Failed" || status == "Cancelled")) {
            final_state_renamed = c.ended;
          }
          // This state file's items: each first "Completed" needs its
          // file, its rename and its folder's flush before this moment.
          for (const host::StateSection& item : written.items) {
            if (item.Get("Status") != "Completed" || !reported.insert(item.Get("Id")).second) {
              continue;
            }
            const std::string final_path = item.Get("FinalPath");
            SCOPED_TRACE(final_path);
            const auto rename = renamed.find(final_path);
            ASSERT_NE(rename, renamed.end()) << "reported before its rename";
            ASSERT_LT(rename->second.ended, c.began);
            const bool folder_flushed =
                std::any_of(folder_flushes.begin(), folder_flushes.end(), [&](const auto& flush) {
                  return flush.first > rename->second.ended && flush.second < c.began;
                });
            EXPECT_TRUE(folder_flushed) << "reported before its folder was flushed";
            figures.Add("completions-checked");
          }
        } else if (IsPartFileName(fs::path(from_path).filename().string()) &&
                   fs::path(to_path).parent_path() == into) {
          const auto flushed = part_flushed.find(from_path);
          ASSERT_NE(flushed, part_flushed.end()) << to_path << " renamed unflushed";
          EXPECT_LT(flushed->second, c.began) << to_path;
          renamed[to_path] = {c.began, c.ended};
          figures.Add("renames-checked");
        }
      }
    }
    ASSERT_NE(final_state_renamed, 0u) << "no state file told the batch's end";
    EXPECT_GT(last_state_folder_flush, final_state_renamed)
        << "the final state's folder was not flushed after its rename";
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kFiles)) << "every item was completed";
    EXPECT_EQ(renamed.size(), static_cast<std::size_t>(kFiles));
    figures.Add("folder-flushes", folder_flushes.size());
    // Fewer folder flushes than files shows that renames were grouped; how
    // many fall into one group depends on how busy the machine is.
    EXPECT_LT(folder_flushes.size(), static_cast<std::size_t>(kFiles))
        << "the renames were not grouped";
    // And what the final state says is there, whole.
    for (const host::StateSection& item : helper.State().items) {
      EXPECT_EQ(item.Get("Status"), "Completed");
      const fs::path landed = item.Get("FinalPath");
      EXPECT_EQ(ReadBytes(landed), sources[landed.filename().string()]) << landed;
      figures.Add("files-checked");
    }
  }
}

}  // namespace
}  // namespace velmora::stress
