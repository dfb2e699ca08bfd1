/*
 * Runs part files through their whole life in a temp folder: created under a hidden name beside
 * the target, written, then renamed to the final name or dropped. The fixture supplies a batch id
 * and target folder, and each test checks both the fields of the part file and what really lies in
 * the folder. Order matters throughout, because the final name is chosen at creation but can be
 * taken by someone else before finalising. Other cases cover names already in use, the batch mark,
 * length limits, and replacing an existing file in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/batch_mark.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/temp_dir.h"
#include "transfer/landing/file_names.h"
#include "transfer/landing/part_file.h"

namespace velmora::transfer {
namespace {

using velmora::testing::ReadBytes;
using velmora::testing::TempDir;

// Uses lstat, so a symbolic link counts as existing in itself, even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Turns a short write into E_FAIL, so a caller that checks for S_OK also knows that all the bytes
// were accepted.
HRESULT Write(PartFile& part, std::string_view bytes) {
  std::size_t written = 0;
  const HRESULT hr = part.Handle.Write(bytes.data(), bytes.size(), &written);
  return Succeeded(hr) && written != bytes.size() ? E_FAIL : hr;
}

// Hidden names are included, which lets the tests catch a part file left behind. Sorting makes the
// result comparable whatever order the folder is listed in.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  platform::ListFolder(platform::FromUtf8(folder), [&](const platform::DirectoryEntry& e) {
    names.push_back(platform::ToUtf8(e.name));
  });
  std::sort(names.begin(), names.end());
  return names;
}

// The batch id is cut to its first 12 characters, so drop-batch-one gives drop-batch-o, while the
// shorter b-1 is kept whole. Attempt 0 adds no number; later attempts append theirs after a
// hyphen.
TEST(PartFilePathTest, HiddenNameWithBatchPrefixAndAttempt) {
  EXPECT_EQ(PartFilePath(u"/in/photo.png", u"drop-batch-one", 0),
            u"/in/.photo.png.drop-batch-o.velmora-part");
  EXPECT_EQ(PartFilePath(u"/in/photo.png", u"drop-batch-one", 1),
            u"/in/.photo.png.drop-batch-o-1.velmora-part");
  EXPECT_EQ(PartFilePath(u"/in/photo.png", u"drop-batch-one", 999),
            u"/in/.photo.png.drop-batch-o-999.velmora-part");
  EXPECT_EQ(PartFilePath(u"/in/photo.png", u"b-1", 0), u"/in/.photo.png.b-1.velmora-part");
  // The hiding dot is added even to a name that already starts with one.
  EXPECT_EQ(PartFilePath(u"/in/.hidden", u"b-1", 0), u"/in/..hidden.b-1.velmora-part");
}

class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    request_.BatchId = u"drop-batch-one";
    request_.TargetPath = dir_.path16();
  }
  // Builds the expected path from the fixture's current batch id, so it matches only part files
  // created with that same id.
  std::string PartName(const std::string& final_name, int attempt = 0) const {
    return platform::ToUtf8(PartFilePath(dir_.File16(final_name), request_.BatchId, attempt));
  }
  TempDir dir_;
  Request request_;
};

TEST_F(PartFileTest, ContentAppearsUnderTheFinalNameOnlyWhenFinalised) {
  PartFile part;
  // Only the last component of a proposed Windows path is used; its folders must not reach the
  // target path.
  ASSERT_EQ(CreatePartFile(request_, u"C:\\Users\\x\\photo.png", &part), S_OK);
  EXPECT_EQ(part.FinalPath, dir_.File16("photo.png"));
  EXPECT_EQ(platform::ToUtf8(part.PartPath), PartName("photo.png"));
  ASSERT_EQ(Write(part, "pixels"), S_OK);
  EXPECT_FALSE(Exists(dir_.File("photo.png")));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{".photo.png.drop-batch-o.velmora-part"});

  ASSERT_EQ(FinalizePartFile(&part), S_OK);
  EXPECT_TRUE(part.PartPath.empty());
  EXPECT_FALSE(part.Handle.IsOpen());
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "pixels");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"photo.png"});
  // Finalising twice finds no handle.
  EXPECT_EQ(FinalizePartFile(&part), E_HANDLE);
  EXPECT_EQ(FinalizeReplacingPartFile(&part), E_HANDLE);
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "pixels");
}

TEST_F(PartFileTest, TheLandedFileNamesItsBatch) {
  PartFile part;
  ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
  // The mark is read before finalising, which shows that creation sets it and the rename carries
  // it along. An empty result here is taken as a file system without user extended attributes.
  if (platform::ReadLandingBatch(part.PartPath).empty()) GTEST_SKIP() << "no user xattrs here";
  ASSERT_EQ(FinalizePartFile(&part), S_OK);
  EXPECT_EQ(platform::ReadLandingBatch(part.FinalPath), u"drop-batch-one");
  EXPECT_FALSE(LandedByAnotherBatch(request_, part.FinalPath));
  Request other = request_;
  other.BatchId = u"drop-batch-two";
  EXPECT_TRUE(LandedByAnotherBatch(other, part.FinalPath));
  // A file without a mark belongs to no batch, so it does not count as landed by another one.
  EXPECT_FALSE(LandedByAnotherBatch(other, platform::FromUtf8(dir_.Write("plain.png", "x"))));

  // A replacement is marked by the batch that writes it.
  PartFile replacement;
  ASSERT_EQ(CreateReplacementPartFile(other, part.FinalPath, &replacement), S_OK);
  ASSERT_EQ(FinalizeReplacingPartFile(&replacement), S_OK);
  EXPECT_EQ(platform::ReadLandingBatch(part.FinalPath), u"drop-batch-two");
}

TEST_F(PartFileTest, NameTakenWhileWritingLandsAsTheNextNumber) {
  PartFile part;
  ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
  ASSERT_EQ(Write(part, "mine"), S_OK);
  dir_.Write("photo.png", "theirs");  // another program, between choice and rename
  // The rename must not overwrite the file that appeared meanwhile. Finalising moves on to a free
  // name and stores it in FinalPath, where the caller reads the real result.
  ASSERT_EQ(FinalizePartFile(&part), S_OK);
  EXPECT_EQ(part.FinalPath, dir_.File16("photo (2).png"));
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "theirs");
  EXPECT_EQ(ReadBytes(dir_.File("photo (2).png")), "mine");
}

TEST_F(PartFileTest, SecondClashBuildsOnTheCurrentName) {
  dir_.Write("photo.png", "first");
  PartFile part;
  ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
  EXPECT_EQ(part.FinalPath, dir_.File16("photo (2).png"));
  dir_.Write("photo (2).png", "second");
  ASSERT_EQ(FinalizePartFile(&part), S_OK);
  // The new number is added to the name chosen at creation, not counted on from the original:
  // photo (2).png becomes photo (2) (2).png, not photo (3).png.
  EXPECT_EQ(part.FinalPath, dir_.File16("photo (2) (2).png"));
  EXPECT_EQ(ReadBytes(dir_.File("photo (2).png")), "second");
}

TEST_F(PartFileTest, LeftoverPartFileGetsTheNextAttempt) {
  dir_.Write(".photo.png.drop-batch-o.velmora-part", "leftover");
  PartFile part;
  ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
  // Attempt 0 is occupied, so creation moves to attempt 1 and leaves the old file's bytes alone.
  EXPECT_EQ(platform::ToUtf8(part.PartPath), PartName("photo.png", 1));
  EXPECT_EQ(ReadBytes(PartName("photo.png")), "leftover");
}

TEST_F(PartFileTest, PlantedLinkAtThePartNameIsNotFollowed) {
  dir_.Write("victim", "untouched");
  // The link sits exactly at the attempt 0 path. If creation opened it instead of treating the
  // name as taken, the write below would land in victim.
  ASSERT_EQ(::symlink(dir_.File("victim").c_str(), PartName("photo.png").c_str()), 0);
  PartFile part;
  ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
  EXPECT_EQ(platform::ToUtf8(part.PartPath), PartName("photo.png", 1));
  ASSERT_EQ(Write(part, "content"), S_OK);
  ASSERT_EQ(FinalizePartFile(&part), S_OK);
  EXPECT_EQ(ReadBytes(dir_.File("victim")), "untouched");
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "content");
}

TEST_F(PartFileTest, EarlyReturnLeavesNoPartFile) {
  {
    // The inner scope ends without finalising, so the part file's destructor has to remove it from
    // disk.
    PartFile part;
    ASSERT_EQ(CreatePartFile(request_, u"photo.png", &part), S_OK);
    ASSERT_EQ(Write(part, "half"), S_OK);
  }
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(PartFileTest, MissingTargetFolderFails) {
  request_.TargetPath = dir_.File16("absent");
  PartFile part;
  // 0x80070003 is the HRESULT form of the Win32 error for a path not found. The part stays without
  // handle or path, so finalising it afterwards reports E_HANDLE.
  EXPECT_EQ(CreatePartFile(request_, u"photo.png", &part), MakeHResult(0x80070003u));
  EXPECT_FALSE(part.Handle.IsOpen());
  EXPECT_TRUE(part.PartPath.empty());
  EXPECT_EQ(FinalizePartFile(&part), E_HANDLE);
}

TEST_F(PartFileTest, FallbackNameForAnEmptyProposal) {
  PartFile part;
  // Nothing usable remains of a name made only of dots, so the fixed fallback name is used.
  ASSERT_EQ(CreatePartFile(request_, u"...", &part), S_OK);
  EXPECT_EQ(part.FinalPath, dir_.path16() + u"/拖入文件");
}

TEST_F(PartFileTest, LongNonAsciiNamesFitALinuxName) {
  // The longest name a sanitised CJK name can have, a taken first choice, a
  // leftover part file and a batch id of 12 CJK characters: every name on
  // the way must still fit the file system's 255 bytes.
  request_.BatchId = u"批次批次批次批次批次批次批次";
  const std::u16string name = std::u16string(178, u'图') + u".png";
  PartFile first;
  ASSERT_EQ(CreatePartFile(request_, name, &first), S_OK);
  ASSERT_EQ(FinalizePartFile(&first), S_OK);
  const std::u16string first_name = platform::FileNameOf(first.FinalPath);
  // Each of these CJK characters takes 3 bytes in UTF-8, so the 12 kept from the batch id take 36.
  // With a 192-byte name plus " (2)", attempt 1 needs 1 + 196 + 1 + 36 + 2 + 13 = 249 bytes,
  // within 255.
  EXPECT_LE(platform::ToUtf8(first_name).size(), 192u);

  // Predicts the name the second creation will choose, so that the leftover occupies precisely its
  // attempt 0 path.
  const std::u16string next = UniqueTargetPath(dir_.path16(), first_name);
  const std::string leftover = platform::ToUtf8(PartFilePath(next, request_.BatchId, 0));
  std::ofstream(leftover) << "leftover";
  // The stream reports no error by itself; this check proves that the leftover's long name could
  // be created.
  ASSERT_TRUE(Exists(leftover));

  PartFile second;
  ASSERT_EQ(CreatePartFile(request_, name, &second), S_OK);
  EXPECT_EQ(second.PartPath, PartFilePath(next, request_.BatchId, 1));
  ASSERT_EQ(Write(second, "second"), S_OK);
  ASSERT_EQ(FinalizePartFile(&second), S_OK);
  EXPECT_EQ(second.FinalPath, next);
  EXPECT_EQ(ReadBytes(platform::ToUtf8(next)), "second");
}

TEST_F(PartFileTest, ReplacementReplacesTheOneFileItWasMadeFor) {
  dir_.Write("photo.png", "small");
  PartFile part;
  // The final path is the existing file itself, with no number added, and its old content stays
  // readable until the replacement is finalised.
  ASSERT_EQ(CreateReplacementPartFile(request_, dir_.File16("photo.png"), &part), S_OK);
  EXPECT_EQ(part.FinalPath, dir_.File16("photo.png"));
  ASSERT_EQ(Write(part, "larger picture"), S_OK);
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "small");
  ASSERT_EQ(FinalizeReplacingPartFile(&part), S_OK);
  EXPECT_TRUE(part.PartPath.empty());
  EXPECT_EQ(ReadBytes(dir_.File("photo.png")), "larger picture");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"photo.png"});
}

TEST_F(PartFileTest, ReplacementOnlyForFilesDirectlyInTheTarget) {
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);
  dir_.Write("sub/photo.png", "x");
  TempDir outside;
  ASSERT_TRUE(outside.ok());
  outside.Write("photo.png", "x");

  // In turn: a file one level too deep, a file in another folder, a missing file and a directory.
  const std::u16string refused[] = {dir_.File16("sub/photo.png"), outside.File16("photo.png"),
                                    dir_.File16("absent.png"), dir_.File16("sub")};
  for (const std::u16string& path : refused) {
    PartFile part;
    EXPECT_EQ(CreateReplacementPartFile(request_, path, &part), kHrInvalidTargetHandle)
        << platform::ToUtf8(path);
    EXPECT_FALSE(part.Handle.IsOpen());
  }
  // A refusal must come before any part file is created, so the subfolder is still the only entry.
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace velmora::transfer
