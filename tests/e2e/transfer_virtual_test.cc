// Virtual-file drops landed by the real velmora-transfer, offered by
// velmora-host drop: names, duplicates, media, faults of the source and the
// origin mark.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/transfer_support.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// Each test runs one or more whole drops and compares three views of the result: the batch and
// item fields in the JSON, the names and bytes in the target folder, and in some tests what the
// source recorded about the calls made to it.
class TransferVirtualTest : public TransferE2eTest {
 protected:
  void SetUp() override {
    TransferE2eTest::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
    // their own.
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
  }

  // Lists whatever the folder holds, so comparing the whole set also catches a leftover part file
  // or an unexpected second copy.
  std::set<std::string> Landed() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target())) names.insert(e.path().filename());
    return names;
  }

  static std::string Origin(const fs::path& path) {
    char value[1024];
    const ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
  }

  static std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    // The low byte of i * 131 repeats every 256 bytes; the shifted term moves it on by one every
    // 512. Offset 0 gives 0 and offset 512 gives 1, so a 512-byte block that is lost or out of
    // place changes the comparison.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
    return s;
  }

  // Needed between drops that reuse a name: with big.bin still there, the next one would land as
  // "big (2).bin".
  void ResetTarget() {
    fs::remove_all(target());
    fs::create_directory(target());
  }
};

TEST_F(TransferVirtualTest, LandedBytesAreTheSourcesBytes) {
  // 3158073 bytes are 48 chunks of 65536 and a rest of 12345. In the S_FALSE drop below, a reader
  // that took S_FALSE for an end without data would lose that rest.
  const std::string big = Pattern(3 * 1048576 + 12345);
  const std::string small = Pattern(777);
  const std::string a = Source("big.bin", big);
  const std::string b = Source("small.dat", small);
  for (const char* medium : {"stream", "hglobal"}) {
    ResetTarget();
    const nlohmann::json j = Drop({"--virtual", a, b, "--virtual-medium", medium});
    EXPECT_EQ(j["ExitCode"], 0) << medium;
    EXPECT_EQ(j["Status"], "Completed") << medium;
    EXPECT_EQ(Landed(), (std::set<std::string>{"big.bin", "small.dat"})) << medium;
    EXPECT_EQ(ReadFile(target() / "big.bin"), big) << medium;
    EXPECT_EQ(ReadFile(target() / "small.dat"), small) << medium;
    ASSERT_EQ(j["Items"].size(), 2u);
    // Items keep the order of the arguments, so index 0 is big.bin.
    EXPECT_EQ(j["Items"][0]["Done"], big.size());
    EXPECT_EQ(j["Items"][0]["Total"], big.size());
    EXPECT_EQ(j["Items"][0]["Source"], "虚拟文件");
    EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "big.bin").string());
  }
  // The last bytes delivered together with S_FALSE still land.
  ResetTarget();
  const nlohmann::json j =
      Drop({"--virtual", a, "--stream-last-with-sfalse", "--stream-chunk", "65536"});
  EXPECT_EQ(j["ExitCode"], 0);
  EXPECT_EQ(ReadFile(target() / "big.bin"), big);
}

TEST_F(TransferVirtualTest, EqualNamesWithoutASourceUrl) {
  // Separate folders, because Source() would give both files called a.txt the same path and the
  // later one would overwrite the earlier.
  const std::string lower = WriteFile(temp() / "s1" / "a.txt", "lower").string();
  const std::string upper = WriteFile(temp() / "s2" / "A.TXT", "upper").string();
  const std::string again = WriteFile(temp() / "s3" / "a.txt", "again").string();
  WriteFile(target() / "a (2).txt", "was here");
  const nlohmann::json j = Drop({"--virtual", lower, upper, again});
  EXPECT_EQ(j["ExitCode"], 0);
  EXPECT_EQ(j["Items"].size(), 3u);
  // A case-sensitive file system keeps a.txt and A.TXT apart, so only the
  // exact repeat needs a free name, and a taken one is skipped.
  EXPECT_EQ(Landed(), (std::set<std::string>{"a.txt", "A.TXT", "a (2).txt", "a (3).txt"}));
  EXPECT_EQ(ReadFile(target() / "A.TXT"), "upper");
  EXPECT_EQ(ReadFile(target() / "a (2).txt"), "was here");
  EXPECT_EQ(ReadFile(target() / "a (3).txt"), "again");
}

TEST_F(TransferVirtualTest, NamesThatAlreadyExistAreLeftAlone) {
  WriteFile(target() / "report.pdf", "the user's own");
  const nlohmann::json j = Drop({"--virtual", Source("report.pdf", "dropped")});
  EXPECT_EQ(j["ExitCode"], 0);
  EXPECT_EQ(ReadFile(target() / "report.pdf"), "the user's own");
  // The number goes before the extension and starts at 2.
  EXPECT_EQ(ReadFile(target() / "report (2).pdf"), "dropped");
}

