#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "platform/process/priority.h"
#include "preview/preview_block.h"
#include "preview/service/preview_job.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using namespace std::chrono_literals;

void Put32(std::vector<std::uint8_t>& block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block.data() + offset, &value, 4);
}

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
  Put32(low, kWidthLimit.offset, 0);
  Put32(low, kHeightLimit.offset, 5000);
  const PreviewJob box = ReadJob(low.data());
  EXPECT_EQ(box.Width, 1u);
  EXPECT_EQ(box.Height, 1024u);
}

TEST(ReadJobTest, KindTokenFlagAndTexts) {
  std::vector<std::uint8_t> block(kBlockBytes, 0);
  Put32(block, kKindOffset, 3);
  for (std::size_t i = 0; i < kRequestTokenBytes; ++i) {
    block[kRequestTokenOffset + i] = static_cast<std::uint8_t>(i + 1);
  }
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

// Named objects live in a private folder under XDG_RUNTIME_DIR, here the
// test's own.
class NamedObjectTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) saved_ = old;
    had_ = old != nullptr;
    ::chmod(root().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", root().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    TempFolderTest::TearDown();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(NamedObjectTest, AutoResetEventWakesOnceForSeveralSets) {
  platform::NamedEvent host, helper;
  ASSERT_EQ(host.Create(u"t-Request", platform::EventReset::Auto), S_OK);
  ASSERT_EQ(helper.Open(u"t-Request", platform::EventReset::Auto), S_OK);
  EXPECT_EQ(platform::WaitForEvents({&helper}, 0ms), platform::kWaitTimeout);
  host.Set();
  host.Set();
  EXPECT_EQ(platform::WaitForEvents({&helper}, 1000ms), 0);
  EXPECT_EQ(platform::WaitForEvents({&helper}, 0ms), platform::kWaitTimeout);
  EXPECT_FALSE(host.IsSet());
}

TEST_F(NamedObjectTest, ListOrderDecidesAndManualEventsStaySet) {
  platform::NamedEvent shutdown, request;
  ASSERT_EQ(shutdown.Create(u"t-Shutdown", platform::EventReset::Manual), S_OK);
  ASSERT_EQ(request.Create(u"t-Request", platform::EventReset::Auto), S_OK);
  request.Set();
  shutdown.Set();
  EXPECT_EQ(platform::WaitForEvents({&shutdown, &request}, 1000ms), 0);
  EXPECT_EQ(platform::WaitForEvents({&shutdown, &request}, 1000ms), 0);  // not drained
  EXPECT_EQ(platform::WaitForEvents({&request, &shutdown}, 1000ms), 0);
  EXPECT_EQ(platform::WaitForEvents({&request, &shutdown}, 1000ms), 1);  // request drained
}

TEST_F(NamedObjectTest, SetFromAnotherThreadWakesAWaiter) {
  platform::NamedEvent host, helper;
  ASSERT_EQ(host.Create(u"t-Response", platform::EventReset::Auto), S_OK);
  ASSERT_EQ(helper.Open(u"t-Response", platform::EventReset::Auto), S_OK);
  std::thread setter([&] { host.Set(); });
  EXPECT_EQ(platform::WaitForEvents({&helper}, platform::kWaitForever), 0);
  setter.join();
}

// The host tells a helper that was started too early or against the wrong
// name by these codes, as it would on Windows.
TEST_F(NamedObjectTest, MissingTakenOrWrongObjectsAnswerTheirErrors) {
  constexpr HRESULT kNotFound = HResultFromWin32(win32::kFileNotFound);
  constexpr HRESULT kTaken = HResultFromWin32(win32::kFileExists);
  platform::NamedEvent event;
  EXPECT_EQ(event.Open(u"absent-Request", platform::EventReset::Auto), kNotFound);
  EXPECT_FALSE(event.IsOpen());
  EXPECT_EQ(event.Set(), E_HANDLE);
  platform::FileMapping map;
  EXPECT_EQ(map.Open(u"absent-Map"), kNotFound);
  EXPECT_EQ(map.Map(16), E_HANDLE);
  // A regular file where a FIFO should be is not an event, nor a FIFO a
  // mapping; a taken name is not created again.
  ASSERT_EQ(map.Create(u"plain", 16), S_OK);
  EXPECT_EQ(event.Open(u"plain", platform::EventReset::Auto), E_HANDLE);
  EXPECT_EQ(platform::FileMapping().Create(u"plain", 16), kTaken);
  platform::NamedEvent fifo;
  ASSERT_EQ(fifo.Create(u"fifo", platform::EventReset::Auto), S_OK);
  EXPECT_EQ(platform::NamedEvent().Create(u"fifo", platform::EventReset::Auto), kTaken);
  EXPECT_EQ(platform::FileMapping().Open(u"fifo"), E_HANDLE);
  EXPECT_EQ(event.Open(u"Global\\fifo", platform::EventReset::Auto), E_INVALIDARG);
  fifo.Remove();
  map.Remove();
}

TEST_F(NamedObjectTest, MappingIsSharedAndRefusesAViewLargerThanTheFile) {
  platform::FileMapping host, helper;
  ASSERT_EQ(host.Create(u"t-Map", 4096), S_OK);
  ASSERT_EQ(host.Map(4096), S_OK);
  ASSERT_EQ(helper.Open(u"t-Map"), S_OK);
  EXPECT_EQ(helper.Map(8192), E_INVALIDARG);
  ASSERT_EQ(helper.Map(4096), S_OK);
  EXPECT_EQ(helper.Map(4096), E_UNEXPECTED);
  host.data()[100] = 42;
  EXPECT_EQ(helper.data()[100], 42);
  host.Remove();
  EXPECT_EQ(helper.data()[100], 42);  // the view outlives the name
}

TEST(IdleWorkerTest, TasksRunOnAnIdleThreadOneAtATime) {
  platform::IdleWorker worker;
  int policy = -1;
  std::thread::id where;
  long io_class = -1;
  worker.Run([&] {
    policy = sched_getscheduler(0);
    io_class = ::syscall(SYS_ioprio_get, 1 /* who: this thread */, 0) >> 13;
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(io_class, 3);  // the idle I/O class
  EXPECT_NE(where, std::this_thread::get_id());
  int runs = 0;
  for (int i = 0; i < 3; ++i) worker.Run([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(Sha256Test, KnownDigest) {
  platform::Sha256Digest digest;
  ASSERT_EQ(platform::Sha256("abc", &digest), S_OK);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace velmora::preview
