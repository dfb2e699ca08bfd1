// Contention: 32 helpers at once into one folder with the same file names
// and MaxConcurrent 3. Counted at the sources' side, never more than three
// adapters read at once; no name is used twice and every file lands whole.
// A batch that waits for a slot and is cancelled leaves within about the
// 200 ms of its cancel poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

constexpr int kHelpers = 32;
constexpr int kMaxConcurrent = 3;
constexpr char kCancelledWhileQueued[] = "用户在任务排队时取消。";

// The largest number of spans open at one moment.
int MostAtOnce(std::vector<host::StreamSpan> spans) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
  for (const host::StreamSpan& s : spans) {
    events.emplace_back(s.opened, +1);
    events.emplace_back(s.last_served, -1);
  }
  // At one instant an end counts before a start: the spans are closed
  // inside the clients' own, so touching ends are not an overlap.
  std::sort(events.begin(), events.end());
  int open = 0;
  int most = 0;
  for (const auto& [when, step] : events) {
    open += step;
    most = std::max(most, open);
  }
  return most;
}

class ContentionStress : public StressTest {};

TEST_F(ContentionStress, ThirtyTwoHelpersIntoOneFolder) {
  VELMORA_REQUIRE_HELPER();
  const int rounds = Sized(1, 4);
  Figures figures("contention");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path into = MakeDir("into-" + std::to_string(round));
    std::vector<std::unique_ptr<HelperRun>> helpers;
    std::map<std::string, int> owner;  // content -> helper
    std::vector<std::vector<VirtualFile>> offered;
    for (int h = 0; h < kHelpers; ++h) {
      char batch[64];
      std::snprintf(batch, sizeof batch, "contend-%02d-%02d-xyz", round, h);
      auto helper = std::make_unique<HelperRun>(
          temp() / ("work-" + std::to_string(round) + "-" + std::to_string(h)), into, batch);
      helper->keys()["MaxConcurrent"] = std::to_string(kMaxConcurrent);
      std::vector<VirtualFile> files = {
          Streamed(u"same.txt", PatternBytes(64 * 1024, 1000 * round + 2 * h), 4096, Millis(5)),
          Block(u"photo.jpg", PatternBytes(2048, 1000 * round + 2 * h + 1)),
      };
      OfferVirtualFiles(helper->server(), files);
      for (const VirtualFile& f : files) owner[f.bytes] = h;
      offered.push_back(files);
      helpers.push_back(std::move(helper));
    }
    for (auto& helper : helpers) ASSERT_TRUE(helper->Start());

    // One more batch arrives while all of them queue; it is cancelled while
    // it waits. Slots go to whichever waiting helper polls first, so now and
    // then it wins one before the cancel is written: that attempt shows
    // nothing about a waiting batch and is made again (into a folder of its
    // own, so that the others' files are counted alone).
    bool measured = false;
    for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
      const std::string tag = std::to_string(round) + "-" + std::to_string(attempt);
      HelperRun late(temp() / ("late-" + tag), MakeDir("late-into-" + tag), "contend-late-" + tag);
      late.keys()["MaxConcurrent"] = std::to_string(kMaxConcurrent);
      OfferVirtualFiles(late.server(), {Block(u"same.txt", "late content")});
      ASSERT_TRUE(late.Start());
      const auto queued_deadline = std::chrono::steady_clock::now() + Millis(30'000);
      while (late.State().batch.Get("Status") != "Queued" && late.Running() &&
             std::chrono::steady_clock::now() < queued_deadline) {
        std::this_thread::sleep_for(Millis(1));
      }
      const bool queued = late.State().batch.Get("Status") == "Queued";
      const auto cancelled = std::chrono::steady_clock::now();
      late.WriteCancel("BATCH\r\n");
      const int exit_code = late.Wait(Millis(10'000));
      const auto left_ms =
          std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - cancelled).count();
      if (!queued || !late.State().items.empty()) {
        figures.Add("late-batches-that-won-a-slot");
        continue;
      }
      measured = true;
      EXPECT_EQ(exit_code, 4);
      EXPECT_EQ(late.State().batch.Get("Status"), "Cancelled");
      EXPECT_EQ(late.State().batch.Get("Error"), kCancelledWhileQueued);
      // The poll is every 200 ms; the rest is the state write and the exit.
      EXPECT_LT(left_ms, 1000) << "a cancelled waiting batch must leave within about 200 ms";
      figures.Max("cancel-left-max-ms", static_cast<std::uint64_t>(left_ms));
    }
    EXPECT_TRUE(measured) << "the late batch never waited for a slot";

    std::vector<host::StreamSpan> spans;
    for (int h = 0; h < kHelpers; ++h) {
      EXPECT_EQ(helpers[h]->Wait(Millis(120'000)), 0) << "helper " << h;
      helpers[h]->server().Stop();
      const host::ServerRecord record = helpers[h]->server().record();
      spans.insert(spans.end(), record.stream_spans.begin(), record.stream_spans.end());
    }
    const int most = MostAtOnce(spans);
    EXPECT_LE(most, kMaxConcurrent) << "adapters at once, counted at the sources";
    figures.Max("most-adapters-at-once", static_cast<std::uint64_t>(most));
    figures.Add("streams-counted", spans.size());

    // Every file landed once under a name of its own, whole.
    std::set<std::string> final_paths;
    for (int h = 0; h < kHelpers; ++h) {
      for (const host::StateSection& item : helpers[h]->State().items) {
        EXPECT_EQ(item.Get("Status"), "Completed") << "helper " << h;
        EXPECT_TRUE(final_paths.insert(item.Get("FinalPath")).second)
            << item.Get("FinalPath") << " used twice";
      }
    }
    const Snapshot landed = TakeSnapshot(into, /*recursive=*/false);
    EXPECT_EQ(landed.size(), 2u * kHelpers);
    std::set<int> seen[2];
    for (const auto& [name, entry] : landed) {
      EXPECT_FALSE(IsPartFileName(name)) << name;
      EXPECT_TRUE(final_paths.count((into / name).string())) << name;
      const auto it = owner.find(entry.content);
      ASSERT_NE(it, owner.end()) << name << " matches no source";
      const int kind = name.starts_with("same") ? 0 : 1;
      EXPECT_EQ(entry.content, offered[it->second][kind].bytes) << name;
      EXPECT_TRUE(seen[kind].insert(it->second).second) << name << " landed twice";
      figures.Add("files-checked");
      figures.Add("bytes-compared", entry.content.size());
    }
    EXPECT_TRUE(AllTransferSlotsFree(kMaxConcurrent));
    figures.Add("helpers", kHelpers + 1);
  }
}

}  // namespace
}  // namespace velmora::stress
