// Machine faults under a running batch: a file system that fills up, a
// read-only target, the target folder removed or replaced mid-copy, a full
// state folder, EIO from a flush or a rename (injected with strace), a
// source stream that fails and a listed file that shrinks or grows while it
// is copied. Virtual files, file lists, downloads (from a scripted server
// on loopback) and pictures (PNG data and packed bitmaps) each meet them. Each ends with the item's
// error text, the batch's exit code and status, and nothing partial under a final name. The
// file-system cases mount small tmpfs folders and need root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "imaging/image_codec.h"
#include "tests/e2e/http_servers.h"
#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

constexpr char kWriteFailed[] = "保存虚拟文件失败：";
constexpr char kSomeFailed[] = "部分项目保存失败。";
constexpr char kAllFailed[] = "所有项目均保存失败。";
constexpr char kCopyFailed[] = "复制来源临时文件失败：";
constexpr char kDownloadFailed[] = "公开 URL 下载失败：";
constexpr char kPictureFailed[] = "图片保存为 PNG 失败：";

// Where a file of each adapter fails to land: its error code and the text
// before the error's own.
struct Landing {
  const char* adapter;
  const char* error_code;
  const char* message;
};
constexpr Landing kVirtual = {"VirtualFiles", "VirtualWriteFailed", kWriteFailed};
constexpr Landing kFileList = {"HDrop", "HDropCopyFailed", kCopyFailed};
constexpr Landing kDownload = {"Url", "HttpDownloadFailed", kDownloadFailed};
// PNG data is written as it came; a bitmap is encoded as PNG first.
constexpr Landing kPicture = {"Png", "ImageEncodeFailed", kPictureFailed};
constexpr Landing kBitmap = {"Dib", "ImageEncodeFailed", kPictureFailed};
// The same bitmap offered as CF_DIBV5, which a source of a wider header uses.
constexpr Landing kBitmapV5 = {"DibV5", "ImageEncodeFailed", kPictureFailed};

// Noise compresses to nothing, so a saved picture is about as large as its
// pixels.
std::string NoisePng(std::uint32_t side, std::uint32_t seed) {
  std::string bgra = PatternBytes(std::size_t{side} * side * 4, seed);
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = static_cast<char>(0xFF);
  std::vector<std::uint8_t> png;
  if (!imaging::EncodePngMemory(reinterpret_cast<const std::uint8_t*>(bgra.data()), side, side,
                                false, png)) {
    return {};
  }
  return std::string(png.begin(), png.end());
}

// A packed 24-bit bottom-up bitmap; `side` a multiple of 4 keeps the rows
// unpadded.
std::string NoiseDib(std::uint32_t side, std::uint32_t seed) {
  std::string dib(40, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) dib[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, 40, 4);
  put(4, side, 4);
  put(8, side, 4);
  put(12, 1, 2);
  put(14, 24, 2);
  return dib + PatternBytes(std::size_t{side} * side * 3, seed);
}

std::string PictureOf(const Landing& l, std::uint32_t side, std::uint32_t seed) {
  return &l == &kPicture ? NoisePng(side, seed) : NoiseDib(side, seed);
}

// Waits, at most 30 s, until `under_way` holds or the helper ended; true
// when the helper still runs, so the test can act while it copies.
bool RunningOnceUnderWay(HelperRun& helper, const std::function<bool()>& under_way) {
  const auto deadline = std::chrono::steady_clock::now() + Millis(30'000);
  while (!under_way() && helper.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(2));
  }
  return helper.Running();
}

bool FirstItemReceiving(HelperRun& helper) {
  const host::StateFile s = helper.State();
  return !s.items.empty() && s.items[0].Get("Status") == "Receiving";
}

// Pulls the target from under the helper: gone, or a new empty folder of
// the same name with the old one (and its part file) moved aside.
void RemoveOrReplace(const fs::path& into, bool replace) {
  if (replace) {
    fs::rename(into, into.string() + ".old");
    fs::create_directory(into);
  } else {
    fs::remove_all(into);
  }
}

