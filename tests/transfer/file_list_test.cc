// The file-list adapter and its candidate groups, against real files in
// temporary folders and an in-memory data object offering CF_HDROP.
#include "transfer/adapters/filelist/file_list.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"
#include "tests/transfer/picture_files.h"
#include "tests/transfer/virtual_data_object.h"
#include "transfer/adapters/filelist/drop_files.h"
#include "transfer/landing/file_names.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;
using testing::DropFilesBlock;
using testing::LandAsBatch;
using testing::MemoryDataObject;
using testing::PngOfSize;
using velmora::testing::ReadBytes;

// Each case checks the result code and the parsed paths together. The vector starts empty, so a
// refused block must also leave no path behind.
TEST(ParseDropFiles, ReadsTheListInsideItsBlock) {
  struct Case {
    const char* what;
    std::string block;
    HRESULT expected;
    std::vector<std::u16string> paths;
  };
  // Dropping the last two bytes removes the wide NUL that ends the list. The two characters added
  // after it then have no NUL of their own, so the first path still counts and the fragment does
  // not.
  std::string unterminated = DropFilesBlock({"/a/one.txt"});
  unterminated.resize(unterminated.size() - 2);  // no list end: "/b" is cut short
  unterminated += platform::ToUtf16LeBytes(u"/b");
  // The header takes 20 bytes and byte 20 is filler, so the list starts at offset 21 and its wide
  // characters sit at odd positions. Byte 16 is the low byte of the wide flag. The four trailing
  // zeros are the path's NUL and the list's.
  std::string odd_offset(21, '\0');
  odd_offset[0] = 21;
  odd_offset[16] = 1;
  odd_offset += platform::ToUtf16LeBytes(u"/x") + std::string(4, '\0');
  // The block is 20 + 4 + 2 + 2 = 28 bytes, so the offset becomes 29, one past the last offset
  // that is accepted. The value fits the low byte of the little-endian field, so one write is
  // enough.
  std::string offset_outside = DropFilesBlock({"/a"});
  offset_outside[0] = static_cast<char>(offset_outside.size() + 1);
  // An offset of 8 lies within the block but would make the parser read header fields as path
  // text.
  std::string offset_in_header = DropFilesBlock({"/a"});
  offset_in_header[0] = 8;
  // The lengths sit on the boundaries. 26 bytes are the header, two wide characters and their NUL,
  // without the list's NUL. At 20 bytes the offset equals the size, which is a valid empty list,
  // while 19 bytes cannot hold the header.
  const Case cases[] = {
      {"two wide paths",
       DropFilesBlock({"/a/one.txt", "/b/二.jpg"}),
       S_OK,
       {u"/a/one.txt", u"/b/二.jpg"}},
      {"narrow paths", DropFilesBlock({"/a/one.txt", "/c"}, false), S_OK, {u"/a/one.txt", u"/c"}},
      {"empty list", DropFilesBlock({}), S_OK, {}},
      {"list ends without the final NUL", DropFilesBlock({"/a"}).substr(0, 26), S_OK, {u"/a"}},
      {"a last path cut short is left out", unterminated, S_OK, {u"/a/one.txt"}},
      {"an odd list offset", odd_offset, S_OK, {u"/x"}},
      {"offset at the end", DropFilesBlock({}).substr(0, 20), S_OK, {}},
      {"shorter than the header", std::string(19, '\0'), kHrInvalidData, {}},
      {"offset outside the block", offset_outside, kHrInvalidData, {}},
      {"offset inside the header", offset_in_header, kHrInvalidData, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> paths;
    EXPECT_EQ(ParseDropFiles(reinterpret_cast<const std::uint8_t*>(c.block.data()), c.block.size(),
                             &paths),
              c.expected)
        << c.what;
    EXPECT_EQ(paths, c.paths) << c.what;
  }
}

// A test first writes the files the user already had, calls BeginBatch, writes what the source
// adds during the drop, and then calls Drop. That order decides which target files count as the
// user's. Results are read from writer_, the two counters, context_.Plans and the folders
// themselves.
class FileListTest : public ::testing::Test {
 protected:
  // No cancel file exists at this point. A test that wants a cancelled drop writes cancel.txt into
  // work_ before it calls Drop.
  void SetUp() override {
    ASSERT_TRUE(target_.ok() && work_.ok() && source_.ok());
    request_.TargetPath = target_.path16();
    request_.BatchId = u"filelist-batch-1";
    request_.CancelPath = work_.File16("cancel.txt");
    request_.StatePath = work_.File16("state.ini");
    request_.RequestPath = work_.File16("request.ini");
  }

  // What was there before the drop: the user's own files, older than the
  // request file. Then the request file, then the batch's first snapshot.
  void BeginBatch() {
    // The two pauses keep file times apart on both sides of the request file. Without them a file
    // from before the drop and one written during it could carry the same time as the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(work_.File("request.ini"));  // a new file, with a new creation time
    work_.Write("request.ini", "[Transfer]\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken last and replaced on each call, so a second BeginBatch in one test turns everything
    // landed by then into files from before the batch.
    context_.Snapshot = SnapshotFolder(request_.TargetPath);
  }

  // Items and counters keep adding up over several drops in one test. Tests that drop twice
  // therefore look at the writer's last item instead of item 0.
  HRESULT Drop(const std::vector<std::string>& paths) {
    testing::Offer offer;
    offer.bytes = DropFilesBlock(paths);
    data_.AddStandard(dataobject::kCfHDrop, offer);
    return ExtractHDrop(request_, data_, writer_, saved_, failed_, context_);
  }

  // A sorted set makes the comparison independent of directory order. Comparing the whole set also
  // catches a leftover partial file or a second copy, not just a missing name.
  std::set<std::string> Landed() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target_.path())) names.insert(e.path().filename());
    return names;
  }

  std::string T(const char* name) const { return target_.File(name); }
  std::u16string T16(const char* name) const { return target_.File16(name); }

  // What went to the (test's own) Trash, name -> bytes.
  std::map<std::string, std::string> Trashed() const {
    return velmora::testing::FilesIn(work_.File("data/Trash/files"));
  }

  // The order of these members matters, as they are initialised from top to bottom: data_home_
  // takes its path from work_, and writer_ is built from request_, which SetUp fills in only
  // later.
  velmora::testing::TempDir target_, work_, source_;
  velmora::testing::ScopedEnv data_home_{"XDG_DATA_HOME", work_.File("data")};
  Request request_;
  StateWriter writer_{request_};
  MemoryDataObject data_;
  ImageReconcileContext context_;
  std::int32_t saved_ = 0;
  std::int32_t failed_ = 0;
};