// Here names are equal regardless of case, so IMG.jpg joins the two img.jpg. The declared sizes
// 100, none and 900 leave the third file, and its Total stays 900 although "three" has 5 bytes.
TEST_F(TransferVirtualTest, WithASourceUrlOnlyTheLargestOfEqualNamesLands) {
  const std::string first = WriteFile(temp() / "s1" / "img.jpg", "one").string();
  const std::string second = WriteFile(temp() / "s2" / "IMG.jpg", "two").string();
  const std::string third = WriteFile(temp() / "s3" / "img.jpg", "three").string();
  const nlohmann::json j =
      Drop({"--virtual", first, second, third, "--source-url", "https://u:pw@example.com/gallery",
            "--declared-size", "0=100", "--declared-size", "1=none", "--declared-size", "2=900"});
  EXPECT_EQ(j["ExitCode"], 0);
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Total"], 900) << "a declared size is kept";
  EXPECT_EQ(Landed(), (std::set<std::string>{"img.jpg"}));
  EXPECT_EQ(ReadFile(target() / "img.jpg"), "three");
  std::vector<std::string> contents;
  // Keeps the content requests out of all recorded GetData calls. A single "FileContents@2" shows
  // that the two losing files were not even read, and that the winner is still asked for by its
  // original index.
  for (const auto& f : j["Source"]["GetData"]) {
    if (f.get<std::string>().starts_with("FileContents")) contents.push_back(f);
  }
  EXPECT_EQ(contents, std::vector<std::string>{"FileContents@2"});
  const std::string origin = Origin(target() / "img.jpg");
  // Placed after the other checks so that they run even where the mark cannot be stored. The mark
  // itself must have lost the "u:pw@" part of the address.
  if (origin == "<none>") GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(origin, "https://example.com/gallery");
}

TEST_F(TransferVirtualTest, TheOriginMarkGoesOnEveryLandedFile) {
  const nlohmann::json j = Drop({"--virtual", Source("x.txt", "x"), Source("y.txt", "y"),
                                 "--source-url", "https://example.org/files"});
  EXPECT_EQ(j["ExitCode"], 0);
  // A mark that could not be written leaves the exit code at 0 and shows in the status, which is
  // why the status decides the skip.
  if (j["Status"] == "NeedsAttention") GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(j["Status"], "Completed");
  for (const char* name : {"x.txt", "y.txt"}) {
    EXPECT_EQ(Origin(target() / name), "https://example.org/files") << name;
  }
  // Without an address nothing is marked.
  ResetTarget();
  Drop({"--virtual", Source("z.txt", "z")});
  EXPECT_EQ(Origin(target() / "z.txt"), "<none>");
}