// After RemoveOrReplace: the new folder stays empty and the old one keeps at
// most the part file, never a final name; a removed folder is never made
// again.
void ExpectNoFinalNameAfterThePull(const fs::path& into, bool replaced) {
  if (!replaced) {
    EXPECT_FALSE(fs::exists(into)) << "the helper never makes the folder again";
    return;
  }
  EXPECT_TRUE(fs::is_empty(into)) << into;
  for (const auto& [name, entry] : TakeSnapshot(into.string() + ".old", false)) {
    EXPECT_TRUE(IsPartFileName(name)) << name;
  }
}

// The part file of a picture carries the second its adapter starts in:
// every name from a little before now to well after, for strace to match.
std::vector<std::string> PicturePartPaths(const fs::path& into, const std::string& batch_prefix) {
  std::vector<std::string> paths;
  const std::time_t now = std::time(nullptr);
  for (int offset = -2; offset <= 30; ++offset) {
    const std::time_t at = now + offset;
    std::tm local{};
    ::localtime_r(&at, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    paths.push_back(
        (into / (std::string(".拖入图片_") + stamp + ".png." + batch_prefix + ".velmora-part"))
            .string());
  }
  return paths;
}

// strace in front of the helper: only the calls on `path` are traced, and
// `inject` ("fsync:error=EIO", "read:delay_exit=100000") changes them.
std::vector<std::string> StraceOn(const std::vector<std::string>& paths, const std::string& calls,
                                  const std::string& inject) {
  // LeakSanitizer cannot work in a traced process; the leak checks of
  // the other suites cover the helper.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leaks =
      "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-qq",   "-o",
                                   "/dev/null",       "-E", no_leaks};
  for (const std::string& path : paths) {
    args.push_back("-P");
    args.push_back(path);
  }
  for (const std::string& option : {"trace=" + calls, "inject=" + inject}) {
    args.push_back("-e");
    args.push_back(option);
  }
  return args;
}
std::vector<std::string> StraceOn(const std::string& path, const std::string& calls,
                                  const std::string& inject) {
  return StraceOn(std::vector<std::string>{path}, calls, inject);
}

bool HaveStrace() { return ::access("/usr/bin/strace", X_OK) == 0; }