// Both files share the canonical name cat.jpg, so they form one candidate group. The target's 800
// × 600 = 480,000 pixels beat the temporary file's 30,000, and the file already in place becomes
// the result without a copy.
TEST_F(FileListTest, TheTargetFolderPictureWithMorePixelsIsAdopted) {
  BeginBatch();
  const std::string small = source_.Write("cat.jpg", PngOfSize(200, 150));
  const std::string large = PngOfSize(800, 600);
  target_.Write("cat (2).jpg", large);  // written by the source during the drop

  EXPECT_EQ(Drop({small}), S_OK);
  EXPECT_EQ(saved_, 1);
  EXPECT_EQ(failed_, 0);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  const ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"Completed");
  // The item carries the canonical name, while FinalPath keeps the numbered name the file really
  // has on disk.
  EXPECT_EQ(item.Name, u"cat.jpg");
  EXPECT_EQ(item.FinalPath, FromUtf8(T("cat (2).jpg")));
  EXPECT_EQ(item.Speed, 0u);
  EXPECT_EQ(item.Source, u"来源已直接保存到目标文件夹");
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat (2).jpg"}));
  EXPECT_EQ(ReadBytes(small), PngOfSize(200, 150));  // the source's file is only read
  // The plan describes the winning file, so its pixel count is that of the adopted picture and not
  // of the path that was listed.
  ASSERT_EQ(context_.Plans.size(), 1u);
  EXPECT_EQ(context_.Plans[0].Quality.Pixels, 800u * 600u);
  EXPECT_EQ(context_.Plans[0].CanonicalName, u"cat.jpg");
}

