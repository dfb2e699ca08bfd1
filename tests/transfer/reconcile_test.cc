// The delayed-image reconciliation: plans from saved items, and the watch
// for late copies, against real files written into the target folder while
// the watch runs (the watch given a short length where the test needs no
// more).
#include "transfer/reconcile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/immutable_file.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"
#include "tests/transfer/picture_files.h"
#include "transfer/adapters/images/image_quality.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using testing::LandAsBatch;
using testing::PngOfSize;
using velmora::testing::ReadBytes;
using Clock = std::chrono::steady_clock;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.ok() && work_.ok());
    request_.TargetPath = target_.path16();
    request_.BatchId = u"reconcile-batch";
    request_.CancelPath = work_.File16("cancel.txt");
    request_.StatePath = work_.File16("state.ini");
  }

  // A picture saved by the drop, as an item with its plan.
  void Saved(const char* name, const std::string& bytes) {
    // The file is really written, because plans are built from what is on disk, not from the item
    // alone.
    const std::string path = target_.Write(name, bytes);
    ItemState item;
    item.Id = NewItemId();
    item.Name = FromUtf8(name);
    item.Status = u"Completed";
    item.FinalPath = FromUtf8(path);
    item.Done = bytes.size();
    writer_.AddItem(item);
  }

  // Plans have to be collected before the watch, which compares late files with them. A test that
  // needs a folder snapshot sets it in context_ before calling this.
  bool Reconcile(std::uint32_t watch_ms = kReconcileWatchMs) {
    CollectReconcilePlans(writer_, context_);
    return ReconcileDelayedImages(request_, writer_, context_, failed_, watch_ms);
  }

  // Writes `bytes` as `name` in the target folder `delay` from now.
  std::thread WriteLater(const char* name, std::string bytes, std::chrono::milliseconds delay) {
    // The thread uses the fixture and keeps name as a bare pointer, so pass a literal and join
    // before the test ends.
    return std::thread([this, name, bytes = std::move(bytes), delay] {
      std::this_thread::sleep_for(delay);
      target_.Write(name, bytes);
    });
  }

  std::set<std::string> Landed() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target_.path())) names.insert(e.path().filename());
    return names;
  }

  // What went to the (test's own) Trash, name -> bytes.
  std::map<std::string, std::string> Trashed() const {
    return velmora::testing::FilesIn(work_.File("data/Trash/files"));
  }

  velmora::testing::TempDir target_, work_;
  velmora::testing::ScopedEnv data_home_{"XDG_DATA_HOME", work_.File("data")};
  Request request_;
  StateWriter writer_{request_};
  ImageReconcileContext context_;
  std::int32_t failed_ = 0;
};

// Four items give one plan: the text file, the item whose file is gone and the item without a path
// are passed over. The plan records 20 x 10 = 200 pixels and the byte size of the file.
TEST_F(ReconcileTest, PlansComeFromSavedPictureItems) {
  Saved("a.png", PngOfSize(20, 10));
  Saved("notes.txt", "text");
  ItemState missing;
  missing.FinalPath = target_.File16("gone.png");
  writer_.AddItem(missing);
  writer_.AddItem(ItemState{});  // failed, no FinalPath
  CollectReconcilePlans(writer_, context_);
  CollectReconcilePlans(writer_, context_);  // no second plan for the same file
  ASSERT_EQ(context_.Plans.size(), 1u);
  const ImageReconcilePlan& plan = context_.Plans[0];
  EXPECT_EQ(plan.ItemIndex, 0u);
  EXPECT_EQ(plan.CanonicalName, u"a.png");
  EXPECT_EQ(plan.SourceUrl, u"");
  EXPECT_EQ(plan.Quality.Pixels, 200u);
  EXPECT_EQ(plan.Size, PngOfSize(20, 10).size());
}

TEST_F(ReconcileTest, NoPlansMeansNoWatch) {
  Saved("notes.txt", "text");
  const auto start = Clock::now();
  EXPECT_TRUE(Reconcile());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ReconcileTest, ALateLargerPictureReplacesTheSavedOne) {
  Saved("cat.jpg", PngOfSize(320, 240));
  const std::string large = PngOfSize(1280, 960);
  std::thread late = WriteLater("cat (2).jpg", large, std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_TRUE(Reconcile());
  late.join();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kReconcileWatchMs));
  EXPECT_EQ(failed_, 0);
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadBytes(target_.File("cat.jpg")), large);
  const ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"Completed");
  EXPECT_EQ(item.Source, u"异步结束后已保留像素尺寸较大的网页图片");
  EXPECT_EQ(item.Done, large.size());
  EXPECT_EQ(item.Total, static_cast<std::int64_t>(large.size()));
  EXPECT_EQ(context_.Plans[0].Quality.Pixels, 1280u * 960u);
  // The late name went to the Trash, not away for good.
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{{"cat (2).jpg", large}}));
}