class MachineFaultStress : public StressTest {
 protected:
  void SetUp() override {
    StressTest::SetUp();
    VELMORA_REQUIRE_HELPER();
    // Error texts carry the C library's message in the user's language;
    // the expected ones here are the untranslated texts.
    if (const char* old = std::getenv("LC_ALL")) saved_lc_all_ = old;
    ::setenv("LC_ALL", "C", 1);
    // The helper honours the proxy variables; loopback is reached directly.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  }
  void TearDown() override {
    if (saved_lc_all_) {
      ::setenv("LC_ALL", saved_lc_all_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
    StressTest::TearDown();
  }

  // Runs one drop of `files` into `into` to its end.
  struct Outcome {
    int exit_code = -1;
    host::StateFile state;
  };
  Outcome Drop(const fs::path& into, const std::vector<VirtualFile>& files,
               const std::vector<std::string>& prefix = {}) {
    HelperRun helper(temp() / ("work-" + std::to_string(++runs_)), into, "fault-0123456789ab");
    OfferVirtualFiles(helper.server(), files);
    helper.set_prefix(prefix);
    Outcome outcome;
    if (!helper.Start()) return outcome;
    outcome.exit_code = helper.Wait();
    outcome.state = helper.State();
    figures_.Add("runs");
    return outcome;
  }

  // Runs `helper` (offers made, keys set) to its end.
  Outcome Finish(HelperRun& helper) {
    Outcome outcome;
    if (!helper.Start()) return outcome;
    outcome.exit_code = helper.Wait();
    outcome.state = helper.State();
    figures_.Add("runs");
    return outcome;
  }

  // A drop of one listed file, or of one link, into `into`.
  Outcome DropFile(const fs::path& into, const std::vector<std::string>& paths,
                   const std::vector<std::string>& prefix = {}) {
    HelperRun helper(temp() / ("work-" + std::to_string(++runs_)), into, "fault-0123456789ab",
                     "HDrop");
    OfferFileList(helper.server(), paths);
    helper.set_prefix(prefix);
    return Finish(helper);
  }
  Outcome DropUrl(const fs::path& into, const std::string& url,
                  const std::vector<std::string>& prefix = {}) {
    HelperRun helper(temp() / ("work-" + std::to_string(++runs_)), into, "fault-0123456789ab",
                     "Url");
    OfferUrl(helper.server(), url);
    helper.keys()["AllowHttp"] = "1";
    helper.set_prefix(prefix);
    return Finish(helper);
  }

  // A drop of one picture, PNG data or a packed bitmap as `l` says.
  Outcome DropPicture(const fs::path& into, const Landing& l, const std::string& block,
                      const std::vector<std::string>& prefix = {}) {
    HelperRun helper(temp() / ("work-" + std::to_string(++runs_)), into, "fault-0123456789ab",
                     l.adapter);
    if (&l == &kPicture) {
      OfferPng(helper.server(), block);
    } else {
      OfferDib(helper.server(), block, /*v5=*/&l == &kBitmapV5);
    }
    helper.set_prefix(prefix);
    return Finish(helper);
  }

  // The scripted loopback server, started on first use.
  e2e::ScriptedServer& Http() {
    if (!http_started_) {
      http_started_ = http_.Start();
      EXPECT_TRUE(http_started_);
    }
    return http_;
  }
  std::string Serve(const std::string& path, std::string body, std::size_t chunk = 0,
                    Millis delay = Millis(0)) {
    e2e::ScriptedReply reply;
    reply.body = std::move(body);
    reply.chunk = chunk;
    reply.delay = delay;
    Http().Script(path, reply);
    return Http().Url(path);
  }

  // A listed file outside the target.
  std::string Source(const std::string& name, const std::string& bytes) {
    const fs::path path = MakeDir("sources") / name;
    WriteBytes(path, bytes);
    return path.string();
  }

  void ExpectFailedAs(const host::StateSection& item, const Landing& l, const std::string& detail) {
    EXPECT_EQ(item.Get("Status"), "Failed");
    EXPECT_EQ(item.Get("ErrorCode"), l.error_code);
    EXPECT_EQ(item.Get("Error"), l.message + detail);
    EXPECT_EQ(item.Get("FinalPath"), "");
    figures_.Add("errors-checked");
  }

  // Nothing under a final name but `landed`, and no part file left.
  void ExpectOnly(const fs::path& folder, const std::map<std::string, std::string>& landed) {
    const Snapshot now = TakeSnapshot(folder, /*recursive=*/false);
    for (const auto& [name, entry] : now) {
      if (name == "lost+found") continue;
      EXPECT_FALSE(IsPartFileName(name)) << name << " left behind";
      const auto it = landed.find(name);
      if (it == landed.end()) {
        ADD_FAILURE() << name << " should not be there";
        continue;
      }
      EXPECT_TRUE(entry.content == it->second) << name << " is not whole";
      figures_.Add("files-checked");
    }
    EXPECT_EQ(now.size(), landed.size());
  }

  // A read-only tmpfs at `folder` that holds one file.
  bool MountReadOnlyHolding(TmpfsMount& mount, const fs::path& folder, const std::string& name,
                            const std::string& bytes) {
    if (!mount.Mount(folder, "size=64k")) return false;
    WriteBytes(folder / name, bytes);
    return mount.MakeReadOnly();
  }

  // A drop of two items whose first landed and whose second failed as `l`
  // fails, with `detail` after the message, needs attention.
  void ExpectFirstSavedSecondFailed(const Outcome& o, const Landing& l, const std::string& detail) {
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.state.batch.Get("Status"), "NeedsAttention");
    EXPECT_EQ(o.state.batch.Get("Error"), kSomeFailed);
    ASSERT_EQ(o.state.items.size(), 2u);
    EXPECT_EQ(o.state.items[0].Get("Status"), "Completed");
    ExpectFailedAs(o.state.items[1], l, detail);
  }

  // A drop of one item that failed as `l` fails, with `detail` after the
  // message: nothing saved, and the batch says so.
  void ExpectNothingSaved(const Outcome& o, const Landing& l, const std::string& detail) {
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_EQ(o.state.batch.Get("Status"), "Failed");
    EXPECT_EQ(o.state.batch.Get("Error"), kAllFailed);
    ASSERT_EQ(o.state.items.size(), 1u);
    ExpectFailedAs(o.state.items[0], l, detail);
  }

  Figures figures_{"machine-faults"};
  int runs_ = 0;
  e2e::ScriptedServer http_;
  bool http_started_ = false;
  std::optional<std::string> saved_lc_all_;
};

#define VELMORA_REQUIRE_ROOT() \
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system needs root"

TEST_F(MachineFaultStress, AFileSystemThatFillsUp) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path into = temp() / "small";
  ASSERT_TRUE(mount.Mount(into, "size=256k"));
  const std::string small = PatternBytes(1024, 1);
  const std::string big = PatternBytes(1024 * 1024, 2);
  const std::string no_space = ErrnoText(0x80070070, ENOSPC);

  // The first file fits, the second fills the disk: the batch needs
  // attention and the one that fits is whole.
  Outcome o = Drop(into, {Block(u"small.txt", small), Streamed(u"big.bin", big, 64 * 1024)});
  ExpectFirstSavedSecondFailed(o, kVirtual, no_space);
  ExpectOnly(into, {{"small.txt", small}});

  // Only a file that does not fit: nothing saved.
  o = Drop(into, {Block(u"big.bin", big)});
  ExpectNothingSaved(o, kVirtual, no_space);
  ExpectOnly(into, {{"small.txt", small}});
}

TEST_F(MachineFaultStress, AReadOnlyTarget) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path into = temp() / "readonly";
  ASSERT_TRUE(MountReadOnlyHolding(mount, into, "kept.txt", "kept"));
  const Outcome o = Drop(into, {Block(u"a.txt", "never landed")});
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.state.batch.Get("Status"), "Failed");
  ASSERT_EQ(o.state.items.size(), 1u);
  ExpectFailedAs(o.state.items[0], kVirtual, ErrnoText(0x80070013, EROFS));
  ExpectOnly(into, {{"kept.txt", "kept"}});
}

