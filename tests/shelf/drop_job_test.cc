// DropJob and PreviewClient over the real helpers of the build: a file list
// and a virtual file land through velmora-transfer, a cancelled drop ends
// cancelled, and velmora-preview answers the shelf's thumbnail requests.
#include "shelf/drop_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/serving/offers.h"
#include "shelf/drop_resolver.h"
#include "shelf/drop_rows.h"
#include "shelf/preview_queue.h"
#include "tests/temp_dir.h"

namespace velmora::shelf {
namespace {

namespace fs = std::filesystem;

// Plays the drag source for the resolver: each kRead step names a target, whose bytes are fed back
// from the map until another kind of step ends the loop. A target the map lacks makes at() throw,
// which fails the test.
DropPlan PlanFor(std::vector<std::string> offered, const std::map<std::string, std::string>& data) {
  ResolverContext context;
  // A fixed stamp makes generated names predictable, such as the _20270102_000000.txt file
  // expected below.
  context.stamp = "20270102_000000";
  DropResolver resolver(std::move(offered), context);
  for (DropResolver::Step s = resolver.Next(); s.kind == DropResolver::StepKind::kRead;
       s = resolver.Next()) {
    resolver.Read(data.at(s.target));
  }
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_FALSE(resolver.plan().adapter.empty()) << resolver.refusal();
  return resolver.plan();
}

// Returns false if the job is still running at the limit, so callers must assert on the result
// before they read exit codes or rows.
bool RunToEnd(DropJob* job, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!job->ended() && std::chrono::steady_clock::now() < deadline) {
    job->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  job->Poll();
  return job->ended();
}

// Polls until the job's first item has bytes landed (for at most 30 s).
void PollUntilUnderWay(DropJob* job) {
  // Running out of time is not reported to the caller, so the item list may still be empty
  // afterwards. "Done" is compared as text: any value other than "0" ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         (job->state().items.empty() || job->state().items[0].Get("Done") == "0")) {
    job->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives each test its own source folder, target folder and settings, since GoogleTest builds a new
// fixture object per test. A test may therefore change settings_ without touching the others.
class DropJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test starts a job without its
    // folders.
    ASSERT_TRUE(into_.ok() && src_.ok());
    settings_.target_folder = into_.path();
    settings_.transfer_program = std::string(VELMORA_BIN_DIR) + "/velmora-transfer";
  }
  testing::TempDir into_, src_;
  JobSettings settings_;
};

TEST_F(DropJobTest, FileListAndVirtualFileLand) {
  const std::string a = src_.Write("a.txt", "alpha");
  const std::string b = src_.Write("b.txt", "beta");
  std::string problem;
  auto files = DropJob::Start(
      PlanFor({"text/uri-list"}, {{"text/uri-list", "file://" + a + "\r\nfile://" + b + "\r\n"}}),
      settings_, &problem);
  ASSERT_TRUE(files) << problem;
  // Started before the first job is waited for, so two jobs may be writing to the same target
  // folder at once.
  auto text = DropJob::Start(PlanFor({"text/plain"}, {{"text/plain", "pasted words"}}), settings_,
                             &problem);
  ASSERT_TRUE(text) << problem;
  ASSERT_TRUE(RunToEnd(files.get()));
  ASSERT_TRUE(RunToEnd(text.get()));
  EXPECT_EQ(files->exit_code(), 0);
  EXPECT_EQ(text->exit_code(), 0);
  DropRow row = RowsForDrop(files->plan().title, files->state(), files->exit_code());
  EXPECT_EQ(row.title, "2 files");
  EXPECT_EQ(row.english, "2 of 2 saved");
  ASSERT_EQ(row.items.size(), 2u);
  EXPECT_EQ(row.items[0].final_path, into_.File("a.txt"));
  EXPECT_TRUE(fs::exists(into_.File("b.txt")));
  row = RowsForDrop(text->plan().title, text->state(), text->exit_code());
  ASSERT_EQ(row.items.size(), 1u);
  // The pasted text has no name of its own, so its file is named from the resolver's stamp and the
  // extension for text/plain.
  EXPECT_EQ(row.items[0].final_path, into_.File("拖入数据_20270102_000000.txt"));
  EXPECT_EQ(row.items[0].english, "saved, from the source's memory");
}

TEST_F(DropJobTest, ACancelledDropEndsCancelledAndLeavesNoPartFile) {
  // A large virtual file served slowly, cancelled as soon as it is under way.
  DropPlan plan = PlanFor({"application/octet-stream"},
                          {{"application/octet-stream", std::string(8 << 20, 'x')}});
  // Only the contents are slowed, not the other offers in the plan. 8 MiB in 64 KiB chunks is 128
  // chunks, and 20 ms for each adds up to about 2.5 s, which leaves time to cancel before the file
  // is complete.
  for (PlannedOffer& p : plan.offers) {
    if (p.name == "FileContents") {
      p.offer.chunk_bytes = 64 * 1024;
      p.offer.chunk_delay = std::chrono::milliseconds(20);
    }
  }
  std::string problem;
  auto job = DropJob::Start(std::move(plan), settings_, &problem);
  ASSERT_TRUE(job) << problem;
  // Waiting for the first bytes makes the cancel hit a transfer in progress; cancelling at once
  // could pass without a part file ever having existed.
  PollUntilUnderWay(job.get());
  job->CancelBatch();
  ASSERT_TRUE(RunToEnd(job.get()));
  EXPECT_EQ(job->exit_code(), 4);
  const DropRow row = RowsForDrop(job->plan().title, job->state(), job->exit_code());
  EXPECT_EQ(row.status, "Cancelled");
  ASSERT_EQ(row.items.size(), 1u);
  EXPECT_EQ(row.items[0].status, "Cancelled");
  EXPECT_EQ(row.items[0].english, "cancelled");
  std::size_t left = 0;
  // Counts every entry in the target folder, so a finished file would fail the check just as a
  // part file would.
  for (const auto& e : fs::directory_iterator(into_.path())) left += e.path().empty() ? 0 : 1;
  EXPECT_EQ(left, 0u) << "the part file stays behind";
}

TEST_F(DropJobTest, CancellingOneItemLeavesTheOthers) {
  // Two virtual files served slowly; the first is cancelled by its id.
  DropPlan plan;
  // Built by hand, without the resolver, to control the two files separately. The descriptor offer
  // has index -1 and lists names and sizes; each FileContents offer carries the position of its
  // file in that list, and its byte count has to match the size given there.
  plan.adapter = "VirtualFiles";
  plan.title = "2 files";
  plan.offers.push_back({0, "FileGroupDescriptorW", -1,
                         host::BlockOffer(host::FileGroupDescriptorBlock(
                             {{u"first.bin", 4u << 20}, {u"second.bin", 4u << 10}}))});
  for (int i = 0; i < 2; ++i) {
    host::Offer content;
    content.medium = host::Offer::Medium::kStream;
    content.bytes.assign(i == 0 ? 4u << 20 : 4u << 10, 'x');
    content.chunk_bytes = 64 * 1024;
    // The first file takes 64 chunks of 64 KiB, about 1.3 s in all, so it is still running when
    // cancelled. The second is 4 KiB, fits in one chunk and has no delay.
    content.chunk_delay = std::chrono::milliseconds(i == 0 ? 20 : 0);
    plan.offers.push_back({0, "FileContents", i, std::move(content)});
  }
  std::string problem;
  auto job = DropJob::Start(std::move(plan), settings_, &problem);
  ASSERT_TRUE(job) << problem;
  PollUntilUnderWay(job.get());
  // The wait above can time out with no items, and items[0] would then be read out of bounds.
  ASSERT_FALSE(job->state().items.empty());
  job->CancelItem(job->state().items[0].Get("Id"));
  ASSERT_TRUE(RunToEnd(job.get()));
  const DropRow row = RowsForDrop(job->plan().title, job->state(), job->exit_code());
  ASSERT_EQ(row.items.size(), 2u);
  EXPECT_EQ(row.items[0].status, "Cancelled");
  EXPECT_EQ(row.items[1].status, "Completed");
  EXPECT_EQ(row.english, "1 of 2 saved");
  EXPECT_FALSE(fs::exists(into_.File("first.bin")));
  // The full size shows that the second file arrived whole, beyond merely being reported as
  // completed.
  EXPECT_EQ(fs::file_size(into_.File("second.bin")), 4u << 10);
}

TEST_F(DropJobTest, MissingHelperIsSaidInOneLine) {
  // Nothing is written at this path, so there is no program to run.
  settings_.transfer_program = src_.File("no-such-helper");
  std::string problem;
  auto job = DropJob::Start(PlanFor({"text/plain"}, {{"text/plain", "x"}}), settings_, &problem);
  // The start itself succeeds or fails; either way the user is told.
  if (!job) {
    EXPECT_NE(problem.find("cannot start"), std::string::npos) << problem;
    return;
  }
  // When the start succeeds, the failure shows only after the job has ended, as a row saying that
  // no report came.
  ASSERT_TRUE(RunToEnd(job.get()));
  const DropRow row = RowsForDrop(job->plan().title, job->state(), job->exit_code());
  EXPECT_NE(row.english.find("the helper ended without a report"), std::string::npos);
}

TEST(PreviewQueueTest, AnswersThumbnailsAndFillsWhenIdle) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string text = dir.Write("notes.txt", "a line of text\nand another\n");
  // Creates only the folder; the cache path passed to Start below lies inside it and does not
  // exist yet.
  fs::create_directories(dir.File("cache"));
  PreviewQueue client;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, PreviewPicture> answers;
  std::string problem;
  ASSERT_TRUE(client.Start(
      std::string(VELMORA_BIN_DIR) + "/velmora-preview", dir.File("cache/preview-cache-v1"),
      [&](std::uint64_t ticket, PreviewPicture picture) {
        // The answers map is shared between this callback and the waiting test, so it is filled
        // under the mutex, and each answer wakes the wait below.
        std::lock_guard lock(mutex);
        answers[ticket] = std::move(picture);
        changed.notify_all();
      },
      &problem))
      << problem;
  // Fill hands back no ticket here, unlike Ask, so the test waits only for the two requests that
  // follow.
  client.Fill(text);
  const std::uint64_t thumb = client.Ask(text, 64, 64);
  const std::uint64_t missing = client.Ask(dir.File("gone.txt"), 64, 64);
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping and after each wake-up, so answers that came early
    // are not missed. Both tickets must be present, in whichever order they arrive.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return answers.count(thumb) && answers.count(missing); }));
  }
  EXPECT_EQ(answers[thumb].status, 2u);
  EXPECT_GT(answers[thumb].width, 0u);
  // Four bytes per pixel and no padding between rows: a 64 by 48 picture would hold 12288 bytes.
  EXPECT_EQ(answers[thumb].bgra.size(), answers[thumb].width * answers[thumb].height * 4);
  EXPECT_EQ(answers[missing].status, 7u);  // Unavailable
  client.Stop();
  EXPECT_FALSE(client.serving());
  // After Stop a request gets ticket 0, so 0 can't be waited on as a real ticket.
  EXPECT_EQ(client.Ask(text, 64, 64), 0u);
}

}  // namespace
}  // namespace velmora::shelf
