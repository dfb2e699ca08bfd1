// Contention: 32 helpers at once into one folder with the same file names
// and MaxConcurrent 3, dropping virtual files in one round and file lists in
// another. Counted at the sources' side, never more than three adapters read
// at once; no name is used twice and every file lands whole. Three
// downloads from one host at once: the server never has more than two in
// flight, and all land. A batch that waits for a slot (a transfer slot or a
// slot of its host's download queue) and is cancelled leaves within about
// the 200 ms of its cancel poll.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/named/semaphore.h"
#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

constexpr int kHelpers = 32;
constexpr int kMaxConcurrent = 3;
constexpr char kCancelledWhileQueued[] = "用户在任务排队时取消。";
constexpr char kUserCancelled[] = "用户取消。";
constexpr char16_t kTransferSlots[] = u"Local\\Velmora.TransferSlots.v2";

// The largest number of spans open at one moment.
int MostAtOnce(std::vector<host::StreamSpan> spans) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
  for (const host::StreamSpan& s : spans) {
    events.emplace_back(s.opened, +1);
    events.emplace_back(s.last_served, -1);
  }
  // The spans are closed inside the clients' own, so touching ends are not
  // an overlap.
  return MostOpenAtOnce(std::move(events));
}

// Every item of every helper Completed, each under a final path of its own:
// those paths.
std::set<std::string> CompletedFinalPaths(const std::vector<std::unique_ptr<HelperRun>>& helpers) {
  std::set<std::string> final_paths;
  for (std::size_t h = 0; h < helpers.size(); ++h) {
    for (const host::StateSection& item : helpers[h]->State().items) {
      EXPECT_EQ(item.Get("Status"), "Completed") << "helper " << h;
      EXPECT_TRUE(final_paths.insert(item.Get("FinalPath")).second)
          << item.Get("FinalPath") << " used twice";
    }
  }
  return final_paths;
}

// Each helper offered a "same…" file and one other: every one of them landed
// once, whole, under a final name its helper reported, and nothing else is in
// `into`. `owner` maps content to the helper that offered it.
void ExpectEachFileLandedOnce(
    const fs::path& into, const std::vector<std::unique_ptr<HelperRun>>& helpers,
    const std::map<std::string, int>& owner, Figures& figures,
    const std::function<const std::string&(int helper, int kind)>& offered) {
  const std::set<std::string> final_paths = CompletedFinalPaths(helpers);
  const Snapshot landed = TakeSnapshot(into, /*recursive=*/false);
  EXPECT_EQ(landed.size(), 2u * helpers.size());
  std::set<int> seen[2];
  for (const auto& [name, entry] : landed) {
    EXPECT_FALSE(IsPartFileName(name)) << name;
    EXPECT_TRUE(final_paths.count((into / name).string())) << name;
    const auto it = owner.find(entry.content);
    ASSERT_NE(it, owner.end()) << name << " matches no source";
    const int kind = name.starts_with("same") ? 0 : 1;
    EXPECT_EQ(entry.content, offered(it->second, kind)) << name;
    EXPECT_TRUE(seen[kind].insert(it->second).second) << name << " landed twice";
    figures.Add("files-checked");
    figures.Add("bytes-compared", entry.content.size());
  }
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
    ExpectEachFileLandedOnce(
        into, helpers, owner, figures,
        [&](int h, int kind) -> const std::string& { return offered[h][kind].bytes; });
    EXPECT_TRUE(AllTransferSlotsFree(kMaxConcurrent));
    figures.Add("helpers", kHelpers + 1);
  }
}