TEST_F(ReconcileTest, ALateSmallerPictureGoesToTheTrashAndTheItemIsLeftAlone) {
  const std::string saved = PngOfSize(640, 480);
  Saved("cat.jpg", saved);
  const ItemState before = writer_.Item(0);
  std::thread late = WriteLater("CAT (3).JPG", PngOfSize(64, 48), std::chrono::milliseconds(200));
  EXPECT_TRUE(Reconcile(1500));
  late.join();
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadBytes(target_.File("cat.jpg")), saved);
  EXPECT_EQ(writer_.Item(0).Source, before.Source);
  EXPECT_EQ(writer_.Item(0).Done, before.Done);
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{{"CAT (3).JPG", PngOfSize(64, 48)}}));
}

// Without pixel sizes the byte count decides: 500 beats 45, and a copy of equal length is removed
// as a duplicate. The end state is the same whichever late file is judged first.
TEST_F(ReconcileTest, UndecodablePicturesAreJudgedByBytes) {
  Saved("x.png", "not a picture, but a saved file of some bytes");
  std::thread equal = WriteLater("x (2).png", "not a picture, but a saved file of some bytes",
                                 std::chrono::milliseconds(100));
  std::thread larger =
      WriteLater("x (3).png", std::string(500, 'z'), std::chrono::milliseconds(150));
  EXPECT_TRUE(Reconcile(1500));
  equal.join();
  larger.join();
  EXPECT_EQ(Landed(), (std::set<std::string>{"x.png"}));
  EXPECT_EQ(ReadBytes(target_.File("x.png")), std::string(500, 'z'));
}

TEST_F(ReconcileTest, AFileThatWasThereBeforeTheBatchIsNeverTouched) {
  const std::string own = PngOfSize(2000, 1500);
  target_.Write("cat (2).jpg", own);
  // Has to come after the user's own file is written and before the batch saves its picture.
  // Without its entry in the snapshot, cat (2).jpg would pass for a late copy, and its 3,000,000
  // pixels would beat the saved 10,000.
  context_.Snapshot = SnapshotFolder(request_.TargetPath);
  Saved("cat.jpg", PngOfSize(100, 100));
  EXPECT_TRUE(Reconcile(800));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg", "cat (2).jpg"}));
  EXPECT_EQ(ReadBytes(target_.File("cat (2).jpg")), own);
  EXPECT_EQ(ReadBytes(target_.File("cat.jpg")), PngOfSize(100, 100));
}

// A concurrent drop of another "cat.jpg" into the same folder lands its
// pictures while this batch watches: they are that batch's items, whatever
// their size. The source's own late copies are still judged.
TEST_F(ReconcileTest, PicturesAnotherBatchLandedAreNoLateCopies) {
  if (!LandAsBatch(target_.path(), "probe.txt", "", u"probe")) GTEST_SKIP() << "no user xattrs";
  // Removed so that the probe does not turn up in the Landed comparison.
  fs::remove(target_.File("probe.txt"));
  const std::string saved = PngOfSize(320, 240);
  Saved("cat.jpg", saved);
  const std::string larger = PngOfSize(1280, 960, 1);  // would replace ours as a late copy
  const std::string smaller = PngOfSize(32, 32, 2);    // would be deleted as one
  // The thread borrows the local pictures by reference, so it has to be joined before they go out
  // of scope.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LandAsBatch(target_.path(), "cat (2).jpg", larger, u"concurrent-batch");
    LandAsBatch(target_.path(), "cat (3).jpg", smaller, u"concurrent-batch");
    target_.Write("cat (4).jpg", PngOfSize(16, 16, 3));                             // the source's
    LandAsBatch(target_.path(), "cat (5).jpg", PngOfSize(8, 8), request_.BatchId);  // our own mark
  });
  EXPECT_TRUE(Reconcile(1500));
  late.join();
  EXPECT_EQ(failed_, 0);
  // Copies 2 and 3 carry another batch's mark and stay. Copy 4 has no mark and copy 5 has this
  // batch's own, so both are judged, lose on size and are deleted: only a foreign mark exempts a
  // file.
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg", "cat (2).jpg", "cat (3).jpg"}));
  EXPECT_EQ(ReadBytes(target_.File("cat.jpg")), saved);
  EXPECT_EQ(ReadBytes(target_.File("cat (2).jpg")), larger);
  EXPECT_EQ(ReadBytes(target_.File("cat (3).jpg")), smaller);
  EXPECT_EQ(writer_.Item(0).Status, u"Completed");
}

