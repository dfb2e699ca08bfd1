// The batch run of velmora-transfer through the real binaries: take-over
// failures, the ready marker, the retry credential, the dispatch, what the
// source is told, and the transfer slots shared by every helper of a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/crypto/credential.h"
#include "platform/named/semaphore.h"
#include "platform/text.h"
#include "tests/e2e/transfer_support.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// Ends with the colon on purpose: the tests append an HRESULT text or a bare code to it, and then
// compare only the beginning of the reported error.
constexpr char kTakeOverFailed[] = "无法安全接管来源数据对象：";
constexpr char kCredentialInvalid[] = "URL 重试凭据已失效或不属于当前用户。";
// Must be the same name the helper opens, because the tests meet the helper on this one semaphore.
// The part after the backslash is also the folder name made in
// AnUnusableSlotSemaphoreFailsTheBatch, so the two change together.
constexpr char16_t kSlots[] = u"Local\\Velmora.TransferSlots.v2";

// Tests here run a batch in one of two ways. Drop() passes options to a complete run and returns
// its report as JSON, with what the source recorded under "Source". DirectDrop keeps the source's
// server in the test process, so a test can edit the request keys before Start(), write a cancel
// file or stop the server at a chosen moment, and read the state file while the helper is still
// running.
class TransferBatchTest : public TransferE2eTest {
 protected:
  void SetUp() override {
    TransferE2eTest::SetUp();
    // GTEST_SKIP returns from SetUp at once and the test body is then not run, so no test sees
    // file_ unset.
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
    file_ = Source("note.txt", "some content");
  }

  // Every slot of the session, taken by this process the way a helper takes one.
  std::unique_ptr<platform::Semaphore> HoldAllSlots(int count) {
    std::unique_ptr<platform::Semaphore> slots;
    // The count counts only for whoever creates the semaphore; later openers get the count it
    // already has. Call this before any helper starts, or the helper's own count is the one in
    // force. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(platform::Semaphore::Open(kSlots, count, &slots), S_OK);
    for (int i = 0; i < count; ++i) {
      bool acquired = false;
      // TryAcquire reports success even when no slot was free, so the flag has to be checked as
      // well as the result.
      EXPECT_EQ(slots->TryAcquire(&acquired), S_OK);
      EXPECT_TRUE(acquired);
    }
    // The caller keeps the pointer while the queue has to stay full, and can give back a single
    // slot with Release().
    return slots;
  }

  // Path of the one-file source, note.txt, that the Drop() tests pass after --virtual.
  std::string file_;
};

// Exit code 2 stands for a call the helper refuses before it does anything: it writes neither a
// state file nor a marker, and it leaves the request where it was.
TEST_F(TransferBatchTest, ABadCommandLineOrRequestLeavesNoTrace) {
  const fs::path work = MakeDir("work");
  // The request names usable state and ready paths inside the work folder, so a helper that
  // carried on regardless would leave files there for the checks at the end to find.
  const fs::path request =
      WriteFile(work / "request.ini",
                "[Transfer]\r\nProtocol=3\r\nBatchId=b\r\nAdapter=HDrop\r\n"
                "TargetPath=" +
                    target().string() + "\r\nMarshalPath=" + (work / "m").string() +
                    "\r\nStatePath=" + (work / "state.ini").string() +
                    "\r\nReadyPath=" + (work / "ready").string() + "\r\n");
  // No argument, a switch without its value, the switch in the wrong case, and the right form with
  // a request that is refused. The failure message prints the argument count, which is 0, 1, 2 and
  // 2, so the count alone does not tell the last two apart.
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"--request"}, {"--REQUEST", request.string()}, {"--request", request.string()}};
  for (const auto& args : command_lines) {
    const RunResult r = RunProgram(Binary("velmora-transfer"), args, work);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.out + r.err, "") << "the helper prints nothing";
  }
  EXPECT_TRUE(fs::exists(request));
  EXPECT_FALSE(fs::exists(work / "state.ini"));
  EXPECT_FALSE(fs::exists(work / "ready"));
}