TEST_F(MachineFaultStress, TheTargetFolderRemovedOrReplacedMidCopy) {
  struct Case {
    const char* what;
    bool replace;
    std::string detail;  // the error after the message
  };
  const Case cases[] = {
      // The part file's name is gone with its folder, and so is the folder.
      {"removed", false, "0x80070003"},
      // A new, empty folder of the same name: the part file is not in it.
      {"replaced", true, "0x80070002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path into = MakeDir(std::string("moving-") + c.what);
    HelperRun helper(temp() / (std::string("work-") + c.what), into, "moved-0123456789ab");
    // About a second of copying: item changes reach the state file in windows
    // that grow under load, and the folder must go while the copy still runs.
    OfferVirtualFiles(helper.server(),
                      {Streamed(u"slow.bin", PatternBytes(1024 * 1024, 3), 4096, Millis(4))});
    ASSERT_TRUE(helper.Start());
    ASSERT_TRUE(RunningOnceUnderWay(helper, [&] { return FirstItemReceiving(helper); }));
    RemoveOrReplace(into, c.replace);
    EXPECT_EQ(helper.Wait(), 4);
    figures_.Add("runs");
    const host::StateFile state = helper.State();
    EXPECT_EQ(state.batch.Get("Status"), "Failed");
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items[0].Get("Status"), "Failed");
    EXPECT_EQ(state.items[0].Get("ErrorCode"), "VirtualWriteFailed");
    EXPECT_TRUE(state.items[0].Get("Error").starts_with(kWriteFailed + c.detail + " "))
        << state.items[0].Get("Error");
    figures_.Add("errors-checked");
    ExpectNoFinalNameAfterThePull(into, c.replace);
  }
}