// The reverse of adoption: the temporary picture wins, but its bytes go to the path the smaller
// one held. The name therefore stays "cat (2).jpg" although "cat.jpg" is free.
TEST_F(FileListTest, TheTemporaryPictureWithMorePixelsReplacesTheTargetOneInPlace) {
  BeginBatch();
  const std::string large = PngOfSize(800, 600);
  const std::string temp = source_.Write("cat.jpg", large);
  target_.Write("cat (2).jpg", PngOfSize(200, 150));

  EXPECT_EQ(Drop({temp}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  const ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"Completed");
  EXPECT_EQ(item.Source, u"已用像素尺寸较大的网页图片替换缩略图");
  EXPECT_EQ(item.FinalPath, FromUtf8(T("cat (2).jpg")));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat (2).jpg"}));
  EXPECT_EQ(ReadBytes(T("cat (2).jpg")), large);
}

// The temporary picture has 307,200 pixels against 10,000 and 10,800. One target file is replaced
// in place and the other removed, so a single file remains out of three candidates.
TEST_F(FileListTest, TwoTargetFolderLosers) {
  BeginBatch();
  const std::string large = PngOfSize(640, 480);
  const std::string temp = source_.Write("cat.jpg", large);
  target_.Write("cat (3).jpg", PngOfSize(100, 100));
  target_.Write("cat.jpg", PngOfSize(120, 90));

  EXPECT_EQ(Drop({temp}), S_OK);
  EXPECT_EQ(failed_, 0);
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("cat.jpg")));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadBytes(T("cat.jpg")), large);
  // The loser went to the Trash, not away for good.
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{{"cat (3).jpg", PngOfSize(100, 100)}}));
}

// With identical bytes neither pixels nor size can decide. The tie goes to the file already in the
// target folder, which avoids a needless copy.
TEST_F(FileListTest, EqualPicturesKeepTheTargetFolderOne) {
  BeginBatch();
  const std::string same = PngOfSize(300, 200);
  const std::string temp = source_.Write("dog.png", same);
  target_.Write("dog (2).png", same);
  EXPECT_EQ(Drop({temp}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("dog (2).png")));
  EXPECT_EQ(writer_.Item(0).Source, u"来源已直接保存到目标文件夹");
  EXPECT_EQ(Landed(), (std::set<std::string>{"dog (2).png"}));
}

// Without a readable header there is no pixel count to compare, so the file size ranks the
// candidates. The larger temporary file wins and takes over the target file's path.
TEST_F(FileListTest, PicturesNoDecoderReadsRankByBytes) {
  const fs::path testdata(VELMORA_TESTDATA);
  if (!fs::is_directory(testdata / "pngsuite/png")) GTEST_SKIP() << "no testdata";
  BeginBatch();
  // Both damaged beyond reading; the temporary one is the larger file.
  const std::string big = ReadBytes((testdata / "pngsuite/png/xs1n0g01.png").string()) + "padding";
  const std::string temp = source_.Write("x.png", big);
  const std::string small = ReadBytes((testdata / "pngsuite/png/xd0n2c08.png").string());
  // Guards the premise: if the test data changed so that the target file were the larger one, the
  // result below would prove nothing.
  ASSERT_LT(small.size(), big.size());
  target_.Write("x (2).png", small);
  EXPECT_EQ(Drop({temp}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("x (2).png")));
  EXPECT_EQ(ReadBytes(T("x (2).png")), big);
}

// The two old files cover both ways of going wrong. The 800,000-pixel one would be adopted if it
// counted as a candidate, and the 2,500-pixel one would be replaced. Since both names are taken,
// the dropped picture has to land as "cat (3).jpg".
TEST_F(FileListTest, TheUsersOwnTargetFilesAreNeverTouched) {
  // Lying there before the drop, with the picture's canonical name.
  const std::string own = PngOfSize(1000, 800, 1);
  target_.Write("cat (2).jpg", own);
  target_.Write("cat.jpg", PngOfSize(50, 50, 2));
  BeginBatch();
  const std::string temp = source_.Write("cat.jpg", PngOfSize(200, 150));
  EXPECT_EQ(Drop({temp}), S_OK);
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("cat (3).jpg")));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg", "cat (2).jpg", "cat (3).jpg"}));
  EXPECT_EQ(ReadBytes(T("cat (2).jpg")), own);

  // Listed by the user together with a larger look-alike: still neither
  // replaced nor deleted.
  const std::string larger = source_.Write("dog.jpg", PngOfSize(900, 900));
  target_.Write("dog.jpg", PngOfSize(40, 40));
  // Puts dog.jpg clearly before the second request file, so that the new batch sees it as the
  // user's.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  BeginBatch();
  saved_ = 0;
  EXPECT_EQ(Drop({T("dog.jpg"), larger}), S_OK);
  // The writer still holds the item of the first drop, so the second drop's item is the last one.
  const ItemState item = writer_.Item(writer_.ItemCount() - 1);
  EXPECT_EQ(item.Name, u"dog.jpg");
  EXPECT_EQ(item.FinalPath, FromUtf8(T("dog (2).jpg")));
  EXPECT_EQ(ReadBytes(T("dog.jpg")), PngOfSize(40, 40));
}