// The opens and closes of files in the folders of the file lists' sources,
// in the order the kernel queued them: a helper's span runs from its first
// open of a listed file to its last close, and the adapter reads the list
// only while it holds its slot, so the spans show how many adapters ran.
class SourceWatch {
 public:
  SourceWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~SourceWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  bool Watch(const fs::path& folder, int helper) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE);
    if (wd < 0) return false;
    helper_of_[wd] = helper;
    return true;
  }

  // Reads what is queued; false when the kernel dropped events.
  bool Drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return true;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & IN_Q_OVERFLOW) return false;
        if (helper_of_.count(e->wd) && !(e->mask & IN_ISDIR)) {
          const int helper = helper_of_[e->wd];
          const int open_step = (e->mask & IN_OPEN) ? 1 : -1;
          open_[helper] += open_step;
          if (open_step > 0 && !first_.count(helper)) first_[helper] = events_;
          last_[helper] = events_;
          ++events_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // The most helpers whose spans were open at one moment of the sequence.
  int MostAtOnce() const {
    std::vector<std::pair<std::uint64_t, int>> steps;
    for (const auto& [helper, first] : first_) {
      steps.emplace_back(2 * first + 1, +1);
      steps.emplace_back(2 * last_.at(helper), -1);
    }
    std::sort(steps.begin(), steps.end());
    int open = 0;
    int most = 0;
    for (const auto& [when, step] : steps) {
      open += step;
      most = std::max(most, open);
    }
    return most;
  }

  std::size_t helpers_seen() const { return first_.size(); }
  std::uint64_t events() const { return events_; }
  // Whether every open was followed by its close.
  bool AllClosed() const {
    for (const auto& [helper, open] : open_) {
      if (open != 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  std::map<int, int> helper_of_;
  std::map<int, int> open_;
  std::map<int, std::uint64_t> first_, last_;
  std::uint64_t events_ = 0;
};

TEST_F(ContentionStress, ThirtyTwoFileListsIntoOneFolder) {
  VELMORA_REQUIRE_HELPER();
  const int rounds = Sized(1, 4);
  Figures figures("contention-file-lists");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path into = MakeDir("lists-into-" + std::to_string(round));
    SourceWatch watch;
    std::vector<std::unique_ptr<HelperRun>> helpers;
    std::vector<std::vector<std::string>> offered;
    std::map<std::string, int> owner;  // content -> helper
    for (int h = 0; h < kHelpers; ++h) {
      const std::string tag = std::to_string(round) + "-" + std::to_string(h);
      const fs::path from = MakeDir("lists-from-" + tag);
      std::vector<std::string> contents = {PatternBytes(256 * 1024, 5000 + 1000 * round + 2 * h),
                                           PatternBytes(4096, 5000 + 1000 * round + 2 * h + 1)};
      WriteBytes(from / "same.txt", contents[0]);
      WriteBytes(from / "notes.md", contents[1]);
      // Watched after the files are written: every open from here on is
      // the helper's.
      ASSERT_TRUE(watch.Watch(from, h));
      char batch[64];
      std::snprintf(batch, sizeof batch, "lists-%02d-%02d-xyz", round, h);
      auto helper =
          std::make_unique<HelperRun>(temp() / ("lists-work-" + tag), into, batch, "HDrop");
      helper->keys()["MaxConcurrent"] = std::to_string(kMaxConcurrent);
      OfferFileList(helper->server(), {(from / "same.txt").string(), (from / "notes.md").string()});
      for (const std::string& c : contents) owner[c] = h;
      offered.push_back(contents);
      helpers.push_back(std::move(helper));
    }
    for (auto& helper : helpers) ASSERT_TRUE(helper->Start());
    for (int h = 0; h < kHelpers; ++h) {
      EXPECT_EQ(helpers[h]->Wait(Millis(120'000)), 0) << "helper " << h;
    }
    ASSERT_TRUE(watch.Drain()) << "the kernel dropped events of the sources' folders";
    EXPECT_EQ(watch.helpers_seen(), static_cast<std::size_t>(kHelpers));
    EXPECT_TRUE(watch.AllClosed()) << "a listed file was left open";
    const int most = watch.MostAtOnce();
    EXPECT_LE(most, kMaxConcurrent) << "adapters at once, counted at the sources' folders";
    figures.Max("most-adapters-at-once", static_cast<std::uint64_t>(most));
    figures.Add("source-opens-and-closes", watch.events());

    ExpectEachFileLandedOnce(
        into, helpers, owner, figures,
        [&](int h, int kind) -> const std::string& { return offered[h][kind]; });
    EXPECT_TRUE(AllTransferSlotsFree(kMaxConcurrent));
    figures.Add("helpers", kHelpers);
  }
}

// Downloads from the loopback nginx, which logs every request's span.
class DownloadContentionStress : public ContentionStress {
 protected:
  void SetUp() override {
    ContentionStress::SetUp();
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    www_ = MakeDir("www");
  }

  // Serves `bytes_per_second` per connection; skips the test without nginx.
  bool StartServer(std::size_t bytes_per_second) {
    std::string problem;
    if (!server_.Start(temp() / "nginx", www_, bytes_per_second, &problem)) {
      std::printf("[ skipped  ] %s\n", problem.c_str());
      return false;
    }
    return true;
  }

  // A file at `path` under the server's root, its URL dropped by a helper.
  std::unique_ptr<HelperRun> Download(const std::string& name, const fs::path& into,
                                      const std::string& path, const std::string& bytes) {
    fs::create_directories((www_ / path.substr(1)).parent_path());
    WriteBytes(www_ / path.substr(1), bytes);
    auto helper =
        std::make_unique<HelperRun>(temp() / ("work-" + name), into, "dl-" + name + "-xyz", "Url");
    helper->keys()["AllowHttp"] = "1";
    helper->keys()["MaxConcurrent"] = "8";
    OfferUrl(helper->server(), server_.Url(path));
    return helper;
  }

  std::vector<ServedRequest> ServedUnder(const std::string& prefix) const {
    std::vector<ServedRequest> served;
    for (const ServedRequest& r : server_.Served()) {
      if (r.path.starts_with(prefix)) served.push_back(r);
    }
    return served;
  }

  static std::string ItemStatus(const HelperRun& helper) {
    const host::StateFile state = helper.State();
    return state.items.empty() ? std::string() : state.items[0].Get("Status");
  }

  // Polls until `ready` holds, up to 20 s.
  template <typename Ready>
  static bool WaitUntil(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + Millis(20'000);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(Millis(2));
    }
    return true;
  }

  fs::path www_;
  DownloadServer server_;
};

TEST_F(DownloadContentionStress, ThreeDownloadsFromOneHostKeepTwoInFlight) {
  VELMORA_REQUIRE_HELPER();
  // 256 KiB at 512 KiB/s: half a second each, so that three started at once
  // would overlap if the queue let them.
  if (!StartServer(512 * 1024)) GTEST_SKIP() << "nginx did not come up";
  const int rounds = Sized(2, 8);
  Figures figures("contention-downloads");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "/round-" + std::to_string(round) + "/";
    const fs::path into = MakeDir("into-" + std::to_string(round));
    std::vector<std::unique_ptr<HelperRun>> helpers;
    std::map<std::string, int> owner;
    for (int h = 0; h < 3; ++h) {
      const std::string bytes = PatternBytes(256 * 1024, 700 + 10 * round + h);
      owner[bytes] = h;
      helpers.push_back(Download(std::to_string(round) + "-" + std::to_string(h), into,
                                 prefix + std::to_string(h) + "/same.bin", bytes));
    }
    for (auto& helper : helpers) ASSERT_TRUE(helper->Start());
    for (int h = 0; h < 3; ++h) EXPECT_EQ(helpers[h]->Wait(), 0) << "helper " << h;

    const std::vector<ServedRequest> served = ServedUnder(prefix);
    EXPECT_EQ(served.size(), 3u);
    for (const ServedRequest& r : served) {
      EXPECT_EQ(r.status, 200) << r.path;
      EXPECT_EQ(r.bytes, 256u * 1024) << r.path;
    }
    const int most = MostInFlight(served);
    EXPECT_LE(most, 2) << "downloads from one host in flight at once, counted at the server";
    figures.Max("most-in-flight", static_cast<std::uint64_t>(most));
    figures.Add("requests", served.size());

    // All three land under names of their own, whole.
    const Snapshot landed = TakeSnapshot(into, /*recursive=*/false);
    EXPECT_EQ(landed.size(), 3u);
    std::set<int> seen;
    for (const auto& [name, entry] : landed) {
      EXPECT_TRUE(name == "same.bin" || (name.starts_with("same (") && name.ends_with(").bin")))
          << name;
      const auto it = owner.find(entry.content);
      ASSERT_NE(it, owner.end()) << name << " matches no source";
      EXPECT_TRUE(seen.insert(it->second).second) << name << " landed twice";
      figures.Add("files-checked");
      figures.Add("bytes-compared", entry.content.size());
    }
    EXPECT_TRUE(AllHostSlotsFree("127.0.0.1"));
  }
}

TEST_F(DownloadContentionStress, ACancelledWaitingDownloadLeavesWithinItsPoll) {
  VELMORA_REQUIRE_HELPER();
  // 1 MiB at 256 KiB/s: the first two hold their host's slots for 4 s.
  if (!StartServer(256 * 1024)) GTEST_SKIP() << "nginx did not come up";
  const int rounds = Sized(1, 4);
  Figures figures("contention-cancel-waiting");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    const std::string prefix = "/cancel-" + r + "/";

    // Waiting for a slot of its host's queue while two others download.
    auto first = Download("first-" + r, MakeDir("first-" + r), prefix + "first.bin",
                          PatternBytes(1 << 20, 1));
    auto second = Download("second-" + r, MakeDir("second-" + r), prefix + "second.bin",
                           PatternBytes(1 << 20, 2));
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(second->Start());
    ASSERT_TRUE(WaitUntil([&] { return ItemStatus(*first) == "Receiving"; }));
    ASSERT_TRUE(WaitUntil([&] { return ItemStatus(*second) == "Receiving"; }));
    const fs::path third_into = MakeDir("third-" + r);
    auto third = Download("third-" + r, third_into, prefix + "third.bin", "never fetched");
    ASSERT_TRUE(third->Start());
    ASSERT_TRUE(WaitUntil([&] { return ItemStatus(*third) == "Preparing"; }));
    // A few of its polls, to be sure it waits rather than starts.
    std::this_thread::sleep_for(Millis(500));
    ASSERT_EQ(ItemStatus(*third), "Preparing");
    auto cancelled = std::chrono::steady_clock::now();
    third->WriteCancel("BATCH\r\n");
    EXPECT_EQ(third->Wait(Millis(10'000)), 4);
    auto left_ms =
        std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - cancelled).count();
    EXPECT_LT(left_ms, 1000) << "a download waiting for its host must leave within about 200 ms";
    figures.Max("host-wait-cancel-left-max-ms", static_cast<std::uint64_t>(left_ms));
    host::StateFile state = third->State();
    EXPECT_EQ(state.batch.Get("Status"), "Cancelled");
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items[0].Get("Status"), "Cancelled");
    EXPECT_EQ(state.items[0].Get("Error"), kUserCancelled);
    EXPECT_TRUE(TakeSnapshot(third_into).empty());
    for (auto* helper : {first.get(), second.get()}) {
      EXPECT_EQ(helper->Wait(), 0);
    }
    EXPECT_TRUE(ServedUnder(prefix + "third").empty())
        << "the cancelled download reached the server";
    EXPECT_EQ(ServedUnder(prefix).size(), 2u);
    EXPECT_TRUE(AllHostSlotsFree("127.0.0.1"));
    figures.Add("host-waits-cancelled");

    // Waiting for a transfer slot, every one of which the test holds.
    std::unique_ptr<platform::Semaphore> slots;
    ASSERT_EQ(platform::Semaphore::Open(kTransferSlots, kMaxConcurrent, &slots), S_OK);
    for (int i = 0; i < slots->count(); ++i) {
      bool acquired = false;
      ASSERT_EQ(slots->TryAcquire(&acquired), S_OK);
      ASSERT_TRUE(acquired) << "a transfer slot was taken";
    }
    const fs::path queued_into = MakeDir("queued-" + r);
    auto queued = Download("queued-" + r, queued_into, prefix + "queued.bin", "never fetched");
    queued->keys()["MaxConcurrent"] = std::to_string(kMaxConcurrent);
    ASSERT_TRUE(queued->Start());
    ASSERT_TRUE(WaitUntil([&] { return queued->State().batch.Get("Status") == "Queued"; }));
    std::this_thread::sleep_for(Millis(300));
    cancelled = std::chrono::steady_clock::now();
    queued->WriteCancel("BATCH\r\n");
    EXPECT_EQ(queued->Wait(Millis(10'000)), 4);
    left_ms =
        std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - cancelled).count();
    EXPECT_LT(left_ms, 1000)
        << "a batch waiting for a transfer slot must leave within about 200 ms";
    figures.Max("slot-wait-cancel-left-max-ms", static_cast<std::uint64_t>(left_ms));
    slots.reset();
    state = queued->State();
    EXPECT_EQ(state.batch.Get("Status"), "Cancelled");
    EXPECT_EQ(state.batch.Get("Error"), kCancelledWhileQueued);
    EXPECT_TRUE(state.items.empty());
    EXPECT_TRUE(TakeSnapshot(queued_into).empty());
    EXPECT_TRUE(ServedUnder(prefix + "queued").empty());
    EXPECT_TRUE(AllTransferSlotsFree(kMaxConcurrent));
    figures.Add("slot-waits-cancelled");
  }
}

}  // namespace
}  // namespace velmora::stress