// Virtual files, a file list and a download each report into a state
// folder with room for one state file only.
TEST_F(MachineFaultStress, AFullStateFolder) {
  VELMORA_REQUIRE_ROOT();
  const std::string bytes = PatternBytes(64 * 1024, 4);
  for (const char* adapter : {"VirtualFiles", "HDrop", "Url"}) {
    SCOPED_TRACE(adapter);
    TmpfsMount mount;
    const fs::path state_folder = temp() / (std::string("state-") + adapter);
    // One page: the first state file fits, its replacement does not, as
    // long as the first one is there.
    ASSERT_TRUE(mount.Mount(state_folder, "size=4k"));
    const fs::path into = MakeDir(std::string("full-") + adapter);
    HelperRun helper(temp() / (std::string("work-") + adapter), into, "state-0123456789ab",
                     adapter);
    helper.keys()["StatePath"] = (state_folder / "state.ini").string();
    const std::string_view kind = adapter;
    if (kind == "VirtualFiles") {
      OfferVirtualFiles(helper.server(), {Streamed(u"a.bin", bytes, 8192, Millis(1))});
    } else if (kind == "HDrop") {
      OfferFileList(helper.server(), {Source("a.bin", bytes)});
    } else {
      OfferUrl(helper.server(), Serve("/a.bin", bytes, 8192, Millis(1)));
      helper.keys()["AllowHttp"] = "1";
    }
    ASSERT_TRUE(helper.Start());
    std::uint64_t reads = 0;
    while (helper.Running()) {
      const std::string state = ReadBytes(state_folder / "state.ini");
      if (!state.empty()) {
        std::string why;
        ASSERT_TRUE(StateIsWhole(state, &why)) << why;
        ++reads;
      }
      std::this_thread::sleep_for(Millis(1));
    }
    // The landing does not depend on the reports.
    EXPECT_EQ(helper.Wait(), 0);
    figures_.Add("runs");
    figures_.Add("state-reads", reads);
    ExpectOnly(into, {{"a.bin", bytes}});
    for (const auto& [name, entry] : TakeSnapshot(state_folder, false)) {
      EXPECT_EQ(name, "state.ini") << "a temporary state file left behind";
    }
    // The folder filled up: the host still sees the last whole state that
    // fitted, never the final one.
    const std::string last = ReadBytes(state_folder / "state.ini");
    EXPECT_NE(host::ParseStateFile(last).batch.Get("Status"), "Completed");
    std::string why;
    if (!last.empty()) {
      EXPECT_TRUE(StateIsWhole(last, &why)) << why;
    }
  }
}

TEST_F(MachineFaultStress, EioOnTheFlushOrTheRenameOfAPartFile) {
  if (!HaveStrace()) GTEST_SKIP() << "strace not installed";
  for (const char* call : {"fsync", "renameat2"}) {
    SCOPED_TRACE(call);
    const fs::path into = MakeDir(std::string("eio-") + call);
    // Only the part file's calls fail: the state file stays writable.
    const std::string part = (into / ".a.txt.eio-01234567.velmora-part").string();
    HelperRun helper(temp() / (std::string("work-") + call), into, "eio-0123456789ab");
    OfferVirtualFiles(helper.server(), {Block(u"a.txt", PatternBytes(8192, 5))});
    helper.set_prefix(StraceOn(part, call, std::string(call) + ":error=EIO"));
    ASSERT_TRUE(helper.Start());
    EXPECT_EQ(helper.Wait(), 4);
    figures_.Add("runs");
    const host::StateFile state = helper.State();
    EXPECT_EQ(state.batch.Get("Status"), "Failed");
    EXPECT_EQ(state.batch.Get("Error"), kAllFailed);
    ASSERT_EQ(state.items.size(), 1u);
    ExpectFailedAs(state.items[0], kVirtual, ErrnoText(0x8007045D, EIO));
    ExpectOnly(into, {});
  }
}

TEST_F(MachineFaultStress, ASourceStreamThatFails) {
  VirtualFile failing = Streamed(u"broken.bin", PatternBytes(64 * 1024, 6), 4096);
  failing.fail_after = 10'000;
  const std::string fine = PatternBytes(2048, 7);
  const Outcome o = Drop(target(), {failing, Block(u"fine.txt", fine)});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.state.batch.Get("Status"), "NeedsAttention");
  ASSERT_EQ(o.state.items.size(), 2u);
  ExpectFailedAs(o.state.items[0], kVirtual, "0x80004005 Unspecified error");
  EXPECT_EQ(o.state.items[1].Get("Status"), "Completed");
  ExpectOnly(target(), {{"fine.txt", fine}});
}