// The user saves pictures of the dropped names again while the grouping
// waits for the source to finish its copies: they stood in the folder
// before the batch and stay the user's, neither the picture the drop keeps
// nor one it replaces.
TEST_F(FileListTest, AUserFileSavedAgainDuringTheDropIsStillTheUsers) {
  target_.Write("cat.jpg", PngOfSize(50, 50, 1));
  target_.Write("dog.jpg", PngOfSize(50, 50, 2));
  BeginBatch();
  // The dropped picture has 30,000 pixels. At 3,600 the new cat.jpg would be replaced if it were a
  // candidate, and at 1,080,000 the new dog.jpg would be adopted, so both mistakes would show.
  const std::string cat_again = PngOfSize(60, 60, 3);     // fewer pixels than the drop's
  const std::string dog_again = PngOfSize(1200, 900, 4);  // more
  const std::string dropped = PngOfSize(200, 150);
  const std::size_t half = dropped.size() / 2;
  std::ofstream cat(source_.File("cat.jpg"), std::ios::binary);
  std::ofstream dog(source_.File("dog.jpg"), std::ios::binary);
  // The flush puts half a picture on disk, so the drop meets a source file that is still
  // incomplete and has to wait for the rest.
  cat << dropped.substr(0, half) << std::flush;
  dog << dropped.substr(0, half) << std::flush;
  // The user's files are rewritten before the source finishes, so the rewrite falls within the
  // wait. Their times are then newer than the request file, and file times alone would take them
  // for pictures of this drop.
  std::thread user_and_source([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    target_.Write("cat.jpg", cat_again);
    target_.Write("dog.jpg", dog_again);
    cat << dropped.substr(half);
    dog << dropped.substr(half);
    cat.close();
    dog.close();
  });
  const HRESULT hr = Drop({source_.File("cat.jpg"), source_.File("dog.jpg")});
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process. The join also makes sure that both sides have
  // finished writing before the files are read.
  user_and_source.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(writer_.ItemCount(), 2u);
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("cat (2).jpg")));
  EXPECT_EQ(writer_.Item(1).FinalPath, FromUtf8(T("dog (2).jpg")));
  // The comparison is wrapped in EXPECT_TRUE so that a failure prints the path instead of the raw
  // picture bytes.
  EXPECT_TRUE(ReadBytes(T("cat.jpg")) == cat_again) << T("cat.jpg");
  EXPECT_TRUE(ReadBytes(T("dog.jpg")) == dog_again) << T("dog.jpg");
  EXPECT_TRUE(ReadBytes(T("cat (2).jpg")) == dropped) << T("cat (2).jpg");
  EXPECT_TRUE(ReadBytes(T("dog (2).jpg")) == dropped) << T("dog (2).jpg");
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{}));
}

// A concurrent drop lands pictures of the same names during this one.
TEST_F(FileListTest, PicturesAnotherBatchLandedAreNeverTouched) {
  BeginBatch();
  const std::string theirs = PngOfSize(800, 600, 1);  // more pixels than ours
  // This file appears after the snapshot and is newer than the request file, so neither can tell
  // it from one the source wrote. What sets it apart is the other batch's mark, kept in extended
  // attributes, hence the skip where those are not supported.
  if (!LandAsBatch(target_.path(), "cat (2).jpg", theirs, u"concurrent-batch")) {
    GTEST_SKIP() << "no user xattrs";
  }
  const std::string ours = PngOfSize(200, 150);
  EXPECT_EQ(Drop({source_.Write("cat.jpg", ours)}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  // The other batch's 480,000 pixels do not win over our 30,000. Our picture is copied in its own
  // right and gets the plain name, which is still free.
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("cat.jpg")));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg", "cat (2).jpg"}));
  EXPECT_EQ(ReadBytes(T("cat.jpg")), ours);
  EXPECT_EQ(ReadBytes(T("cat (2).jpg")), theirs);

  // Listed together with a larger look-alike: neither replaced nor deleted.
  BeginBatch();
  const std::string small = PngOfSize(40, 40, 2);
  // Landed after BeginBatch for the same reason as above: in the snapshot it would be protected as
  // a file from before the batch, and the mark would not be tested.
  ASSERT_TRUE(LandAsBatch(target_.path(), "dog.jpg", small, u"concurrent-batch"));
  const std::string larger = source_.Write("dog.jpg", PngOfSize(900, 900));
  EXPECT_EQ(Drop({T("dog.jpg"), larger}), S_OK);
  const ItemState item = writer_.Item(writer_.ItemCount() - 1);
  EXPECT_EQ(item.FinalPath, FromUtf8(T("dog (2).jpg")));
  EXPECT_EQ(ReadBytes(T("dog.jpg")), small);
}

