/*
 * Checks how ReadJob decodes a raw preview block into a PreviewJob. The tests start from a zeroed
 * block of kBlockBytes, write fields at their offsets with Put32 and PutText, and compare the
 * decoded members, so they pin clamping, byte order and text length. Two further tests pin the
 * block's magic and size and a known SHA-256 digest.
 */
#include <cstring>
#include <vector>

#include "platform/crypto/sha256.h"
#include "preview/preview_block.h"
#include "preview/service/preview_job.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

// Stores the value in host byte order; memcpy lets the offset be unaligned. The caller keeps
// offset + 4 within the block.
void Put32(std::vector<std::uint8_t>& block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block.data() + offset, &value, 4);
}

// Writes no terminator: the zeroed block supplies the NUL unless the text fills its field.
void PutText(std::vector<std::uint8_t>& block, std::size_t offset, std::u16string_view text) {
  const std::string bytes = platform::ToUtf16LeBytes(text);
  std::memcpy(block.data() + offset, bytes.data(), bytes.size());
}

TEST(ReadJobTest, LimitsAreClampedToTheirRanges) {
  struct Case {
    BlockLimit limit;
    std::uint32_t PreviewJob::*field;
  };
  const Case cases[] = {
      {kWidthLimit, &PreviewJob::Width},
      {kHeightLimit, &PreviewJob::Height},
      {kMaxImageFileMiBLimit, &PreviewJob::MaxImageFileMiB},
      {kMaxImageSideLimit, &PreviewJob::MaxImageSide},
      {kMaxImageMegapixelsLimit, &PreviewJob::MaxImageMegapixels},
      {kMaxDecodeMiBLimit, &PreviewJob::MaxDecodeMiB},
      {kCacheMaxMiBLimit, &PreviewJob::CacheMaxMiB},
      {kCacheMaxEntriesLimit, &PreviewJob::CacheMaxEntries},
      {kMaxPreviewKiBLimit, &PreviewJob::MaxPreviewKiB},
      {kCacheMaxAgeDaysLimit, &PreviewJob::CacheMaxAgeDays},
      {kCacheEdgeLimit, &PreviewJob::CacheEdge},
      {kDpiLimit, &PreviewJob::Dpi},
      {kKeyRevisionLimit, &PreviewJob::KeyRevision},
  };
  std::vector<std::uint8_t> low(kBlockBytes, 0), high(kBlockBytes, 0), mid(kBlockBytes, 0);
  // Zero must come back as the low limit, all ones as the high one, and low + 1 unchanged, which
  // shows that a value in range passes through.
  for (const Case& c : cases) {
    Put32(high, c.limit.offset, 0xFFFFFFFF);
    Put32(mid, c.limit.offset, c.limit.low + 1);
  }
  const PreviewJob a = ReadJob(low.data()), b = ReadJob(high.data()), m = ReadJob(mid.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.offset);
    EXPECT_EQ(a.*c.field, c.limit.low);
    EXPECT_EQ(b.*c.field, c.limit.high);
    EXPECT_EQ(m.*c.field, c.limit.low + 1);
  }
  // Literal numbers pin the box limits themselves, since the loop above takes its expectations
  // from the limit constants.
  Put32(low, kWidthLimit.offset, 0);
  Put32(low, kHeightLimit.offset, 5000);
  const PreviewJob box = ReadJob(low.data());
  EXPECT_EQ(box.Width, 1u);
  EXPECT_EQ(box.Height, 1024u);
}

TEST(ReadJobTest, KindTokenFlagAndTexts) {
  std::vector<std::uint8_t> block(kBlockBytes, 0);
  Put32(block, kKindOffset, 3);
  // Bytes 1, 2, 3 and so on: read as little-endian words, the first eight give 0x0807060504030201.
  for (std::size_t i = 0; i < kRequestTokenBytes; ++i) {
    block[kRequestTokenOffset + i] = static_cast<std::uint8_t>(i + 1);
  }
  // 7 rather than 1: a nonzero flag reads as true.
  Put32(block, kUseCacheOffset, 7);
  PutText(block, kPathOffset, u"/home/u/文档.txt");
  PutText(block, kCacheDirectoryOffset, u"/c/preview-cache-v1");
  const PreviewJob job = ReadJob(block.data());
  EXPECT_EQ(job.Kind, 3u);
  EXPECT_TRUE(IsCacheFillKind(job.Kind));
  EXPECT_EQ(job.RequestToken[0], 0x0807060504030201ULL);
  EXPECT_EQ(job.RequestToken[3], 0x201F1E1D1C1B1A19ULL);
  EXPECT_TRUE(job.UseCache);
  EXPECT_EQ(job.Path, u"/home/u/文档.txt");
  EXPECT_EQ(job.CacheDirectory, u"/c/preview-cache-v1");
  Put32(block, kUseCacheOffset, 0);
  EXPECT_FALSE(ReadJob(block.data()).UseCache);
}

// The text fills its field to the last unit, so the reader must stop at the field's size; looking
// only for a NUL would run past it.
TEST(ReadJobTest, TextsWithoutNulAreCutAtTheirFields) {
  std::vector<std::uint8_t> block(kBlockBytes, 0);
  PutText(block, kPathOffset, std::u16string(kPathUnits, u'p'));
  PutText(block, kCacheDirectoryOffset, std::u16string(kCacheDirectoryUnits, u'c'));
  const PreviewJob job = ReadJob(block.data());
  EXPECT_EQ(job.Path, std::u16string(kPathUnits, u'p'));
  EXPECT_EQ(job.CacheDirectory, std::u16string(kCacheDirectoryUnits, u'c'));
}

TEST(BlockLayoutTest, MagicIsVlmpInLittleEndian) {
  std::uint32_t magic;
  std::memcpy(&magic, "VLMP", 4);
  EXPECT_EQ(magic, kBlockMagic);
  EXPECT_EQ(kBlockBytes, 4'268'288u);
}

TEST(Sha256Test, KnownDigest) {
  platform::Sha256Digest digest;
  ASSERT_EQ(platform::Sha256("abc", &digest), S_OK);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace velmora::preview