// The user goes on working in the target folder while the watch runs. A
// file that stood there before the batch is no late copy whatever happens
// to it, nor is the saved picture under a new name; and a saved picture the
// user renamed, deleted or saved again is the user's: late copies leave it.
TEST_F(ReconcileTest, WhatTheUserDoesDuringTheWatchIsNoLateCopy) {
  const std::string own = PngOfSize(200, 100, 1);
  const std::string dropped = PngOfSize(400, 300, 2);
  const std::string larger = PngOfSize(800, 600, 3);
  using Files = std::map<std::string, std::string>;
  const struct Case {
    const char* what;
    std::function<void(velmora::testing::TempDir&)> act;
    Files after;
  } cases[] = {
      {"saves its cat.jpg again",
       [&](auto& t) { t.Write("cat.jpg", own + "!"); },
       {{"cat.jpg", own + "!"}, {"cat (2).jpg", dropped}}},
      {"saves its cat.jpg with more pixels",
       [&](auto& t) { t.Write("cat.jpg", larger); },
       {{"cat.jpg", larger}, {"cat (2).jpg", dropped}}},
      {"renames its cat.jpg",
       [](auto& t) { fs::rename(t.File("cat.jpg"), t.File("cat (5).jpg")); },
       {{"cat (5).jpg", own}, {"cat (2).jpg", dropped}}},
      {"renames the saved picture",
       [](auto& t) { fs::rename(t.File("cat (2).jpg"), t.File("cat (7).jpg")); },
       {{"cat.jpg", own}, {"cat (7).jpg", dropped}}},
      {"deletes the saved picture, then a larger late copy comes",
       [&](auto& t) {
         fs::remove(t.File("cat (2).jpg"));
         t.Write("cat (3).jpg", larger);
       },
       {{"cat.jpg", own}, {"cat (3).jpg", larger}}},
      {"saves the saved picture again, then a larger late copy comes",
       [&](auto& t) {
         t.Write("cat (2).jpg", own);
         t.Write("cat (3).jpg", larger);
       },
       {{"cat.jpg", own}, {"cat (2).jpg", own}, {"cat (3).jpg", larger}}},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(target_.path())) fs::remove(e.path());
    context_ = ImageReconcileContext{};
    target_.Write("cat.jpg", own);
    context_.Snapshot = SnapshotFolder(request_.TargetPath);
    const std::size_t item = writer_.ItemCount();
    Saved("cat (2).jpg", dropped);
    std::thread user([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.act(target_);
    });
    CollectReconcilePlans(writer_, context_);
    EXPECT_TRUE(ReconcileDelayedImages(request_, writer_, context_, failed_, 1200)) << c.what;
    user.join();
    Files after;
    for (const auto& e : fs::directory_iterator(target_.path())) {
      after[e.path().filename()] = ReadBytes(e.path());
    }
    EXPECT_TRUE(after == c.after) << c.what;
    EXPECT_EQ(writer_.Item(item).Source, u"") << c.what;  // never replaced
  }
  EXPECT_EQ(failed_, 0);
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{}));
}

TEST_F(ReconcileTest, ALoserThatCannotBeDeletedNeedsAttention) {
  Saved("cat.jpg", PngOfSize(640, 480));
  const std::string late = target_.Write("cat (2).jpg", PngOfSize(32, 32));
  velmora::testing::ImmutableFile pinned(late);
  if (!pinned.ok()) GTEST_SKIP() << "no immutable flag on this file system";
  EXPECT_FALSE(Reconcile(800));
  EXPECT_EQ(failed_, 1);
  const ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"NeedsAttention");
  EXPECT_EQ(item.ErrorCode, u"DelayedDuplicateCleanup");
  EXPECT_TRUE(item.Error.starts_with(u"检测到来源延迟生成的重复图片，但清理失败：0x80070005"));
  // Left where it was, and no info file of it in the Trash.
  EXPECT_EQ(ReadBytes(late), PngOfSize(32, 32));
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{}));
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(work_.File("data/Trash/info"), ignored));
}

}  // namespace
}  // namespace velmora::transfer