// Source and destination are the same file here, listed twice. It must give one item and stay
// where it is: treating the second entry as a loser of the first would remove the only copy.
TEST_F(FileListTest, AFileDroppedOntoItsOwnFolderIsNotItsOwnLoser) {
  BeginBatch();
  const std::string picture = PngOfSize(64, 64);
  target_.Write("self.png", picture);  // new in this drop, so not protected as the user's
  EXPECT_EQ(Drop({T("self.png"), T("self.png")}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(writer_.Item(0).Status, u"Completed");
  EXPECT_EQ(writer_.Item(0).FinalPath, FromUtf8(T("self.png")));
  EXPECT_EQ(ReadBytes(T("self.png")), picture);
}

// A folder and a missing file each get a failed item of their own, and the files after them are
// still handled. The items keep the order of the list, which is why they can be checked by index.
TEST_F(FileListTest, FilesFoldersAndVanishedFiles) {
  BeginBatch();
  const std::string a = source_.Write("a.bin", std::string(3 * 1048576 + 17, 'a'));
  const std::string folder = source_.File("folder");
  fs::create_directory(folder);
  const std::string gone = source_.File("gone.txt");
  const std::string b = source_.Write("b.txt", "bee");
  ::setxattr(b.c_str(), "user.xdg.origin.url", "https://example.org/b", 21, 0);
  EXPECT_EQ(Drop({a, folder, gone, b}), S_OK);
  EXPECT_EQ(saved_, 2);
  EXPECT_EQ(failed_, 2);
  ASSERT_EQ(writer_.ItemCount(), 4u);
  EXPECT_EQ(writer_.Item(0).Status, u"Completed");
  EXPECT_EQ(writer_.Item(0).Done, 3u * 1048576 + 17);
  EXPECT_EQ(writer_.Item(0).Total, 3 * 1048576 + 17);
  EXPECT_EQ(writer_.Item(1).ErrorCode, u"AsyncDirectoryUnsupported");
  EXPECT_EQ(writer_.Item(2).ErrorCode, u"SourceUnavailable");
  // No size could be read for a file that is gone, and -1 keeps that apart from an empty file's 0.
  EXPECT_EQ(writer_.Item(2).Total, -1);
  EXPECT_EQ(writer_.Item(3).Source, u"本地临时文件");
  EXPECT_EQ(ReadBytes(T("a.bin")), ReadBytes(a));
  // The attribute is stored without a NUL, so the buffer is zeroed first to let the value be
  // compared as a C string.
  char origin[64] = {};
  EXPECT_GT(::getxattr(T("b.txt").c_str(), "user.xdg.origin.url", origin, sizeof origin), 0);
  EXPECT_STREQ(origin, "https://example.org/b");
  EXPECT_TRUE(context_.Plans.empty());  // no pictures
}

TEST_F(FileListTest, AFileItsSourceStillWritesIsCopiedOnceWritten) {
  BeginBatch();
  // Not a picture and alone in its group, so the grouping waits for nothing.
  const std::string path = source_.File("report.bin");
  // A copy made at once would end at 300,000 bytes. The expected 500,000 show that the drop waited
  // for the tail written 400 ms later.
  const std::string head(300'000, 'h'), tail(200'000, 't');
  std::ofstream out(path, std::ios::binary);
  out << head << std::flush;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    out << tail;
    out.close();
  });
  const HRESULT hr = Drop({path});
  // The join comes before the assertions here too, as an early return with a running thread would
  // end the process.
  writer.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(writer_.Item(0).Status, u"Completed");
  EXPECT_EQ(writer_.Item(0).Done, head.size() + tail.size());
  EXPECT_EQ(writer_.Item(0).Total, static_cast<std::int64_t>(head.size() + tail.size()));
  EXPECT_TRUE(ReadBytes(T("report.bin")) == head + tail);  // not printed: 500 KB
}