// A file list, a download and a picture each meet a target that fills up:
// a listed file that fits lands beside the one that does not; a download or
// a picture that does not fit leaves nothing.
TEST_F(MachineFaultStress, AFileSystemThatFillsUpUnderAFileListADownloadOrAPicture) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path into = temp() / "small";
  ASSERT_TRUE(mount.Mount(into, "size=256k"));
  const std::string small = PatternBytes(1024, 21);
  const std::string big = PatternBytes(1024 * 1024, 22);
  const std::string no_space = ErrnoText(0x80070070, ENOSPC);

  Outcome o = DropFile(into, {Source("small.txt", small), Source("big.bin", big)});
  ExpectFirstSavedSecondFailed(o, kFileList, no_space);
  ExpectOnly(into, {{"small.txt", small}});

  o = DropUrl(into, Serve("/big.bin", big, 64 * 1024));
  ExpectNothingSaved(o, kDownload, no_space);
  ExpectOnly(into, {{"small.txt", small}});

  // A picture of 512 x 512 saves as about a mebibyte.
  for (const Landing* picture : {&kPicture, &kBitmap, &kBitmapV5}) {
    SCOPED_TRACE(picture->adapter);
    o = DropPicture(into, *picture, PictureOf(*picture, 512, 29));
    ExpectNothingSaved(o, *picture, no_space);
    ExpectOnly(into, {{"small.txt", small}});
  }
}

TEST_F(MachineFaultStress, AReadOnlyTargetUnderAFileListADownloadOrAPicture) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path into = temp() / "readonly";
  ASSERT_TRUE(MountReadOnlyHolding(mount, into, "kept.txt", "kept"));
  const std::string read_only = ErrnoText(0x80070013, EROFS);
  struct Case {
    const Landing& landing;
    Outcome outcome;
  };
  const Case cases[] = {
      {kFileList, DropFile(into, {Source("a.txt", "never landed")})},
      {kDownload, DropUrl(into, Serve("/a.txt", "never landed"))},
      {kPicture, DropPicture(into, kPicture, PictureOf(kPicture, 16, 30))},
      {kBitmap, DropPicture(into, kBitmap, PictureOf(kBitmap, 16, 31))},
      {kBitmapV5, DropPicture(into, kBitmapV5, PictureOf(kBitmapV5, 16, 34))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.landing.adapter);
    EXPECT_EQ(c.outcome.exit_code, 4);
    EXPECT_EQ(c.outcome.state.batch.Get("Status"), "Failed");
    ASSERT_EQ(c.outcome.state.items.size(), 1u);
    ExpectFailedAs(c.outcome.state.items[0], c.landing, read_only);
  }
  ExpectOnly(into, {{"kept.txt", "kept"}});
}

// A download is slow by its server; a listed file's copy is slowed down
// with strace, each piece delayed, so that the folder can go mid-copy.
TEST_F(MachineFaultStress, TheTargetFolderRemovedOrReplacedMidDownloadOrMidCopy) {
  struct Case {
    const char* what;
    bool replace;
    std::string detail;
  };
  const Case cases[] = {
      {"removed", false, "0x80070003"},
      {"replaced", true, "0x80070002"},
  };
  for (const Landing* landing : {&kDownload, &kFileList}) {
    if (landing == &kFileList && !HaveStrace()) continue;
    for (const Case& c : cases) {
      const std::string label = std::string(landing->adapter) + "-" + c.what;
      SCOPED_TRACE(label);
      const fs::path into = MakeDir("moving-" + label);
      HelperRun helper(temp() / ("work-" + label), into, "moved-0123456789ab", landing->adapter);
      const std::string name = "slow-" + label + ".bin";
      const fs::path part = into / ("." + name + ".moved-012345.velmora-part");
      if (landing == &kDownload) {
        OfferUrl(helper.server(),
                 Serve("/" + name, PatternBytes(1024 * 1024, 23), 4096, Millis(4)));
        helper.keys()["AllowHttp"] = "1";
      } else {
        const std::string source = Source(name, PatternBytes(4 * 1024 * 1024, 28));
        OfferFileList(helper.server(), {source});
        helper.set_prefix(
            StraceOn(source, "read,copy_file_range", "read,copy_file_range:delay_exit=150000"));
      }
      ASSERT_TRUE(helper.Start());
      ASSERT_TRUE(RunningOnceUnderWay(helper, [&] {
        if (landing != &kFileList) return FirstItemReceiving(helper);
        std::error_code error;
        return fs::exists(part, error) && fs::file_size(part, error) >= 1024 * 1024;
      }));
      RemoveOrReplace(into, c.replace);
      EXPECT_EQ(helper.Wait(), 4);
      figures_.Add("runs");
      const host::StateFile state = helper.State();
      EXPECT_EQ(state.batch.Get("Status"), "Failed");
      ASSERT_EQ(state.items.size(), 1u);
      EXPECT_EQ(state.items[0].Get("Status"), "Failed");
      EXPECT_EQ(state.items[0].Get("ErrorCode"), landing->error_code);
      EXPECT_TRUE(state.items[0].Get("Error").starts_with(landing->message + c.detail + " "))
          << state.items[0].Get("Error");
      figures_.Add("errors-checked");
      ExpectNoFinalNameAfterThePull(into, c.replace);
    }
  }
}

