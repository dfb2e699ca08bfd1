// Grouped finalisation against real part files in a temp folder: every
// file ends as FinalizePartFile would end it, each item is told in the
// order it was handed over and before Drain returns, a name stays taken
// while its file waits, and a file that cannot be flushed or renamed ends
// failed with its part file deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/temp_dir.h"
#include "transfer/landing/grouped_finalizer.h"
#include "transfer/landing/part_file.h"

namespace velmora::transfer {
namespace {

using velmora::testing::ReadBytes;
using velmora::testing::TempDir;

class GroupedFinalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    request_.BatchId = u"group-batch-01";
    request_.TargetPath = dir_.path16();
  }

  // A written part file for `name`, its final name chosen around the names
  // `finalizer` holds for files not yet renamed.
  std::unique_ptr<PartFile> Written(GroupedFinalizer& finalizer, const std::u16string& name,
                                    const std::string& bytes) {
    auto part = std::make_unique<PartFile>();
    EXPECT_EQ(
        CreatePartFile(
            request_, name, [&](const std::u16string& path) { return finalizer.IsReserved(path); },
            part.get()),
        S_OK);
    std::size_t written = 0;
    EXPECT_EQ(part->Handle.Write(bytes.data(), bytes.size(), &written), S_OK);
    EXPECT_EQ(written, bytes.size());
    return part;
  }

  TempDir dir_;
  Request request_;
};

TEST_F(GroupedFinalizerTest, ManyFilesLandInOrderUnderNamesOfTheirOwn) {
  std::ofstream(dir_.File("same.txt")) << "already there";
  struct Told {
    std::size_t index;
    FinalizeOutcome outcome;
  };
  std::vector<Told> told;
  {
    GroupedFinalizer finalizer;
    for (std::size_t i = 0; i < 200; ++i) {
      // Every fourth one shares a name with the file already there and with
      // the earlier ones of that name, which wait for their renames.
      const std::u16string name =
          i % 4 == 0 ? u"same.txt" : u"file-" + platform::FromUtf8(std::to_string(i)) + u".bin";
      finalizer.Submit(Written(finalizer, name, "bytes " + std::to_string(i)), false,
                       [&told, i](const FinalizeOutcome& o) {
                         told.push_back({i, o});
                       });
    }
    finalizer.Drain();
    ASSERT_EQ(told.size(), 200u) << "every item is told before Drain returns";
  }
  int same = 1;
  for (std::size_t i = 0; i < told.size(); ++i) {
    const Told& t = told[i];
    EXPECT_EQ(t.index, i) << "told in the order handed over";
    EXPECT_EQ(t.outcome.hr, S_OK);
    EXPECT_TRUE(t.outcome.landed);
    std::string expected = "file-" + std::to_string(i) + ".bin";
    if (i % 4 == 0) expected = "same (" + std::to_string(++same) + ").txt";
    EXPECT_EQ(platform::ToUtf8(t.outcome.final_path), dir_.File(expected));
    EXPECT_EQ(ReadBytes(dir_.File(expected)), "bytes " + std::to_string(i));
  }
  EXPECT_EQ(ReadBytes(dir_.File("same.txt")), "already there");
  std::size_t count = 0;
  ASSERT_EQ(platform::ListFolder(dir_.path16(), [&](const platform::DirectoryEntry&) { ++count; }),
            S_OK);
  EXPECT_EQ(count, 201u) << "no part file is left";
}

TEST_F(GroupedFinalizerTest, ANameTakenMeanwhileGivesTheNextFreeOne) {
  GroupedFinalizer finalizer;
  std::unique_ptr<PartFile> part = Written(finalizer, u"late.txt", "ours");
  std::ofstream(dir_.File("late.txt")) << "someone else's";
  FinalizeOutcome outcome;
  finalizer.Submit(std::move(part), false, [&](const FinalizeOutcome& o) { outcome = o; });
  finalizer.Drain();
  EXPECT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(platform::ToUtf8(outcome.final_path), dir_.File("late (2).txt"));
  EXPECT_EQ(ReadBytes(dir_.File("late.txt")), "someone else's");
  EXPECT_EQ(ReadBytes(dir_.File("late (2).txt")), "ours");
}

TEST_F(GroupedFinalizerTest, AReplacementTakesTheNameOfTheFileItWasMadeFor) {
  std::ofstream(dir_.File("thumb.png")) << "small";
  GroupedFinalizer finalizer;
  auto part = std::make_unique<PartFile>();
  ASSERT_EQ(CreateReplacementPartFile(request_, dir_.File16("thumb.png"), part.get()), S_OK);
  std::size_t written = 0;
  ASSERT_EQ(part->Handle.Write("large", 5, &written), S_OK);
  FinalizeOutcome outcome;
  finalizer.Submit(std::move(part), true, [&](const FinalizeOutcome& o) { outcome = o; });
  finalizer.Drain();
  EXPECT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(platform::ToUtf8(outcome.final_path), dir_.File("thumb.png"));
  EXPECT_EQ(ReadBytes(dir_.File("thumb.png")), "large");
}

// A part file whose flush cannot run (its handle already closed) or whose
// rename fails (its folder gone) never takes its name; the files around it
// land, and nothing of it stays.
TEST_F(GroupedFinalizerTest, AFileThatCannotBeFlushedOrRenamedFailsAlone) {
  std::vector<FinalizeOutcome> told;
  GroupedFinalizer finalizer;
  const auto keep = [&told](const FinalizeOutcome& o) { told.push_back(o); };
  finalizer.Submit(Written(finalizer, u"before.txt", "1"), false, keep);
  std::unique_ptr<PartFile> unflushable = Written(finalizer, u"closed.txt", "2");
  unflushable->Handle.Close();
  finalizer.Submit(std::move(unflushable), false, keep);
  std::unique_ptr<PartFile> unrenamable = Written(finalizer, u"elsewhere.txt", "3");
  unrenamable->FinalPath = dir_.File16("no-such-folder/elsewhere.txt");
  finalizer.Submit(std::move(unrenamable), false, keep);
  finalizer.Submit(Written(finalizer, u"after.txt", "4"), false, keep);
  finalizer.Drain();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[0].landed);
  EXPECT_EQ(told[1].hr, E_HANDLE);
  EXPECT_FALSE(told[1].landed);
  EXPECT_EQ(told[2].hr, HResultFromWin32(win32::kPathNotFound));
  EXPECT_FALSE(told[2].landed);
  EXPECT_TRUE(told[3].landed);
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListFolder(dir_.path16(),
                                 [&](const platform::DirectoryEntry& e) {
                                   names.push_back(platform::ToUtf8(e.name));
                                 }),
            S_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "before.txt"}));
}

}  // namespace
}  // namespace velmora::transfer
