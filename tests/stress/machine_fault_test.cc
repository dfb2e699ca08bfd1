// Machine faults under a running batch: a file system that fills up, a
// read-only target, the target folder removed or replaced mid-copy, a full
// state folder, EIO from a flush or a rename (injected with strace), and a
// source stream that fails. Each ends with the item's error text, the
// batch's exit code and status, and nothing partial under a final name.
// The file-system cases mount small tmpfs folders and need root.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

constexpr char kWriteFailed[] = "保存虚拟文件失败：";
constexpr char kSomeFailed[] = "部分项目保存失败。";
constexpr char kAllFailed[] = "所有项目均保存失败。";

class MachineFaultStress : public StressTest {
 protected:
  void SetUp() override {
    StressTest::SetUp();
    VELMORA_REQUIRE_HELPER();
    // Error texts carry the C library's message in the user's language;
    // the expected ones here are the untranslated texts.
    if (const char* old = std::getenv("LC_ALL")) saved_lc_all_ = old;
    ::setenv("LC_ALL", "C", 1);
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

  void ExpectItemFailed(const host::StateSection& item, const std::string& detail) {
    EXPECT_EQ(item.Get("Status"), "Failed");
    EXPECT_EQ(item.Get("ErrorCode"), "VirtualWriteFailed");
    EXPECT_EQ(item.Get("Error"), kWriteFailed + detail);
    EXPECT_EQ(item.Get("FinalPath"), "");
    figures_.Add("errors-checked");
  }

  Figures figures_{"machine-faults"};
  int runs_ = 0;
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
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.state.batch.Get("Status"), "NeedsAttention");
  EXPECT_EQ(o.state.batch.Get("Error"), kSomeFailed);
  ASSERT_EQ(o.state.items.size(), 2u);
  EXPECT_EQ(o.state.items[0].Get("Status"), "Completed");
  ExpectItemFailed(o.state.items[1], no_space);
  ExpectOnly(into, {{"small.txt", small}});

  // Only a file that does not fit: nothing saved.
  o = Drop(into, {Block(u"big.bin", big)});
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.state.batch.Get("Status"), "Failed");
  EXPECT_EQ(o.state.batch.Get("Error"), kAllFailed);
  ASSERT_EQ(o.state.items.size(), 1u);
  ExpectItemFailed(o.state.items[0], no_space);
  ExpectOnly(into, {{"small.txt", small}});
}

TEST_F(MachineFaultStress, AReadOnlyTarget) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path into = temp() / "readonly";
  ASSERT_TRUE(mount.Mount(into, "size=64k"));
  WriteBytes(into / "kept.txt", "kept");
  ASSERT_TRUE(mount.MakeReadOnly());
  const Outcome o = Drop(into, {Block(u"a.txt", "never landed")});
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.state.batch.Get("Status"), "Failed");
  ASSERT_EQ(o.state.items.size(), 1u);
  ExpectItemFailed(o.state.items[0], ErrnoText(0x80070013, EROFS));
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
    OfferVirtualFiles(helper.server(),
                      {Streamed(u"slow.bin", PatternBytes(256 * 1024, 3), 4096, Millis(4))});
    ASSERT_TRUE(helper.Start());
    const auto deadline = std::chrono::steady_clock::now() + Millis(30'000);
    auto receiving = [&] {
      const host::StateFile s = helper.State();
      return !s.items.empty() && s.items[0].Get("Status") == "Receiving";
    };
    while (!receiving() && helper.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(2));
    }
    ASSERT_TRUE(helper.Running());
    if (c.replace) {
      fs::rename(into, into.string() + ".old");
      fs::create_directory(into);
    } else {
      fs::remove_all(into);
    }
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
    if (c.replace) {
      ExpectOnly(into, {});
      // The old folder keeps at most the part file, never a final name.
      for (const auto& [name, entry] : TakeSnapshot(into.string() + ".old", false)) {
        EXPECT_TRUE(IsPartFileName(name)) << name;
      }
    } else {
      EXPECT_FALSE(fs::exists(into)) << "the helper never makes the folder again";
    }
  }
}

TEST_F(MachineFaultStress, AFullStateFolder) {
  VELMORA_REQUIRE_ROOT();
  TmpfsMount mount;
  const fs::path state_folder = temp() / "state";
  // One page: the first state file fits, its replacement does not, as long
  // as the first one is there.
  ASSERT_TRUE(mount.Mount(state_folder, "size=4k"));
  HelperRun helper(temp() / "work", target(), "state-0123456789ab");
  helper.keys()["StatePath"] = (state_folder / "state.ini").string();
  const std::string bytes = PatternBytes(64 * 1024, 4);
  OfferVirtualFiles(helper.server(), {Streamed(u"a.bin", bytes, 8192, Millis(1))});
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
  ExpectOnly(target(), {{"a.bin", bytes}});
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

TEST_F(MachineFaultStress, EioOnTheFlushOrTheRenameOfAPartFile) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  for (const char* call : {"fsync", "renameat2"}) {
    SCOPED_TRACE(call);
    const fs::path into = MakeDir(std::string("eio-") + call);
    // Only the part file's calls fail: the state file stays writable.
    const std::string part = (into / ".a.txt.eio-01234567.velmora-part").string();
    HelperRun helper(temp() / (std::string("work-") + call), into, "eio-0123456789ab");
    OfferVirtualFiles(helper.server(), {Block(u"a.txt", PatternBytes(8192, 5))});
    // LeakSanitizer cannot work in a traced process; the leak checks of
    // the other suites cover the helper.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leaks =
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    helper.set_prefix({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", no_leaks, "-P",
                       part, "-e", std::string("trace=") + call, "-e",
                       std::string("inject=") + call + ":error=EIO"});
    ASSERT_TRUE(helper.Start());
    EXPECT_EQ(helper.Wait(), 4);
    figures_.Add("runs");
    const host::StateFile state = helper.State();
    EXPECT_EQ(state.batch.Get("Status"), "Failed");
    EXPECT_EQ(state.batch.Get("Error"), kAllFailed);
    ASSERT_EQ(state.items.size(), 1u);
    ExpectItemFailed(state.items[0], ErrnoText(0x8007045D, EIO));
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
  ExpectItemFailed(o.state.items[0], "0x80004005 Unspecified error");
  EXPECT_EQ(o.state.items[1].Get("Status"), "Completed");
  ExpectOnly(target(), {{"fine.txt", fine}});
}

}  // namespace
}  // namespace velmora::stress