TEST_F(TransferVirtualTest, DescriptorsOutsideTheirBoundsCreateNoItem) {
  const std::string file = Source("a.txt", "a");
  // Too many entries, a block that is too short and a count of zero are refused alike, before an
  // item exists. The target is not reset between the rounds, so the check after the loop covers
  // all three.
  for (const std::vector<std::string>& fault :
       {std::vector<std::string>{"--descriptor-count", "10001"},
        std::vector<std::string>{"--descriptor-short"},
        std::vector<std::string>{"--descriptor-count", "0"}}) {
    std::vector<std::string> args = {"--virtual", file};
    args.insert(args.end(), fault.begin(), fault.end());
    const nlohmann::json j = Drop(args);
    EXPECT_EQ(j["ExitCode"], 4) << fault[0];
    EXPECT_EQ(j["Status"], "Failed") << fault[0];
    // The batch error carries the code with its text, while the source is told the bare code
    // through EndOperationResult.
    EXPECT_EQ(j["Error"], HResultTextOf(0x8007000D)) << fault[0];
    EXPECT_TRUE(j["Items"].empty()) << fault[0];
    EXPECT_EQ(j["Source"]["EndOperationResult"], "0x8007000D") << fault[0];
  }
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(TransferVirtualTest, ItemFailuresAsTabled) {
  const std::string file = Source("f.txt", Pattern(20000));
  const std::string ok = Source("ok.txt", "fine");
  struct Case {
    const char* what;
    std::vector<std::string> fault;
    std::string name, code, error_prefix;
    long long total;
  };
  // Each fault hits item 0 and leaves ok.txt alone. The last size is 128 GiB plus one byte
  // (137438953472 + 1). Total repeats the declared size even for a failed item, except for the
  // unterminated name, where it is -1.
  const Case cases[] = {
      {"folder descriptor",
       {"--folder-descriptor", "0"},
       "f.txt",
       "VirtualDirectory",
       "当前来源提供的是虚拟文件夹，Velmora 本期只支持拖入文件。",
       20000},
      {"unterminated name",
       {"--name-unterminated", "0"},
       "无效文件名",
       "InvalidDescriptorName",
       "文件描述符中的名称没有正确终止。",
       -1},
      {"content refused",
       {"--fault-getdata", "FileContents@0=0x80070005"},
       "f.txt",
       "FileContentsGetData",
       "读取虚拟文件流失败：0x80070005",
       20000},
      {"stream fails half-way",
       {"--fault-stream-fail-after", "0=5000", "--fault-stream-hr", "0x8007001E"},
       "f.txt",
       "VirtualWriteFailed",
       "保存虚拟文件失败：0x8007001E",
       20000},
      {"declared size too large",
       {"--declared-size", "0=137438953473"},
       "f.txt",
       "DescriptorTooLarge",
       "文件描述符声明的大小超过安全限制。",
       137438953473},
  };
  for (const Case& c : cases) {
    ResetTarget();
    std::vector<std::string> args = {"--virtual", file, ok};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    const nlohmann::json j = Drop(args);
    // One file landed, so the batch ends with exit code 0 and NeedsAttention; with no file landed
    // it would be 4 and Failed, as in the storage test below.
    EXPECT_EQ(j["ExitCode"], 0) << c.what;
    EXPECT_EQ(j["Status"], "NeedsAttention") << c.what;
    EXPECT_EQ(j["Error"], "部分项目保存失败。") << c.what;
    ASSERT_EQ(j["Items"].size(), 2u) << c.what;
    const nlohmann::json& item = j["Items"][0];
    EXPECT_EQ(item["Status"], "Failed") << c.what;
    EXPECT_EQ(item["Name"], c.name) << c.what;
    EXPECT_EQ(item["ErrorCode"], c.code) << c.what;
    // Compares the beginning only, because the system's text for the code may follow it and can
    // depend on the locale.
    EXPECT_TRUE(item.value("Error", "").starts_with(c.error_prefix))
        << c.what << ": " << item["Error"];
    EXPECT_EQ(item["Total"], c.total) << c.what;
    EXPECT_EQ(j["Items"][1]["Status"], "Completed") << c.what;
    // Matters most for the stream that fails after 5000 of 20000 bytes, when part of the file has
    // already been delivered.
    EXPECT_EQ(Landed(), (std::set<std::string>{"ok.txt"})) << c.what << ": no partial file";
    // 0x00000001 is S_FALSE: the source hears of a partial success, not of an error code.
    EXPECT_EQ(j["Source"]["EndOperationResult"], "0x00000001") << c.what;
  }
}

TEST_F(TransferVirtualTest, StorageOnlyContentIsRefused) {
  const nlohmann::json j = Drop({"--virtual", Source("s.txt", "s"), "--virtual-medium", "storage"});
  EXPECT_EQ(j["ExitCode"], 4);
  EXPECT_EQ(j["Status"], "Failed");
  // The text for a batch in which all items failed; the single item makes it so here.
  EXPECT_EQ(j["Error"], "所有项目均保存失败。");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "TymedStorageUnsupported");
  EXPECT_EQ(j["Items"][0]["Error"], "来源仅提供 TYMED_ISTORAGE；当前版本支持 IStream 和 HGLOBAL。");
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(TransferVirtualTest, AnEmptyGlobalBlockLandsAnEmptyFile) {
  // Without a declared size, Total has to come from the block itself: it must be 0, not the -1 of
  // an unknown size, and an empty block must not count as a failure.
  const nlohmann::json j = Drop({"--virtual", Source("empty.txt", ""), "--virtual-medium",
                                 "hglobal", "--declared-size", "0=none"});
  EXPECT_EQ(j["ExitCode"], 0);
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Status"], "Completed");
  EXPECT_EQ(j["Items"][0]["Total"], 0);
  EXPECT_EQ(j["Items"][0]["Done"], 0);
  EXPECT_TRUE(fs::exists(target() / "empty.txt"));
  EXPECT_EQ(fs::file_size(target() / "empty.txt"), 0u);
}

TEST_F(TransferVirtualTest, ASourceThatDiesMidCopy) {
  // The source goes away after 30000 of 100000 bytes. The first item already has its stream and
  // fails while copying; the second fails when its content is requested, hence the two error
  // codes.
  const nlohmann::json j = Drop({"--virtual", Source("a.bin", Pattern(100000)),
                                 Source("b.txt", "b"), "--die-after", "0=30000"});
  EXPECT_EQ(j["ExitCode"], 4);
  EXPECT_EQ(j["Status"], "Failed");
  ASSERT_EQ(j["Items"].size(), 2u);
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "VirtualWriteFailed");
  EXPECT_EQ(j["Items"][1]["ErrorCode"], "FileContentsGetData");
  EXPECT_TRUE(fs::is_empty(target())) << "no partial file";
}

}  // namespace
}  // namespace velmora::e2e
