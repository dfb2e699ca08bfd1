// Crash consistency: virtual-file drops into a folder that already holds
// files (some of the same names), velmora-transfer killed with SIGKILL at a
// random moment of each run. Whatever moment the kill lands on, a file
// under a final name is complete and byte-identical to its source, nothing
// that was there before changed, only part files are left over, the state
// file is whole whenever the host reads it, and no transfer slot stays taken.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

// The source file that a landed name came from: "a (3).txt" from "a.txt".
const VirtualFile* SourceOf(const std::string& landed, const std::vector<VirtualFile>& files) {
  for (const VirtualFile& f : files) {
    const std::string name = fs::path(std::string(f.name.begin(), f.name.end())).string();
    const std::string stem = fs::path(name).stem().string();
    const std::string extension = fs::path(name).extension().string();
    if (landed == name || (landed.starts_with(stem + " (") && landed.ends_with(")" + extension))) {
      return &f;
    }
  }
  return nullptr;
}

std::vector<VirtualFile> FilesOfRun(int run, std::mt19937& random) {
  std::vector<VirtualFile> files = {
      Streamed(u"a.txt", PatternBytes(24 * 1024 + random() % 32768, 3 * run + 1), 4096, Millis(2)),
      Streamed(u"report.bin", PatternBytes(96 * 1024 + random() % 65536, 3 * run + 2), 16 * 1024,
               Millis(3)),
      Block(u"new.dat", PatternBytes(1 + random() % 4096, 3 * run + 3)),
  };
  if (random() % 2 == 0) files[2].stream = true;
  if (random() % 4 == 0) files[0].stream = false;  // a block, landed in one write
  return files;
}

class CrashStress : public StressTest {};

TEST_F(CrashStress, VirtualDropsKilledAtRandomMoments) {
  VELMORA_REQUIRE_HELPER();
  // What the folder held before any drop; none of it may ever change.
  WriteBytes(target() / "a.txt", "existing a");
  WriteBytes(target() / "report.bin", PatternBytes(4096, 99));
  WriteBytes(target() / ".hidden", "hidden");
  fs::create_directory(target() / "sub");
  WriteBytes(target() / "sub" / "inner.txt", "inner");
  const Snapshot original = TakeSnapshot(target());

  const int runs = Sized(40, 200);
  const std::uint32_t seed = 20261221;
  std::mt19937 random(seed);
  Figures figures("crash-consistency");
  figures.Add("seed", seed);
  Millis calibrated(0);

  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed));
    const std::vector<VirtualFile> files = FilesOfRun(run, random);
    const Snapshot before = TakeSnapshot(target());
    char batch[32];
    std::snprintf(batch, sizeof batch, "crash-%04d-%08x", run, static_cast<unsigned>(random()));
    HelperRun helper(temp() / ("work-" + std::to_string(run)), target(), batch);
    OfferVirtualFiles(helper.server(), files);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(helper.Start());

    // The first run is not killed: it tells how long a whole run lasts, and
    // the kills spread over that time and a little beyond it.
    const bool kill = run > 0;
    const Millis kill_at(kill ? random() % (calibrated.count() * 6 / 5 + 1) : 0);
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
    figures.Add("runs");
    if (killed) {
      figures.Add("kills");
    } else {
      EXPECT_EQ(exit_code, 0);
      if (!kill) {
        calibrated = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
        figures.Add("calibrated-run-ms", static_cast<std::uint64_t>(calibrated.count()));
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
    }
    std::set<std::string> landed;
    for (const auto& [name, entry] : after) {
      if (before.count(name)) continue;
      if (IsPartFileName(name)) {
        figures.Add("part-files-left");
        continue;
      }
      ASSERT_EQ(entry.kind, Entry::Kind::kFile) << name;
      const VirtualFile* source = SourceOf(name, files);
      ASSERT_NE(source, nullptr) << "unexpected file " << name;
      EXPECT_EQ(entry.content.size(), source->bytes.size()) << name;
      EXPECT_TRUE(entry.content == source->bytes) << name << " is not its source's bytes";
      figures.Add("files-checked");
      figures.Add("bytes-compared", entry.content.size());
      landed.insert(name);
    }
    if (!killed) {
      EXPECT_EQ(landed.size(), files.size());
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
    ASSERT_TRUE(AllTransferSlotsFree(3)) << "a slot stayed taken";
    figures.Add("slot-checks");
  }
  for (const auto& [name, entry] : original) {
    EXPECT_EQ(TakeSnapshot(target()).at(name).content, entry.content) << name;
  }
  EXPECT_GT(figures.Get("kills"), 0u);
}

}  // namespace
}  // namespace velmora::stress