TEST_F(MachineFaultStress, EioOnTheFlushOrTheRenameOfAListedDownloadedOrPicturePartFile) {
  if (!HaveStrace()) GTEST_SKIP() << "strace not installed";
  const std::string url = Serve("/eio.bin", PatternBytes(64 * 1024, 24));
  const std::string listed = Source("eio.bin", PatternBytes(64 * 1024, 27));
  const std::string png = PictureOf(kPicture, 64, 32);
  const std::string dib = PictureOf(kBitmap, 64, 33);
  for (const Landing* landing : {&kFileList, &kDownload, &kPicture, &kBitmap, &kBitmapV5}) {
    for (const char* call : {"fsync", "renameat2"}) {
      SCOPED_TRACE(std::string(landing->adapter) + " " + call);
      const fs::path into = MakeDir(std::string("eio-") + landing->adapter + "-" + call);
      const bool picture = landing == &kPicture || landing == &kBitmap || landing == &kBitmapV5;
      const std::vector<std::string> parts =
          picture
              ? PicturePartPaths(into, "fault-012345")
              : std::vector<std::string>{(into / ".eio.bin.fault-012345.velmora-part").string()};
      const std::vector<std::string> strace =
          StraceOn(parts, call, std::string(call) + ":error=EIO");
      const Outcome o = landing == &kDownload ? DropUrl(into, url, strace)
                        : landing == &kFileList
                            ? DropFile(into, {listed}, strace)
                            : DropPicture(into, *landing, landing == &kPicture ? png : dib, strace);
      ExpectNothingSaved(o, *landing, ErrnoText(0x8007045D, EIO));
      ExpectOnly(into, {});
    }
  }
}