// The cancel file is in place before the drop starts, and the source is several copy chunks long,
// so the copy stops part way. A cancelled item counts as neither saved nor failed, although the
// call itself returns E_FAIL.
TEST_F(FileListTest, ACancelledCopyLeavesNoPartFileAndCountsNothing) {
  BeginBatch();
  const std::string big = source_.Write("big.bin", std::string(3 * 1048576, 'b'));
  work_.Write("cancel.txt", "BATCH");
  EXPECT_EQ(Drop({big}), E_FAIL);
  EXPECT_EQ(saved_, 0);
  EXPECT_EQ(failed_, 0);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(writer_.Item(0).Status, u"Cancelled");
  EXPECT_EQ(writer_.Item(0).ErrorCode, u"Cancelled");
  EXPECT_EQ(writer_.Item(0).Error, u"用户取消。");
  EXPECT_TRUE(Landed().empty());
  EXPECT_EQ(ReadBytes(big).size(), 3u * 1048576);
}

// Files that are no pictures are grouped by name as well, and the larger one wins: 13 bytes
// against 5, although the shorter one is listed first.
TEST_F(FileListTest, NonImagesOfOneNameFromTwoTemporaryFolders) {
  BeginBatch();
  velmora::testing::TempDir other;
  const std::string small = source_.Write("notes.txt", "short");
  const std::string big = other.Write("notes.txt", "a longer text");
  EXPECT_EQ(Drop({small, big}), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(ReadBytes(T("notes.txt")), "a longer text");
}

// The two results differ: E_FAIL means that a list was there but held nothing, DV_E_FORMATETC that
// the object offers no list at all.
TEST_F(FileListTest, NothingListedOrNoList) {
  BeginBatch();
  EXPECT_EQ(Drop({}), E_FAIL);
  EXPECT_EQ(writer_.ItemCount(), 0u);
  MemoryDataObject empty;
  EXPECT_EQ(ExtractHDrop(request_, empty, writer_, saved_, failed_, context_), DV_E_FORMATETC);
}

TEST_F(FileListTest, ASavedPictureIsPlannedWithTheSourceUrl) {
  BeginBatch();
  const std::string url = "https://example.org/cat.png";
  // The URL format is UTF-16 text ended by a NUL, so two zero bytes follow the converted string.
  std::string wide = platform::ToUtf16LeBytes(FromUtf8(url));
  wide.append(2, '\0');
  testing::Offer offer;
  offer.bytes = wide;
  data_.Add(u"UniformResourceLocatorW", offer);
  const std::string temp = source_.Write("cat.png", PngOfSize(30, 20));
  EXPECT_EQ(Drop({temp}), S_OK);
  ASSERT_EQ(context_.Plans.size(), 1u);
  EXPECT_EQ(context_.Plans[0].SourceUrl, FromUtf8(url));
  EXPECT_EQ(context_.Plans[0].Path, FromUtf8(T("cat.png")));
  EXPECT_EQ(context_.Plans[0].Size, PngOfSize(30, 20).size());
  // The source file carries no origin attribute in this test, so the value on the landed file must
  // come from the URL the data object offers.
  char origin[64] = {};
  EXPECT_GT(::getxattr(T("cat.png").c_str(), "user.xdg.origin.url", origin, sizeof origin), 0);
  EXPECT_STREQ(origin, url.c_str());
}

// Calls the deletion directly. The list holds the file to keep, one that does not exist, a folder
// that cannot be unlinked, and a last file that must survive because a failure comes before it.
TEST_F(FileListTest, LoserDeletionStopsAtTheFirstFailure) {
  DropFileEntry entry;
  entry.LoserPaths = {T16("keep.png"), T16("gone.png"), T16("dir"), T16("later.png")};
  target_.Write("keep.png", "k");
  target_.Write("later.png", "l");
  fs::create_directory(T("dir"));
  target_.Write("dir/inner", "x");  // a folder that unlink refuses
  EXPECT_TRUE(Failed(DeleteLoserFiles(entry, FromUtf8(T("keep.png")))));
  EXPECT_TRUE(fs::exists(T("keep.png")));
  EXPECT_TRUE(fs::exists(T("later.png")));
  // On its own the same file is removed without trouble, so its survival above was due to the
  // early stop. The Trash holding nothing else shows that keep.png was skipped.
  entry.LoserPaths = {T16("later.png")};
  EXPECT_EQ(DeleteLoserFiles(entry, u""), S_OK);
  EXPECT_FALSE(fs::exists(T("later.png")));
  EXPECT_EQ(Trashed(), (std::map<std::string, std::string>{{"later.png", "l"}}));
}

}  // namespace
}  // namespace velmora::transfer