// Exit code 3 means the take-over itself failed. The request and the marshal file then stay on
// disk, no marker is written and no item is listed, which sets these cases apart from a batch that
// fails later with 4.
TEST_F(TransferBatchTest, MarshalFilesThatCannotBeTakenOver) {
  struct Case {
    const char* kind;
    std::string error_prefix;
    // Is 1 only for the wrong token, the one case whose file is good enough to lead the helper to
    // the server, which then turns it away. The other files are rejected before any connection is
    // tried.
    int refused_connections;
  };
  // 0x8007000D is the HRESULT for invalid data and 0x80070005 the one for access denied. The first
  // three rows also pin the message text after the code, the last two only the code.
  const Case cases[] = {
      {"missing", std::string(kTakeOverFailed) + HResultTextOf(0x8007000D), 0},
      {"empty", std::string(kTakeOverFailed) + HResultTextOf(0x8007000D), 0},
      {"huge", std::string(kTakeOverFailed) + HResultTextOf(0x8007000D), 0},
      {"garbage", std::string(kTakeOverFailed) + "0x8007000D", 0},
      {"wrong-token", std::string(kTakeOverFailed) + "0x80070005", 1},
  };
  for (const Case& c : cases) {
    const nlohmann::json j = Drop({"--virtual", file_, "--marshal-file", c.kind});
    EXPECT_EQ(j["ExitCode"], 3) << c.kind;
    EXPECT_EQ(j["Status"], "Failed") << c.kind;
    EXPECT_TRUE(j.value("Error", "").starts_with(c.error_prefix)) << c.kind << ": " << j["Error"];
    EXPECT_TRUE(j["Items"].empty()) << c.kind;
    EXPECT_FALSE(j["Ready"]) << c.kind;
    EXPECT_TRUE(j["RequestFileLeft"]) << c.kind;
    // A file that could not be taken over is not deleted, so it is still there in every case
    // except the one where it never existed. The std::string makes this a comparison of text and
    // not of pointers.
    EXPECT_EQ(j["MarshalFileLeft"], std::string(c.kind) != "missing") << c.kind;
    EXPECT_EQ(j["Source"]["Connections"], 0) << c.kind;
    EXPECT_EQ(j["Source"]["RefusedConnections"], c.refused_connections) << c.kind;
    EXPECT_EQ(j["Source"]["EndOperationCalls"], 0) << c.kind;
    EXPECT_TRUE(fs::is_empty(target())) << c.kind;
  }
}

// The counterpart of the refused "huge" file: 16 * 1024 * 1024 = 16,777,216 bytes must still be
// read, so a size check that rejected this very value would fail here.
TEST_F(TransferBatchTest, AMarshalFileOfExactlySixteenMebibytesIsRead) {
  const nlohmann::json j = Drop({"--virtual", file_, "--marshal-file", "exact16mib"});
  EXPECT_EQ(j["ExitCode"], 0);
  EXPECT_EQ(j["Source"]["Connections"], 1);
  EXPECT_EQ(j["Status"], "Completed");
  EXPECT_FALSE(j["MarshalFileLeft"]) << "deleted after the take-over";
}

TEST_F(TransferBatchTest, AServerThatIsGone) {
  DirectDrop drop(temp() / "work", target(), "VirtualFiles");
  OfferVirtualFile(drop.server(), u"a.txt", "abc");
  drop.Start();
  // Started above; stopping before the helper connects leaves a packet
  // that names a socket nobody listens on.
  drop.server().Stop();
  EXPECT_EQ(drop.Wait(), 3);
  const host::StateFile state = drop.State();
  EXPECT_EQ(state.batch.Get("Status"), "Failed");
  // Only the fixed text is compared, because the test does not pin the code that the failed
  // connection yields.
  EXPECT_TRUE(state.batch.Get("Error").starts_with(kTakeOverFailed)) << state.batch.Get("Error");
  EXPECT_TRUE(fs::exists(drop.marshal()));
  EXPECT_TRUE(fs::exists(drop.request()));
  EXPECT_FALSE(fs::exists(drop.ready()));
}