// The rename has happened when the folder's flush fails: the whole file
// stands under its final name, and a retry would make a second copy. So
// the item is saved, needing attention with the adapter's error word and
// text, and the batch counts it as saved. Only the target folder's fsync
// fails; the part files' and the state file's own flushes go through.
TEST_F(MachineFaultStress, EioOnTheFolderFlushAfterTheRenameOfEveryAdapter) {
  if (!HaveStrace()) GTEST_SKIP() << "strace not installed";
  const std::string eio = ErrnoText(0x8007045D, EIO);
  const std::string block = PatternBytes(8192, 40);
  const std::string stream = PatternBytes(96 * 1024, 41);
  const std::string listed_bytes = PatternBytes(64 * 1024, 42);
  const std::string downloaded = PatternBytes(64 * 1024, 43);
  const std::string listed = Source("flush.bin", listed_bytes);
  const std::string url = Serve("/flush.bin", downloaded);
  const std::string png = PictureOf(kPicture, 64, 44);
  const std::string dib = PictureOf(kBitmap, 64, 45);
  for (const Landing* l : {&kVirtual, &kFileList, &kDownload, &kPicture, &kBitmap, &kBitmapV5}) {
    SCOPED_TRACE(l->adapter);
    const fs::path into = fs::canonical(MakeDir(std::string("flush-") + l->adapter));
    const std::vector<std::string> strace = StraceOn(into.string(), "fsync", "fsync:error=EIO");
    // What each item must hold under its name.
    std::map<std::string, std::string> landed;
    Outcome o;
    if (l == &kVirtual) {
      HelperRun helper(temp() / "work-flush-virtual", into, "fault-0123456789ab");
      OfferVirtualFiles(helper.server(),
                        {Block(u"a.txt", block), Streamed(u"b.bin", stream, 8192)});
      helper.set_prefix(strace);
      o = Finish(helper);
      landed = {{"a.txt", block}, {"b.bin", stream}};
    } else if (l == &kFileList) {
      o = DropFile(into, {listed}, strace);
      landed = {{"flush.bin", listed_bytes}};
    } else if (l == &kDownload) {
      o = DropUrl(into, url, strace);
      landed = {{"flush.bin", downloaded}};
    } else {
      o = DropPicture(into, *l, l == &kPicture ? png : dib, strace);
    }
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.state.batch.Get("Status"), "NeedsAttention");
    EXPECT_EQ(o.state.batch.Get("Error"), kSomeFailed);
    ASSERT_EQ(o.state.items.size(), l == &kVirtual ? 2u : 1u);
    for (const host::StateSection& item : o.state.items) {
      EXPECT_EQ(item.Get("Status"), "NeedsAttention");
      EXPECT_EQ(item.Get("ErrorCode"), l->error_code);
      EXPECT_EQ(item.Get("Error"), l->message + eio);
      figures_.Add("errors-checked");
      const fs::path final_path = item.Get("FinalPath");
      ASSERT_EQ(final_path.parent_path(), into) << final_path;
      const std::string on_disk = ReadBytes(final_path);
      EXPECT_EQ(item.Get("Done"), std::to_string(on_disk.size()));
      if (landed.empty()) {
        // A picture is named for the moment it lands; PNG data is kept as
        // it came, a bitmap is encoded, so its header is what is checked.
        imaging::ImageHeader header;
        ASSERT_TRUE(imaging::ProbeImageFile(final_path.string(), header)) << final_path;
        EXPECT_EQ(header.width, 64u);
        EXPECT_EQ(header.height, 64u);
        if (l == &kPicture) {
          EXPECT_TRUE(on_disk == png);
        }
        ExpectOnly(into, {{final_path.filename().string(), on_disk}});
      }
    }
    if (!landed.empty()) ExpectOnly(into, landed);
  }
}

// Each piece of the copy is slowed down (strace delays the source's reads
// and kernel copies), so the source can be changed between two pieces: it
// is cut to half a mebibyte, or grows by one, once a mebibyte has landed in
// the part file. Either way the bytes copied are no version the file ever
// had as a whole.
TEST_F(MachineFaultStress, AListedFileThatShrinksOrGrowsWhileItIsCopied) {
  if (!HaveStrace()) GTEST_SKIP() << "strace not installed";
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    std::string detail;
  };
  const Case cases[] = {
      {"shrinks", [](const std::string& path) { ::truncate(path.c_str(), 512 * 1024); },
       "0x80070026 Reached the end of the file."},
      {"grows",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << PatternBytes(1024 * 1024, 26);
       },
       ErrnoText(0x80070020, EBUSY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path into = MakeDir(std::string("changing-") + c.what);
    const std::string source =
        Source(std::string("changing-") + c.what + ".bin", PatternBytes(6 * 1024 * 1024, 25));
    const fs::path part =
        into / (".changing-" + std::string(c.what) + ".bin.fault-012345.velmora-part");
    HelperRun helper(temp() / (std::string("work-") + c.what), into, "fault-0123456789ab", "HDrop");
    OfferFileList(helper.server(), {source});
    helper.set_prefix(
        StraceOn(source, "read,copy_file_range", "read,copy_file_range:delay_exit=150000"));
    ASSERT_TRUE(helper.Start());
    const auto deadline = std::chrono::steady_clock::now() + Millis(30'000);
    std::error_code error;
    while (helper.Running() && std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(part, error) && fs::file_size(part, error) >= 1024 * 1024)) {
      std::this_thread::sleep_for(Millis(2));
    }
    ASSERT_TRUE(helper.Running()) << "the copy ended before the source could change";
    c.change(source);
    EXPECT_EQ(helper.Wait(), 4);
    figures_.Add("runs");
    const host::StateFile state = helper.State();
    EXPECT_EQ(state.batch.Get("Status"), "Failed");
    ASSERT_EQ(state.items.size(), 1u);
    ExpectFailedAs(state.items[0], kFileList, c.detail);
    ExpectOnly(into, {});
  }
}

}  // namespace
}  // namespace velmora::stress
