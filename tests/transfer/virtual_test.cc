// The virtual-file adapter: the descriptor's bounds, the duplicate-name rule,
// the content media, and the item outcomes, against real files in a temp
// folder and an in-memory data object.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/temp_dir.h"
#include "tests/transfer/virtual_data_object.h"
#include "tests/transfer/virtual_descriptor.h"
#include "transfer/adapters/virtual/file_descriptor.h"
#include "transfer/adapters/virtual/virtual_files.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
using testing::DescriptorBlock;
using testing::DescriptorShape;
using testing::FileOfSize;
using testing::MemoryDataObject;
using testing::Offer;

HRESULT Parse(const std::string& block, std::vector<FileDescriptorRecord>* records) {
  return ParseFileGroupDescriptor(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(),
                                  records);
}

TEST(ParseFileGroupDescriptor, RefusesBlocksOutsideTheirBounds) {
  const std::vector<DescriptorShape> one = {FileOfSize(u"a.txt", 3)};
  struct Case {
    const char* what;
    std::string block;
    HRESULT expected;
  };
  const Case cases[] = {
      {"one record", DescriptorBlock(one), S_OK},
      {"count 0", DescriptorBlock({}), kHrInvalidData},
      {"no count at all", std::string(3, '\0'), kHrInvalidData},
      {"one byte short", DescriptorBlock(one, -1, 1), kHrInvalidData},
      {"count larger than the records", DescriptorBlock(one, 2), kHrInvalidData},
      {"count 10001", DescriptorBlock(std::vector<DescriptorShape>(10'001)), kHrInvalidData},
      {"count 10001 claimed by a small block", DescriptorBlock(one, 10'001), kHrInvalidData},
      {"count 0xFFFFFFFF", DescriptorBlock(one, 0xFFFFFFFF), kHrInvalidData},
      {"count 10000", DescriptorBlock(std::vector<DescriptorShape>(10'000)), S_OK},
      {"extra bytes after the records", DescriptorBlock(one) + "tail", S_OK},
  };
  for (const Case& c : cases) {
    std::vector<FileDescriptorRecord> records;
    EXPECT_EQ(Parse(c.block, &records), c.expected) << c.what;
    if (Failed(c.expected)) {
      EXPECT_TRUE(records.empty()) << c.what;
    }
  }
}

TEST(ParseFileGroupDescriptor, ReadsNamesAndDeclaredSizes) {
  DescriptorShape unterminated{u"long", 0x40, 0, 0, 5, false};
  DescriptorShape huge{u"huge.bin", 0x40, 0, 0x80000000, 0, true};
  DescriptorShape limit = FileOfSize(u"limit.bin", 0x2000000000);
  DescriptorShape folder{u"dir", 0x4, 0x10, 0, 0, true};
  DescriptorShape folder_without_flag{u"dir2", 0, 0x10, 0, 0, true};
  DescriptorShape no_size{u"nosize.txt", 0, 0, 0, 77, true};
  DescriptorShape max_name = FileOfSize(std::u16string(259, u'n'), 1);
  std::vector<FileDescriptorRecord> records;
  ASSERT_EQ(Parse(DescriptorBlock(
                      {unterminated, huge, limit, folder, folder_without_flag, no_size, max_name}),
                  &records),
            S_OK);
  ASSERT_EQ(records.size(), 7u);

  EXPECT_FALSE(records[0].NameTerminated);
  EXPECT_TRUE(records[0].Name.empty());
  EXPECT_EQ(DeclaredSize(records[0]), -1) << "an unterminated name has no size";
  EXPECT_EQ(DeclaredSize(records[1]), -2);
  EXPECT_EQ(DeclaredSize(records[2]), 0x2000000000);
  EXPECT_TRUE(IsDirectoryRecord(records[3]));
  EXPECT_FALSE(IsDirectoryRecord(records[4])) << "attributes are valid only with FD_ATTRIBUTES";
  EXPECT_EQ(DeclaredSize(records[5]), -1);
  EXPECT_EQ(records[5].Name, u"nosize.txt");
  EXPECT_TRUE(records[6].NameTerminated);
  EXPECT_EQ(records[6].Name.size(), 259u);
}

class ExtractVirtualTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.path();
    target_ = root_ / "target";
    fs::create_directory(target_);
    request_.Protocol = 2;
    request_.BatchId = u"0123456789abcdef";
    request_.Adapter = u"VirtualFiles";
    request_.TargetPath = U16(target_);
    request_.StatePath = U16(root_ / "state.ini");
    request_.CancelPath = U16(root_ / "cancel");
    request_.ReadyPath = U16(root_ / "ready");
  }
  // Empties the folder, so that a table case that runs TearDown and SetUp
  // again starts from nothing.
  void TearDown() override {
    if (root_.empty()) return;
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  }

  static std::u16string U16(const fs::path& p) { return platform::FromUtf8(p.string()); }

  void Offer(const std::vector<DescriptorShape>& shapes) {
    testing::Offer o;
    o.bytes = DescriptorBlock(shapes);
    data_.Add(kFileGroupDescriptorFormat, o);
  }
  void Content(std::int32_t index, std::string bytes,
               std::uint32_t tymed = dataobject::kTymedHGlobal) {
    testing::Offer o;
    o.bytes = std::move(bytes);
    o.tymed = tymed;
    data_.Add(kFileContentsFormat, o, index);
  }
  void Content(std::int32_t index, testing::Offer o) {
    data_.Add(kFileContentsFormat, std::move(o), index);
  }
  void SourceUrl(const std::string& url) {
    testing::Offer o;
    o.bytes = url;
    data_.Add(u"UniformResourceLocator", o);
  }

  HRESULT Run() { return ExtractVirtual(request_, data_, writer_, saved_, failed_); }

  std::set<std::string> TargetNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target_)) names.insert(e.path().filename());
    return names;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Origin(const fs::path& p) {
    char value[512];
    const ssize_t n = ::getxattr(p.c_str(), "user.xdg.origin.url", value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
  }

  velmora::testing::TempDir temp_;  // removed with everything in it
  fs::path root_;
  fs::path target_;
  Request request_;
  StateWriter writer_{request_};
  MemoryDataObject data_;
  std::int32_t saved_ = 0;
  std::int32_t failed_ = 0;
};

TEST_F(ExtractVirtualTest, LandsEachFileThroughAPartFile) {
  Offer({FileOfSize(u"a.txt", 5), {u"b.bin", 0, 0, 0, 0, true}});
  Content(0, "hello");
  std::string big(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  testing::Offer stream;
  stream.tymed = dataobject::kTymedIStream;
  stream.bytes = big;
  Content(1, stream);

  EXPECT_EQ(Run(), S_OK);
  EXPECT_EQ(saved_, 2);
  EXPECT_EQ(failed_, 0);
  EXPECT_EQ(TargetNames(), (std::set<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(ReadAll(target_ / "a.txt"), "hello");
  EXPECT_EQ(ReadAll(target_ / "b.bin"), big);
  EXPECT_EQ(Origin(target_ / "a.txt"), "<none>") << "no source address, no mark";

  ASSERT_EQ(writer_.ItemCount(), 2u);
  const ItemState a = writer_.Item(0);
  EXPECT_EQ(a.Status, u"Completed");
  EXPECT_EQ(a.Source, u"虚拟文件");
  EXPECT_EQ(a.Done, 5u);
  EXPECT_EQ(a.Total, 5);
  EXPECT_EQ(a.FinalPath, U16(target_ / "a.txt"));
  EXPECT_EQ(a.Id.size(), 41u);
  const ItemState b = writer_.Item(1);
  EXPECT_EQ(b.Total, static_cast<std::int64_t>(big.size()))
      << "no declared size: the bytes written";
  EXPECT_EQ(b.Done, big.size());
}

TEST_F(ExtractVirtualTest, FinalPathNamesTheFileOnDiskWhateverTheName) {
  // A lone surrogate cannot be stored, and an extension too long for a
  // Linux name must not eat the stem.
  const std::u16string lone =
      u"a\xD800"
      u"b.txt";
  const std::u16string long_extension = u"report." + std::u16string(100, u'扩');
  Offer({FileOfSize(lone, 1), FileOfSize(long_extension, 1)});
  Content(0, "1");
  Content(1, "2");
  EXPECT_EQ(Run(), S_OK);
  ASSERT_EQ(writer_.ItemCount(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ItemState item = writer_.Item(i);
    EXPECT_EQ(item.Status, u"Completed");
    const fs::path on_disk = platform::ToUtf8(item.FinalPath);
    EXPECT_TRUE(fs::is_regular_file(on_disk)) << on_disk;
    // The name as a listing reads it back, character for character.
    bool listed = false;
    for (const std::string& name : TargetNames()) {
      listed = listed || platform::FromUtf8(name) == platform::FileNameOf(item.FinalPath);
    }
    EXPECT_TRUE(listed) << on_disk;
    EXPECT_NE(on_disk.filename().string()[0], '.') << "a landed file is never hidden";
    EXPECT_EQ(platform::FileNameOf(item.FinalPath), item.Name);
  }
  EXPECT_TRUE(
      TargetNames().contains("a\xEF\xBF\xBD"
                             "b.txt"));
}

TEST_F(ExtractVirtualTest, WithoutASourceUrlEqualNamesAllLand) {
  Offer({FileOfSize(u"a.txt", 1), FileOfSize(u"A.TXT", 1), FileOfSize(u"a.txt", 1)});
  Content(0, "1");
  Content(1, "2");
  Content(2, "3");
  EXPECT_EQ(Run(), S_OK);
  EXPECT_EQ(saved_, 3);
  // Names differ only in case on a case-sensitive file system: both keep
  // their own name; the exact repeat gets a free one.
  EXPECT_EQ(TargetNames(), (std::set<std::string>{"a.txt", "A.TXT", "a (2).txt"}));
  EXPECT_EQ(ReadAll(target_ / "A.TXT"), "2");
  EXPECT_EQ(ReadAll(target_ / "a (2).txt"), "3");
}

// A run of files of one name lands as the folder's next free names in the
// order of the run, also while the earlier ones still wait for their
// renames behind the adapter.
TEST_F(ExtractVirtualTest, ARunOfEqualNamesTakesTheNextFreeNamesInOrder) {
  std::ofstream(target_ / "keep.txt") << "original";
  std::vector<DescriptorShape> shapes(30, FileOfSize(u"keep.txt", 2));
  Offer(shapes);
  for (int i = 0; i < 30; ++i) Content(i, std::to_string(10 + i));
  EXPECT_EQ(Run(), S_OK);
  EXPECT_EQ(saved_, 30);
  EXPECT_EQ(ReadAll(target_ / "keep.txt"), "original");
  for (int i = 0; i < 30; ++i) {
    const std::string name = "keep (" + std::to_string(i + 2) + ").txt";
    EXPECT_EQ(ReadAll(target_ / name), std::to_string(10 + i)) << name;
    EXPECT_EQ(platform::FileNameOf(writer_.Item(i).FinalPath), platform::FromUtf8(name));
    EXPECT_EQ(writer_.Item(i).Status, u"Completed");
  }
  EXPECT_EQ(TargetNames().size(), 31u);
}

TEST_F(ExtractVirtualTest, WithASourceUrlTheLargestDeclaredSizeWins) {
  struct Case {
    const char* what;
    std::vector<DescriptorShape> shapes;
    std::vector<std::int32_t> kept;  // descriptor indexes that become items
  };
  const Case cases[] = {
      {"100, none, 900",
       {FileOfSize(u"img.jpg", 100), {u"IMG.jpg", 0, 0, 0, 0, true}, FileOfSize(u"img.jpg", 900)},
       {2}},
      {"900 and 900: the first", {FileOfSize(u"x.png", 900), FileOfSize(u"X.PNG", 900)}, {0}},
      {"none then 5", {{u"y.png", 0, 0, 0, 0, true}, FileOfSize(u"y.png", 5)}, {1}},
      {"oversized never wins",
       {FileOfSize(u"z.png", 5), {u"z.png", 0x40, 0, 0x80000000, 0, true}},
       {0}},
      {"different names all kept", {FileOfSize(u"p.png", 1), FileOfSize(u"q.png", 1)}, {0, 1}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    data_ = MemoryDataObject();
    saved_ = failed_ = 0;
    StateWriter writer(request_);
    Offer(c.shapes);
    SourceUrl("https://example.com/page");
    for (std::size_t i = 0; i < c.shapes.size(); ++i) Content(static_cast<int>(i), "d");
    EXPECT_EQ(ExtractVirtual(request_, data_, writer, saved_, failed_), S_OK) << c.what;
    std::vector<std::int32_t> asked;
    for (const auto& [format, index] : data_.requests) {
      if (format == kFileContentsFormat) asked.push_back(index);
    }
    EXPECT_EQ(asked, c.kept) << c.what;
    EXPECT_EQ(writer.ItemCount(), c.kept.size()) << c.what;
    for (const auto& entry : fs::directory_iterator(target_)) {
      EXPECT_EQ(Origin(entry.path()), "https://example.com/page") << c.what;
    }
  }
}

TEST_F(ExtractVirtualTest, EachItemFailureIsReportedAndTheOthersGoOn) {
  struct Case {
    const char* what;
    DescriptorShape shape;
    std::function<void(ExtractVirtualTest&)> content;
    std::u16string status, code, error_prefix, name;
    std::int64_t total;
  };
  const Case cases[] = {
      {"unterminated name",
       {u"n", 0x40, 0, 0, 5, false},
       nullptr,
       u"Failed",
       u"InvalidDescriptorName",
       u"文件描述符中的名称没有正确终止。",
       u"无效文件名",
       -1},
      {"virtual folder",
       {u"folder", 0x4, 0x10, 0, 0, true},
       nullptr,
       u"Failed",
       u"VirtualDirectory",
       u"当前来源提供的是虚拟文件夹，Velmora 本期只支持拖入文件。",
       u"folder",
       -1},
      {"size above INT64_MAX",
       {u"h.bin", 0x40, 0, 0x80000000, 0, true},
       nullptr,
       u"Failed",
       u"DescriptorTooLarge",
       u"文件描述符声明的大小超过安全限制。",
       u"h.bin",
       -2},
      {"size above 128 GiB", FileOfSize(u"g.bin", 0x2000000001), nullptr, u"Failed",
       u"DescriptorTooLarge", u"文件描述符声明的大小超过安全限制。", u"g.bin", 0x2000000001},
      {"contents unavailable", FileOfSize(u"c.txt", 1), nullptr, u"Failed", u"FileContentsGetData",
       u"读取虚拟文件流失败：0x80040064", u"c.txt", 1},
      {"storage only", FileOfSize(u"s.txt", 1),
       [](ExtractVirtualTest& t) { t.Content(0, "", dataobject::kTymedIStorage); }, u"Failed",
       u"TymedStorageUnsupported", u"来源仅提供 TYMED_ISTORAGE；当前版本支持 IStream 和 HGLOBAL。",
       u"s.txt", 1},
      {"stream fails half-way", FileOfSize(u"f.txt", 10),
       [](ExtractVirtualTest& t) {
         testing::Offer o;
         o.tymed = dataobject::kTymedIStream;
         o.bytes = std::string(10, 'x');
         o.stream_fail_after = 5;
         o.stream_failure = MakeHResult(0x80070026);
         t.Content(0, o);
       },
       u"Failed", u"VirtualWriteFailed", u"保存虚拟文件失败：0x80070026", u"f.txt", 10},
      {"null medium", FileOfSize(u"z.txt", 1),
       [](ExtractVirtualTest& t) { t.Content(0, "", dataobject::kTymedNull); }, u"Failed",
       u"VirtualWriteFailed", u"保存虚拟文件失败：0x80040069", u"z.txt", 1},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    data_ = MemoryDataObject();
    saved_ = failed_ = 0;
    StateWriter writer(request_);
    Offer({c.shape, FileOfSize(u"ok.txt", 2)});
    if (c.content) c.content(*this);
    Content(1, "ok");
    EXPECT_EQ(ExtractVirtual(request_, data_, writer, saved_, failed_), S_OK) << c.what;
    EXPECT_EQ(saved_, 1) << c.what;
    EXPECT_EQ(failed_, 1) << c.what;
    ASSERT_EQ(writer.ItemCount(), 2u) << c.what;
    const ItemState item = writer.Item(0);
    EXPECT_EQ(item.Status, c.status) << c.what;
    EXPECT_EQ(item.ErrorCode, c.code) << c.what;
    EXPECT_TRUE(item.Error.starts_with(c.error_prefix))
        << c.what << ": " << platform::ToUtf8(item.Error);
    EXPECT_EQ(item.Name, c.name) << c.what;
    EXPECT_EQ(item.Total, c.total) << c.what;
    EXPECT_EQ(writer.Item(1).Status, u"Completed") << c.what;
    EXPECT_EQ(TargetNames(), (std::set<std::string>{"ok.txt"})) << c.what << ": no partial file";
  }
}

TEST_F(ExtractVirtualTest, DescriptorFailuresCreateNoItem) {
  struct Case {
    const char* what;
    std::function<void(MemoryDataObject&)> offer;
    HRESULT expected;
  };
  const Case cases[] = {
      {"no descriptor", [](MemoryDataObject&) {}, DV_E_FORMATETC},
      {"descriptor as a stream",
       [](MemoryDataObject& d) {
         testing::Offer o;
         o.tymed = dataobject::kTymedIStream;
         o.bytes = DescriptorBlock({FileOfSize(u"a", 1)});
         d.Add(kFileGroupDescriptorFormat, o);
       },
       DV_E_TYMED},
      {"one byte short",
       [](MemoryDataObject& d) {
         testing::Offer o;
         o.bytes = DescriptorBlock({FileOfSize(u"a", 1)}, -1, 1);
         d.Add(kFileGroupDescriptorFormat, o);
       },
       kHrInvalidData},
      {"count 0",
       [](MemoryDataObject& d) {
         testing::Offer o;
         o.bytes = DescriptorBlock({});
         d.Add(kFileGroupDescriptorFormat, o);
       },
       kHrInvalidData},
  };
  for (const Case& c : cases) {
    MemoryDataObject data;
    c.offer(data);
    StateWriter writer(request_);
    EXPECT_EQ(ExtractVirtual(request_, data, writer, saved_, failed_), c.expected) << c.what;
    EXPECT_EQ(writer.ItemCount(), 0u) << c.what;
    EXPECT_EQ(saved_ + failed_, 0) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_ / "state.ini")) << "the state was never touched";
}

TEST_F(ExtractVirtualTest, CancellationIsNotAFailure) {
  // The item's turn comes while the batch is cancelled: no content is asked for.
  Offer({FileOfSize(u"a.txt", 1)});
  Content(0, "a");
  std::ofstream(root_ / "cancel") << "BATCH\r\n";
  EXPECT_EQ(Run(), S_FALSE);
  EXPECT_EQ(saved_ + failed_, 0);
  ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"Cancelled");
  EXPECT_EQ(item.ErrorCode, u"");
  EXPECT_EQ(item.Error, u"用户取消。");
  for (const auto& [format, index] : data_.requests) {
    EXPECT_NE(format, kFileContentsFormat) << "content asked for item " << index;
  }
}

TEST_F(ExtractVirtualTest, CancellationDuringTheCopyRemovesThePartFile) {
  const fs::path cancel = root_ / "cancel";
  Offer({FileOfSize(u"big.bin", 4 * 1048576)});
  testing::Offer o;
  o.tymed = dataobject::kTymedIStream;
  o.bytes = std::string(4 * 1048576, 'b');
  o.on_stream_read = [cancel](std::size_t position) {
    if (position >= 1048576) std::ofstream(cancel) << "BATCH";
  };
  Content(0, o);
  EXPECT_EQ(Run(), S_FALSE);
  EXPECT_EQ(saved_ + failed_, 0);
  const ItemState item = writer_.Item(0);
  EXPECT_EQ(item.Status, u"Cancelled");
  EXPECT_EQ(item.ErrorCode, u"Cancelled");
  EXPECT_EQ(item.Error, u"用户取消。");
  EXPECT_TRUE(fs::is_empty(target_)) << "neither the part file nor a final file stays";
}

TEST_F(ExtractVirtualTest, EmptyContentAndNamesAlreadyTaken) {
  std::ofstream(target_ / "keep.txt") << "original";
  Offer({{u"empty.txt", 0, 0, 0, 0, true}, FileOfSize(u"keep.txt", 3), {u"", 0, 0, 0, 0, true}});
  Content(0, "");
  Content(1, "new");
  Content(2, "anon");
  EXPECT_EQ(Run(), S_OK);
  EXPECT_EQ(saved_, 3);
  EXPECT_EQ(ReadAll(target_ / "keep.txt"), "original");
  EXPECT_EQ(ReadAll(target_ / "keep (2).txt"), "new");
  EXPECT_EQ(fs::file_size(target_ / "empty.txt"), 0u);
  EXPECT_EQ(writer_.Item(0).Total, 0);
  EXPECT_EQ(writer_.Item(2).Name, u"拖入文件") << "an empty name takes the drop's default";
}

TEST_F(ExtractVirtualTest, TheZoneMarkCarriesTheSourceWithoutCredentials) {
  Offer({FileOfSize(u"m.txt", 1)});
  Content(0, "m");
  SourceUrl("https://user:secret@example.com/a?b");
  EXPECT_EQ(Run(), S_OK);
  const std::string origin = Origin(target_ / "m.txt");
  if (origin == "<none>" && writer_.Item(0).Status == u"NeedsAttention") {
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  }
  EXPECT_EQ(origin, "https://example.com/a?b");
  EXPECT_EQ(writer_.Item(0).Status, u"Completed");
}

}  // namespace
}  // namespace velmora::transfer