// The adapter word is looked at only after the take-over. By then the marker is written and the
// request and marshal files are gone, so the failure has to reach the source through EndOperation,
// with 0x80040064 (DV_E_FORMATETC) and effect 0, meaning that nothing was copied.
TEST_F(TransferBatchTest, AnUnknownAdapterWordFailsTheBatch) {
  // The last two differ from the accepted "VirtualFiles" and "Url" only in case, so the comparison
  // has to be exact.
  for (const char* word : {"Bogus", "virtualfiles", "URL"}) {
    const nlohmann::json j = Drop({"--virtual", file_, "--adapter", word});
    EXPECT_EQ(j["ExitCode"], 4) << word;
    EXPECT_EQ(j["Status"], "Failed") << word;
    EXPECT_EQ(j["Error"], HResultTextOf(0x80040064)) << word;
    EXPECT_TRUE(j["Items"].empty()) << word;
    EXPECT_TRUE(j["Ready"]) << word;
    EXPECT_FALSE(j["RequestFileLeft"]) << word;
    EXPECT_FALSE(j["MarshalFileLeft"]) << word;
    EXPECT_EQ(j["Source"]["EndOperationResult"], "0x80040064") << word;
    EXPECT_EQ(j["Source"]["EndOperationEffect"], 0) << word;
  }
}

// Without the marker the batch stops with its own exit code 5 and its status stays at "Preparing".
// The source had already been told that the operation started, so it must also be told that it
// ended, here with 0x80004004 (E_ABORT).
TEST_F(TransferBatchTest, AReadyMarkerThatCannotBeWritten) {
  const nlohmann::json j = Drop({"--virtual", file_, "--no-ready-folder"});
  EXPECT_EQ(j["ExitCode"], 5);
  EXPECT_EQ(j["Status"], "Preparing");
  EXPECT_TRUE(j["RequestFileLeft"]);
  EXPECT_FALSE(j["Ready"]);
  EXPECT_EQ(j["Source"]["StartOperationCalls"], 1);
  EXPECT_EQ(j["Source"]["EndOperationResult"], "0x80004004");
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(TransferBatchTest, TheReadyMarkerIsExactlyFiveBytes) {
  DirectDrop drop(temp() / "work", target(), "VirtualFiles");
  OfferVirtualFile(drop.server(), u"a.txt", "abc");
  drop.Start();
  EXPECT_EQ(drop.Wait(), 0);
  // Compares the whole content, so a line end or a byte order mark around the word would fail.
  EXPECT_EQ(ReadFile(drop.ready()), "READY");
  EXPECT_FALSE(fs::exists(drop.request()));
  EXPECT_FALSE(fs::exists(drop.marshal()));
  EXPECT_EQ(ReadFile(target() / "a.txt"), "abc");
}

// A virtual file is on offer and its marshal file exists, yet this adapter reads only the retry
// credential. With none given the batch fails in the take-over, without a single connection to the
// source.
TEST_F(TransferBatchTest, UrlRetryNeverTouchesTheMarshalFile) {
  const nlohmann::json j = Drop({"--virtual", file_, "--adapter", "UrlRetry"});
  EXPECT_EQ(j["ExitCode"], 3);
  EXPECT_EQ(j["Status"], "Failed");
  EXPECT_EQ(j["Error"], kCredentialInvalid);
  EXPECT_TRUE(j["MarshalFileLeft"]);
  EXPECT_TRUE(j["RequestFileLeft"]);
  EXPECT_EQ(j["Source"]["Connections"], 0);
  EXPECT_FALSE(j["Ready"]);
}

TEST_F(TransferBatchTest, UrlRetryNeedsACredentialOfThisUser) {
  std::string good;
  // The address has 21 characters and the stored text ends with a NUL, hence the explicit length
  // of 22. Without it the string constructor would stop in front of the NUL.
  ASSERT_EQ(platform::SealForUser(
                platform::ToUtf16LeBytes(std::u16string(u"https://127.0.0.1:1/a\0", 22)),
                "Velmora URL retry", &good),
            S_OK);
  std::string flipped = good;
  // Flips a single bit in the middle and keeps the length, so only a check of the content can
  // notice the change.
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file at all
  };
  const Case cases[] = {
      {"missing", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"altered", flipped},
      {"in clear", "https://127.0.0.1:1/a"},
  };
  int run = 0;
  for (const Case& c : cases) {
    // A failed take-over leaves its request behind, so every run gets a work folder of its own,
    // from work0 to work3.
    DirectDrop drop(temp() / ("work" + std::to_string(run++)), target(), "UrlRetry");
    drop.keys()["MarshalPath"] = "";
    if (!c.bytes.empty()) {
      ASSERT_EQ(platform::WritePrivateFile(platform::FromUtf8(drop.retry().string()), c.bytes),
                S_OK);
    }
    drop.Start(/*serve=*/false);
    EXPECT_EQ(drop.Wait(), 3) << c.what;
    EXPECT_EQ(drop.State().batch.Get("Status"), "Failed") << c.what;
    EXPECT_EQ(drop.State().batch.Get("Error"), kCredentialInvalid) << c.what;
    EXPECT_TRUE(fs::exists(drop.request())) << c.what;
  }

  // A credential of this user gets the batch past the take-over to the
  // download, whatever the download then makes of it (a loopback port that
  // nobody serves: no network is ever asked).
  DirectDrop drop(temp() / "work-good", target(), "UrlRetry");
  drop.keys()["MarshalPath"] = "";
  ASSERT_EQ(platform::WritePrivateFile(platform::FromUtf8(drop.retry().string()), good), S_OK);
  drop.Start(/*serve=*/false);
  EXPECT_NE(drop.Wait(), 3);
  EXPECT_NE(drop.State().batch.Get("Error"), kCredentialInvalid);
  EXPECT_EQ(ReadFile(drop.ready()), "READY");
}

