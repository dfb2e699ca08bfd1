/*
 * Checks that a batch id recorded on a file, through an open handle or a path, reads back
 * unchanged and stays with that file alone. Each test works in its own temporary folder, and its
 * first record call doubles as a probe: if that fails, the test is skipped.
 */
#include "platform/batch_mark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/text.h"
#include "platform/zone_mark.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::TempDir;

TEST(BatchMarkTest, RecordedThroughTheHandleOrThePathAndReadBack) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  File file;
  ASSERT_EQ(CreateNewFile(dir.File16("part"), &file), S_OK);
  if (Failed(RecordLandingBatch(file, u"batch-一")))
    GTEST_SKIP() << "temp folder has no user xattrs";
  file.Close();
  EXPECT_EQ(ReadLandingBatch(dir.File16("part")), u"batch-一");

  const std::u16string plain = FromUtf8(dir.Write("plain.png", "x"));
  EXPECT_EQ(ReadLandingBatch(plain), u"");
  EXPECT_EQ(RecordLandingBatchAt(plain, u"other"), S_OK);
  EXPECT_EQ(ReadLandingBatch(plain), u"other");
  // A missing file reads as an empty id, just like a file that has no mark.
  EXPECT_EQ(ReadLandingBatch(dir.File16("missing")), u"");
  const std::u16string long_id(3000, u'b');  // the request sets no bound on a BatchId
  EXPECT_EQ(RecordLandingBatchAt(plain, long_id), S_OK);
  EXPECT_EQ(ReadLandingBatch(plain), long_id);
}

TEST(BatchMarkTest, NeitherFollowsALinkNorTravelsWithTheOriginMarks) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string marked = FromUtf8(dir.Write("marked.png", "x"));
  if (Failed(RecordLandingBatchAt(marked, u"b1"))) GTEST_SKIP() << "temp folder has no user xattrs";
  const std::u16string plain = FromUtf8(dir.Write("plain.png", "y"));
  ASSERT_EQ(::symlink(dir.File("plain.png").c_str(), dir.File("link.png").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("marked.png").c_str(), dir.File("to-marked.png").c_str()), 0);

  // Recording through a link must fail, and the target must still read as unmarked.
  EXPECT_TRUE(Failed(RecordLandingBatchAt(dir.File16("link.png"), u"b2")));
  EXPECT_EQ(ReadLandingBatch(plain), u"");
  // The target does carry b1, so an empty answer shows that reading does not follow the link
  // either.
  EXPECT_EQ(ReadLandingBatch(dir.File16("to-marked.png")), u"");

  ASSERT_EQ(WriteZoneMark(marked, u"https://example.com/a.png"), S_OK);
  // Only the origin marks may be copied: b1 is on the source, yet the copy must still have no
  // batch id.
  ASSERT_EQ(CopyZoneMarkAttributes(marked, plain), S_OK);
  EXPECT_EQ(ReadLandingBatch(plain), u"");
}

}  // namespace
}  // namespace velmora::platform