// Each row pairs one fault with the calls the source should see. EndOperation has to follow a
// StartOperation that succeeded, and must not come when there was none or when it failed. The
// files are saved in those cases too, since the asynchronous calls are only a courtesy to the
// source.
TEST_F(TransferBatchTest, WhatTheSourceIsTold) {
  const std::string other = Source("other.txt", "more");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string status;
    // Holds the list of values passed to SetAsyncMode. {true} builds a JSON array with one element
    // and not a bare true, and the empty array means that the method was not called.
    nlohmann::json set_async_mode;
    int start_calls;
    int end_calls;
    // This and the effect are null when EndOperation was not called, which a number or a string
    // could not express.
    nlohmann::json end_result;
    nlohmann::json end_effect;
  };
  // "FileContents@1" makes one of the two files fail, "FileContents" without an index makes all of
  // them fail. A partial success is reported to the source as 0x00000001 (S_FALSE) with effect 1
  // (copy), a complete failure as the error itself with effect 0.
  const Case cases[] = {
      {"all saved", {"--virtual", file_}, 0, "Completed", {true}, 1, 1, "0x00000000", 1},
      {"one of two failed",
       {"--virtual", file_, other, "--fault-getdata", "FileContents@1=0x80004005"},
       0,
       "NeedsAttention",
       {true},
       1,
       1,
       "0x00000001",
       1},
      {"all failed",
       {"--virtual", file_, "--fault-getdata", "FileContents=0x80004005"},
       4,
       "Failed",
       {true},
       1,
       1,
       "0x80004005",
       0},
      {"no async capability",
       {"--virtual", file_, "--no-async"},
       0,
       "Completed",
       nlohmann::json::array(),
       0,
       0,
       nullptr,
       nullptr},
      {"GetAsyncMode fails",
       {"--virtual", file_, "--fault-get-async-mode", "0x80004005"},
       0,
       "Completed",
       nlohmann::json::array(),
       0,
       0,
       nullptr,
       nullptr},
      {"StartOperation fails",
       {"--virtual", file_, "--fault-start-operation", "0x80004005"},
       0,
       "Completed",
       {true},
       1,
       0,
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    // Most rows save the same note.txt, so the folder is emptied first. remove_all deletes the
    // folder as well, which is why it is made again.
    fs::remove_all(target());
    fs::create_directory(target());
    const nlohmann::json j = Drop(c.args);
    EXPECT_EQ(j["ExitCode"], c.exit_code) << c.what;
    EXPECT_EQ(j["Status"], c.status) << c.what;
    const nlohmann::json& s = j["Source"];
    EXPECT_EQ(s["SetAsyncMode"], c.set_async_mode) << c.what;
    EXPECT_EQ(s["StartOperationCalls"], c.start_calls) << c.what;
    EXPECT_EQ(s["EndOperationCalls"], c.end_calls) << c.what;
    EXPECT_EQ(s["EndOperationResult"], c.end_result) << c.what;
    EXPECT_EQ(s["EndOperationEffect"], c.end_effect) << c.what;
  }
  // Two files that both fail bring up the summary text for the whole batch; the table checks only
  // codes and statuses.
  const nlohmann::json all_failed =
      Drop({"--virtual", file_, other, "--fault-getdata", "FileContents=0x80004005"});
  EXPECT_EQ(all_failed["Error"], "所有项目均保存失败。");
}

// Waits until the helper has added its first item (it then holds its slot
// and is copying).
bool WaitForFirstItem(DirectDrop& drop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Also stops when the helper has ended, so a crash does not cost the full 30 seconds.
  while (drop.State().items.empty() && drop.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The state is read afresh and the helper must still be running, because the callers go on to
  // use the slot it holds. An item left by a helper that has finished does not count.
  return !drop.State().items.empty() && drop.Running();
}

// Waits until the first item's bytes are flowing, so that a cancel lands in
// the copy rather than in the check made before the content is asked for.
bool WaitForFirstItemReceiving(DirectDrop& drop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads the state file on each call and checks for an empty list first, as the file may not name
  // an item yet.
  const auto receiving = [&] {
    const host::StateFile state = drop.State();
    return !state.items.empty() && state.items[0].Get("Status") == "Receiving";
  };
  while (!receiving() && drop.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return receiving() && drop.Running();
}

TEST_F(TransferBatchTest, CancelsDuringTheCopy) {
  // "BATCH" while the only item is copied: the batch is cancelled and the
  // source told so.
  {
    DirectDrop drop(temp() / "work", target(), "VirtualFiles");
    OfferDescriptor(drop.server(), u"big.bin", 1024 * 1024);
    // 1 MiB in pieces of 1024 bytes makes 1024 pieces. With 10 ms for each the copy takes about 10
    // seconds, long enough for the cancel to land in the middle.
    drop.server().OfferRegistered(u"FileContents", 0,
                                  SlowStream(1024 * 1024, 1024, std::chrono::milliseconds(10)));
    drop.Start();
    ASSERT_TRUE(WaitForFirstItemReceiving(drop));
    drop.WriteCancel("BATCH");
    EXPECT_EQ(drop.Wait(), 4);
    const host::StateFile state = drop.State();
    EXPECT_EQ(state.batch.Get("Status"), "Cancelled");
    EXPECT_EQ(state.batch.Get("Error"), "用户取消。");
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items[0].Get("Status"), "Cancelled");
    EXPECT_EQ(state.items[0].Get("ErrorCode"), "Cancelled");
    drop.server().Stop();
    // Read after the helper has ended and the server has stopped, so no further call can be added
    // to it.
    const host::ServerRecord record = drop.server().record();
    ASSERT_TRUE(record.end_operation_result.has_value());
    // HRESULT is signed and failure codes are negative, so it is cast before it is compared.
    // 0x800704C7 is the HRESULT for a cancel by the user.
    EXPECT_EQ(static_cast<std::uint32_t>(*record.end_operation_result), 0x800704C7u);
    EXPECT_TRUE(fs::is_empty(target())) << "the part file is gone";
  }

  // Only the item cancelled: nothing saved and nothing failed, so the batch
  // fails with the adapter's S_FALSE and the source hears E_FAIL.
  const std::string big = Source("big.bin", std::string(2 * 1024 * 1024, 'b'));
  const nlohmann::json j = Drop(
      {"--virtual", big, "--stream-chunk", "4096", "--slow-stream", "20", "--cancel-item", "1"});
  EXPECT_EQ(j["ExitCode"], 4);
  EXPECT_EQ(j["Status"], "Failed");
  EXPECT_TRUE(j.value("Error", "").starts_with("0x00000001")) << j["Error"];
  EXPECT_EQ(j["Source"]["EndOperationResult"], "0x80004005");
  EXPECT_EQ(j["Items"][0]["Status"], "Cancelled");
  EXPECT_TRUE(fs::is_empty(target())) << "the part file is gone";
}

TEST_F(TransferBatchTest, MaxConcurrentFixesTheSlotCount) {
  struct Case {
    const char* max_concurrent;  // empty: key absent
    int slots;
  };
  // The value is clamped to 1 through 6 and defaults to 3: 0 and -4 become 1, 100 becomes 6, and 5
  // stays 5.
  const Case cases[] = {{"0", 1}, {"-4", 1}, {"100", 6}, {"", 3}, {"5", 5}};
  int run = 0;
  for (const Case& c : cases) {
    DirectDrop drop(temp() / ("work" + std::to_string(run++)), target(), "VirtualFiles");
    drop.keys()["MaxConcurrent"] = c.max_concurrent;
    // A slow stream keeps the helper, and so the semaphore it created, alive
    // while this process looks at the count.
    OfferDescriptor(drop.server(), u"slow.bin", 1024 * 1024);
    drop.server().OfferRegistered(u"FileContents", 0,
                                  SlowStream(1024 * 1024, 1024, std::chrono::milliseconds(10)));
    drop.Start();
    ASSERT_TRUE(WaitForFirstItem(drop)) << c.max_concurrent;
    std::unique_ptr<platform::Semaphore> view;
    // Opening an existing semaphore leaves its count alone, so the 6 passed here does not change
    // what count() reports.
    ASSERT_EQ(platform::Semaphore::Open(kSlots, 6, &view), S_OK);
    EXPECT_EQ(view->count(), c.slots) << "MaxConcurrent '" << c.max_concurrent << "'";
    // Let go before the helper ends. A handle kept here would hold the semaphore with its old
    // count, and the next helper would join it and not create its own.
    view.reset();
    drop.WriteCancel("BATCH");  // the rest of the copy is of no interest
    EXPECT_EQ(drop.Wait(), 4) << c.max_concurrent;
  }
}

TEST_F(TransferBatchTest, AQueuedBatchStartsAsSoonAsASlotIsFree) {
  // Taken before the helper starts, so that it finds a semaphore of one slot with none free.
  auto slots = HoldAllSlots(1);
  DirectDrop drop(temp() / "work", target(), "VirtualFiles");
  OfferVirtualFile(drop.server(), u"a.txt", "queued content");
  drop.Start();
  ASSERT_TRUE(drop.WaitForBatchStatus("Queued"));
  EXPECT_EQ(ReadFile(drop.ready()), "READY") << "the marker comes before the queue";
  // A cancel file naming an item never ends the wait.
  drop.WriteCancel("item-00000000-0000-0000-0000-000000000000\r\n");
  // Gives the waiting helper time to notice the cancel file; it must still be queued afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(drop.Running());
  EXPECT_EQ(drop.State().batch.Get("Status"), "Queued");
  EXPECT_TRUE(drop.State().items.empty()) << "no adapter may run without a slot";

  ASSERT_EQ(slots->Release(), S_OK);
  EXPECT_EQ(drop.Wait(), 0);
  EXPECT_EQ(drop.State().batch.Get("Status"), "Completed");
  EXPECT_EQ(ReadFile(target() / "a.txt"), "queued content");
  bool acquired = false;
  // The test gave its only slot away above, so it can take one again only if the helper returned
  // it.
  EXPECT_EQ(slots->TryAcquire(&acquired), S_OK);
  EXPECT_TRUE(acquired) << "the helper gave its slot back";
}

TEST_F(TransferBatchTest, CancelledWhileQueued) {
  auto slots = HoldAllSlots(2);
  DirectDrop drop(temp() / "work", target(), "VirtualFiles");
  OfferVirtualFile(drop.server(), u"a.txt", "never landed");
  // If the larger value could raise the count, the helper would find a free slot and not reach
  // "Queued".
  drop.keys()["MaxConcurrent"] = "6";  // the count is already fixed at 2
  drop.Start();
  ASSERT_TRUE(drop.WaitForBatchStatus("Queued"));
  // Written with a line end here and without one in the other tests; both forms must cancel.
  drop.WriteCancel("BATCH\r\n");
  EXPECT_EQ(drop.Wait(std::chrono::seconds(30)), 4);
  const host::StateFile state = drop.State();
  EXPECT_EQ(state.batch.Get("Status"), "Cancelled");
  // Differs from the text for a cancel during the copy, so the state file shows that the batch had
  // not begun.
  EXPECT_EQ(state.batch.Get("Error"), "用户在任务排队时取消。");
  EXPECT_FALSE(state.batch.Get("Finished").empty());
  EXPECT_TRUE(state.items.empty());
  EXPECT_FALSE(fs::exists(drop.request()));
  EXPECT_EQ(ReadFile(drop.ready()), "READY");
  EXPECT_TRUE(fs::is_empty(target()));
  drop.server().Stop();
  const host::ServerRecord record = drop.server().record();
  ASSERT_TRUE(record.end_operation_result.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(*record.end_operation_result), 0x800704C7u);
}

TEST_F(TransferBatchTest, AnUnusableSlotSemaphoreFailsTheBatch) {
  DirectDrop drop(temp() / "work", target(), "VirtualFiles");
  OfferVirtualFile(drop.server(), u"a.txt", "never landed");
  // A folder where the semaphore's file belongs: it can be neither created
  // nor opened.
  fs::create_directory(runtime() / "velmora");
  // Replaces the mode whatever the umask was, so that the obstacle is the folder made next and not
  // its parent.
  fs::permissions(runtime() / "velmora", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(runtime() / "velmora" / "Velmora.TransferSlots.v2");
  drop.Start();
  EXPECT_EQ(drop.Wait(), 4);
  const host::StateFile state = drop.State();
  EXPECT_EQ(state.batch.Get("Status"), "Failed");
  EXPECT_EQ(state.batch.Get("Error"), "无法创建全局传输队列。");
  EXPECT_TRUE(state.items.empty());
  EXPECT_FALSE(fs::exists(drop.request()));
  EXPECT_EQ(ReadFile(drop.ready()), "READY");
  drop.server().Stop();
  const host::ServerRecord record = drop.server().record();
  ASSERT_TRUE(record.end_operation_result.has_value());
  // The marker precedes the queue, so the source is already waiting and must hear of the failure:
  // 0x80070008 is the HRESULT for too little memory.
  EXPECT_EQ(static_cast<std::uint32_t>(*record.end_operation_result), 0x80070008u);
}

TEST_F(TransferBatchTest, AKilledHelperNeverKeepsItsSlot) {
  DirectDrop first(temp() / "first", target(), "VirtualFiles");
  OfferDescriptor(first.server(), u"slow.bin", 1024 * 1024);
  first.server().OfferRegistered(u"FileContents", 0,
                                 SlowStream(1024 * 1024, 1024, std::chrono::milliseconds(50)));
  first.keys()["MaxConcurrent"] = "1";
  first.Start();
  ASSERT_TRUE(WaitForFirstItem(first));

  DirectDrop second(temp() / "second", target(), "VirtualFiles");
  OfferVirtualFile(second.server(), u"b.txt", "second");
  // Sets no MaxConcurrent of its own: the first helper has already fixed the count at 1, so this
  // one has to queue.
  second.Start();
  ASSERT_TRUE(second.WaitForBatchStatus("Queued"));
  // Wait() kills a helper that outlasts its time limit and returns -1, so the limit of 1 ms serves
  // as the kill. The helper has no chance to release its slot, and the second can finish only if
  // the slot comes back by itself.
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(1)), -1) << "killed";
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(ReadFile(target() / "b.txt"), "second");
}

}  // namespace
}  // namespace velmora::e2e
