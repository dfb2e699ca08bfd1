// File-list drops landed by the real velmora-transfer: offered by
// velmora-host drop --files, with its browser-like source listing temporary
// copies, writing files slowly, and writing pictures into the target folder
// during the drop or after it ended. The pictures are the public test
// pictures of ../shared/testdata.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "dataobject/data_object.h"
#include "host/serving/browser_source.h"
#include "host/serving/offers.h"
#include "tests/e2e/transfer_support.h"
#include "tests/immutable_file.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSmallJpg[] = "images/icc-jpeg/pillow-icc_profile_big.jpg";  // 425x250, 512 KB
constexpr char kLargeJpg[] = "images/icc-jpeg/img-parts-P1133897.jpg";      // 717x512, 44 KB
constexpr char kLargerJpg[] = "images/icc-jpeg/wide-gamut-P3-sRGB-color-bars.jpg";  // 1000x800

class TransferFileListTest : public TransferE2eTest {
 protected:
  void SetUp() override {
    TransferE2eTest::SetUp();
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
  }

  static fs::path Testdata() { return fs::path(VELMORA_TESTDATA); }
  // A skip only ends the function that calls it, so each test asks and skips itself.
  static bool HaveTestdata() { return fs::is_directory(Testdata() / "images"); }

  // A copy of a test picture named `name` in a sources folder of its own
  // (one per call, so that equal names do not meet).
  std::string Picture(const char* testdata_file, const std::string& name) {
    const fs::path folder = MakeDir("pictures" + std::to_string(++pictures_));
    fs::copy_file(Testdata() / testdata_file, folder / name);
    return (folder / name).string();
  }
  std::string Bytes(const char* testdata_file) { return ReadFile(Testdata() / testdata_file); }

  std::set<std::string> Landed() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target())) names.insert(e.path().filename());
    return names;
  }

  void ResetTarget() {
    fs::remove_all(target());
    fs::create_directory(target());
  }

  static std::string Origin(const fs::path& path) {
    char value[1024];
    const ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
  }

  // The names in the user's Trash (the test's own XDG_DATA_HOME), and the
  // info file of one of them.
  fs::path Trash() const { return temp() / "data" / "Trash"; }
  std::set<std::string> Trashed() const {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(Trash() / "files", ignored)) {
      names.insert(e.path().filename());
    }
    return names;
  }
  std::string TrashInfo(const std::string& name) const {
    return ReadFile(Trash() / "info" / (name + ".trashinfo"));
  }

  // Every file of the target folder with its bytes.
  std::map<std::string, std::string> TargetFiles(const fs::path& folder) const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      files[e.path().filename()] = ReadFile(e.path());
    }
    return files;
  }

  static std::string Pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + (i >> 9)));
    return s;
  }

  int pictures_ = 0;
};

TEST_F(TransferFileListTest, BadFileListOptionsAreRefusedBeforeAnyHelperStarts) {
  const std::string file = Source("a.txt", "a");
  const std::string taken = WriteFile(target() / "taken.txt", "mine").string();
  const std::string folder = MakeDir("an empty folder").string();  // listed, never copied
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--files", "no-such-file"}, "cannot read no-such-file; list existing files or folders"},
      {{"--files", file, "--vanish", "0"},
       "--vanish changes the source's own copies; add --via-temp"},
      {{"--files", file, "--via-temp", "--write-slowly", "1=100"},
       "--write-slowly 1 names no listed"},
      {{"--files", file, folder, "--via-temp", "--vanish", "1"},
       "--vanish 1 names a folder, which the source lists as it is; name a file"},
      {{"--files", folder, "--via-temp", "--write-slowly", "0=100"},
       "--write-slowly 0 names a folder, which the source lists as it is; name a file"},
      {{"--files", file, "--write-slowly", "0"}, "bad value for --write-slowly: 0"},
      {{"--files", file, "--write-into-target", Source("taken.txt", "x")},
       "the target already has taken.txt; remove it"},
      {{"--files", file, "--write-late"}, "missing value for --write-late"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunDrop(target(), c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(taken), "mine");
  EXPECT_EQ(ReadFile(file), "a");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(Landed(), (std::set<std::string>{"taken.txt"}));
}

TEST_F(TransferFileListTest, ManyFilesOfMixedSizesLandByteForByte) {
  const std::size_t sizes[] = {0, 1, 4095, 1048576, 1048577, 3 * 1048576 + 5, 77};
  std::vector<std::string> args = {"--files"};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    contents.push_back(Pattern(sizes[i], static_cast<int>(i)));
    args.push_back(Source("file" + std::to_string(i) + ".bin", contents.back()));
  }
  const fs::path folder = MakeDir("a folder");
  args.push_back(folder.string());
  args.push_back(Source("vanishes.txt", "soon gone"));
  args.insert(args.end(), {"--via-temp", "--vanish", std::to_string(args.size() - 2)});

  const nlohmann::json j = Drop(args);
  EXPECT_EQ(j["ExitCode"], 0);
  EXPECT_EQ(j["Status"], "NeedsAttention");
  ASSERT_EQ(j["Items"].size(), std::size(sizes) + 2);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    EXPECT_EQ(j["Items"][i]["Status"], "Completed") << name;
    EXPECT_EQ(j["Items"][i]["Done"], sizes[i]) << name;
    EXPECT_EQ(j["Items"][i]["Total"], sizes[i]) << name;
    EXPECT_EQ(j["Items"][i]["Source"], "本地临时文件") << name;
    EXPECT_EQ(ReadFile(target() / name), contents[i]) << name;
  }
  const nlohmann::json& dir = j["Items"][std::size(sizes)];
  EXPECT_EQ(dir["Status"], "Failed");
  EXPECT_EQ(dir["ErrorCode"], "AsyncDirectoryUnsupported");
  EXPECT_EQ(dir["Error"], "异步来源提供了文件夹；请从资源管理器拖入本地文件夹。");
  const nlohmann::json& gone = j["Items"][std::size(sizes) + 1];
  EXPECT_EQ(gone["ErrorCode"], "SourceUnavailable");
  EXPECT_TRUE(gone["Error"].get<std::string>().starts_with("来源临时文件已不可用：0x80070002"))
      << gone["Error"];
  EXPECT_EQ(Landed().size(), std::size(sizes));
}

TEST_F(TransferFileListTest, TheSourceKeepsACopyOfEachListedFileOfOneName) {
  // Two files of one name: the source's temporary copies must not overwrite
  // each other, so the drop groups them and keeps the larger, as it does for
  // the originals.
  const std::string larger = WriteFile(MakeDir("first") / "notes.txt", "the longer notes").string();
  const std::string smaller = WriteFile(MakeDir("second") / "notes.txt", "short").string();
  const nlohmann::json j = Drop({"--files", larger, smaller, "--via-temp"});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(ReadFile(target() / "notes.txt"), "the longer notes");
  EXPECT_EQ(ReadFile(larger), "the longer notes");
  EXPECT_EQ(ReadFile(smaller), "short");
}

TEST_F(TransferFileListTest, ACopyKeepsTheSourcesOriginMark) {
  const std::string file = Source("page.html", "<p>saved page</p>");
  ASSERT_EQ(::setxattr(file.c_str(), "user.xdg.origin.url", "https://example.org/page", 24, 0), 0);
  nlohmann::json j = Drop({"--files", file});
  EXPECT_EQ(j["Status"], "Completed");
  EXPECT_EQ(Origin(target() / "page.html"), "https://example.org/page");
  EXPECT_EQ(Origin(file), "https://example.org/page");  // the source is only read

  // With a source URL, the URL's mark is written after the copied one.
  ResetTarget();
  j = Drop({"--files", file, "--source-url", "https://user:pw@example.com/from"});
  EXPECT_EQ(j["Status"], "Completed");
  EXPECT_EQ(Origin(target() / "page.html"), "https://example.com/from");
}

TEST_F(TransferFileListTest, AFileTheSourceWritesIntoTheTargetIsWaitedForAndAdopted) {
  const std::string content = Pattern(600'000, 3);
  const std::string source = Source("report.bin", content);
  const auto start = Clock::now();
  const nlohmann::json j =
      Drop({"--files", "--write-into-target", source + "=1500", "--list-target-writes"});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  const nlohmann::json& item = j["Items"][0];
  EXPECT_EQ(item["Status"], "Completed");
  EXPECT_EQ(item["FinalPath"], (target() / "report.bin").string());
  EXPECT_EQ(item["Speed"], 0);
  EXPECT_EQ(item["Done"], content.size());
  EXPECT_EQ(item["Total"], content.size());
  EXPECT_EQ(item["Source"], "来源已直接保存到目标文件夹");
  EXPECT_EQ(ReadFile(target() / "report.bin"), content);
  EXPECT_EQ(Landed(), (std::set<std::string>{"report.bin"}));
}

TEST_F(TransferFileListTest, ASourceThatNeverFinishesReachesTheLimit) {
  // The test build of the helper gives up after 2 seconds, not 30 minutes.
  VELMORA_REQUIRE_BINARY("velmora-transfer-testhooks");
  const std::string transfer = Binary("velmora-transfer-testhooks").string();
  const std::string source = Source("endless.bin", Pattern(100'000, 4));
  nlohmann::json j = Drop({"--files", "--write-into-target", source + "=30000",
                           "--list-target-writes", "--transfer", transfer});
  EXPECT_EQ(j["ExitCode"], 4);
  EXPECT_EQ(j["Status"], "Failed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "DirectSourceNotReady");
  EXPECT_TRUE(j["Items"][0]["Error"].get<std::string>().starts_with(
      "来源在目标文件夹中的文件未能完成写入：0x800705B4"))
      << j["Items"][0]["Error"];

  // A picture of a group that never becomes readable.
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  ResetTarget();
  j = Drop({"--files", Picture(kSmallJpg, "cat.jpg"), "--via-temp", "--write-slowly", "0=30000",
            "--transfer", transfer});
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "SourceNotReady");
  EXPECT_TRUE(
      j["Items"][0]["Error"].get<std::string>().starts_with("网页图片候选未能完成写入：0x800705B4"))
      << j["Items"][0]["Error"];

  // A file of no group, waited for before its copy.
  ResetTarget();
  j = Drop({"--files", Source("endless.txt", "still coming"), "--via-temp", "--write-slowly",
            "0=30000", "--transfer", transfer});
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "HDropCopyFailed");
  EXPECT_TRUE(
      j["Items"][0]["Error"].get<std::string>().starts_with("复制来源临时文件失败：0x800705B4"))
      << j["Items"][0]["Error"];
  EXPECT_TRUE(Landed().empty());
}

TEST_F(TransferFileListTest, CancelWhileWaitingForTheSource) {
  const std::string source = Source("slow.bin", Pattern(100'000, 5));
  const auto start = Clock::now();
  const nlohmann::json j = Drop({"--files", "--write-into-target", source + "=30000",
                                 "--list-target-writes", "--cancel-after", "800"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(j["Status"], "Cancelled");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Status"], "Cancelled");
  EXPECT_EQ(j["Items"][0]["ErrorCode"], "Cancelled");
  EXPECT_EQ(j["Items"][0]["Error"], "用户取消。");
}

// A listed file far larger than memory (sparse, so it costs no disk) is the
// helper's to read: the drop starts at once and a cancel stops its copy,
// leaving no part file behind.
TEST_F(TransferFileListTest, AHugeFileStartsAtOnceAndCancelStopsItsCopy) {
  const fs::path huge = Source("huge.bin", "");
  std::error_code error;
  fs::resize_file(huge, std::uint64_t{64} << 30, error);
  if (error) GTEST_SKIP() << "no sparse 64 GiB file here: " << error.message();
  const auto start = Clock::now();
  // The cancel comes once the helper has surely started the copy (a helper
  // under ASan on a busy machine takes its time to start), and long before
  // 64 GiB could have been read.
  const nlohmann::json j = Drop({"--files", huge.string(), "--cancel-after", "1500"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(j["Status"], "Cancelled");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Status"], "Cancelled");
  EXPECT_EQ(Landed(), std::set<std::string>{});
}

TEST_F(TransferFileListTest, CandidateGroupsKeepThePictureWithTheMostPixelsEitherWay) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  // Temporary cat.jpg with fewer pixels (but more bytes) against a larger
  // cat (2).jpg the source writes into the target folder.
  nlohmann::json j = Drop({"--files", Picture(kSmallJpg, "cat.jpg"), "--via-temp",
                           "--write-into-target", Picture(kLargeJpg, "cat (2).jpg")});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Name"], "cat.jpg");
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "cat (2).jpg").string());
  EXPECT_EQ(j["Items"][0]["Source"], "来源已直接保存到目标文件夹");
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat (2).jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat (2).jpg"), Bytes(kLargeJpg));

  // The reverse: the temporary copy is written over the target one in place.
  ResetTarget();
  j = Drop({"--files", Picture(kLargeJpg, "cat.jpg"), "--via-temp", "--write-into-target",
            Picture(kSmallJpg, "cat (2).jpg")});
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Source"], "已用像素尺寸较大的网页图片替换缩略图");
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "cat (2).jpg").string());
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat (2).jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat (2).jpg"), Bytes(kLargeJpg));
}

TEST_F(TransferFileListTest, CandidateGroupsWithTwoLosersOrEqualPictures) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  // Two target-folder losers: cat.jpg is replaced, cat (3).jpg deleted.
  nlohmann::json j = Drop({"--files", Picture(kLargerJpg, "cat.jpg"), "--via-temp",
                           "--write-into-target", Picture(kSmallJpg, "cat (3).jpg"),
                           "--write-into-target", Picture(kLargeJpg, "cat.jpg")});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "cat.jpg").string());
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargerJpg));
  EXPECT_EQ(Trashed(), std::set<std::string>{"cat (3).jpg"});  // the loser, not gone for good

  // Equal pictures: the one in the target folder stays, nothing is copied.
  ResetTarget();
  j = Drop({"--files", Picture(kLargeJpg, "dog.jpg"), "--via-temp", "--write-into-target",
            Picture(kLargeJpg, "dog (2).jpg")});
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "dog (2).jpg").string());
  EXPECT_EQ(Landed(), (std::set<std::string>{"dog (2).jpg"}));
}

TEST_F(TransferFileListTest, PicturesNoDecoderReadsRankByBytes) {
  if (!fs::is_directory(Testdata() / "pngsuite/png")) GTEST_SKIP() << "no testdata";
  // Two damaged PngSuite files: the larger one wins.
  const nlohmann::json j =
      Drop({"--files", Picture("pngsuite/png/xs1n0g01.png", "x.png"), "--via-temp",
            "--write-into-target", Picture("pngsuite/png/xd0n2c08.png", "x (2).png")});
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "x (2).png").string());
  EXPECT_EQ(ReadFile(target() / "x (2).png"), Bytes("pngsuite/png/xs1n0g01.png"));
}

TEST_F(TransferFileListTest, TheUsersOwnPicturesAreNeverTouched) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  // There before the drop, with the dropped picture's canonical name and
  // more pixels: neither the grouping nor the watch may replace or delete it.
  fs::copy_file(Testdata() / kLargerJpg, target() / "cat (2).jpg");
  fs::copy_file(Testdata() / kLargeJpg, target() / "cat.jpg");
  const nlohmann::json j = Drop({"--files", Picture(kSmallJpg, "cat.jpg"), "--via-temp",
                                 "--write-late", Picture(kLargeJpg, "cat (4).jpg") + "=300"});
  EXPECT_EQ(j["Status"], "Completed");
  EXPECT_EQ(ReadFile(target() / "cat (2).jpg"), Bytes(kLargerJpg));
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargeJpg));
  // The drop's own picture was saved under a new name and then replaced by
  // the larger late copy.
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["FinalPath"], (target() / "cat (3).jpg").string());
  EXPECT_EQ(ReadFile(target() / "cat (3).jpg"), Bytes(kLargeJpg));
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg", "cat (2).jpg", "cat (3).jpg"}));
}

// Which of the test pictures `bytes` is, for messages that stay readable.
std::string Describe(const std::map<std::string, std::string>& files,
                     const std::map<std::string, std::string>& pictures) {
  std::string text;
  for (const auto& [name, bytes] : files) {
    std::string what = std::to_string(bytes.size()) + " other bytes";
    for (const auto& [picture, picture_bytes] : pictures) {
      if (bytes == picture_bytes) what = picture;
    }
    text += name + "=" + what + " ";
  }
  return text;
}

// The user goes on working in the target folder while a drop watches it for
// late copies of its picture: saves the picture of the dropped name again,
// saves it as a new file renamed over the old, renames pictures, deletes
// one. None of that is a late copy: whatever the user has then stays, and
// nothing goes to the Trash. The drops run side by side, a target folder
// each, so the watches take the time of one.
TEST_F(TransferFileListTest, WhatTheUserDoesInTheTargetDuringTheWatchStays) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  const std::string small = Bytes(kSmallJpg);  // the user's cat.jpg: fewer pixels than the drop's
  const std::string large = Bytes(kLargeJpg);  // the dropped cat.jpg, saved as cat (2).jpg
  const std::string larger = Bytes(kLargerJpg);
  const std::map<std::string, std::string> pictures = {
      {"small", small}, {"large", large}, {"larger", larger}};
  using Files = std::map<std::string, std::string>;
  const auto save = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const struct Case {
    const char* what;
    std::function<void(const fs::path&)> act;
    Files after;
  } cases[] = {
      {"saves cat.jpg again",
       [&](const fs::path& t) { save(t / "cat.jpg", small); },
       {{"cat.jpg", small}, {"cat (2).jpg", large}}},
      {"saves cat.jpg again with more pixels than the drop's",
       [&](const fs::path& t) { save(t / "cat.jpg", larger); },
       {{"cat.jpg", larger}, {"cat (2).jpg", large}}},
      {"saves cat.jpg as a new file renamed over it",
       [&](const fs::path& t) {
         save(t / ".cat.jpg.saving", larger);
         fs::rename(t / ".cat.jpg.saving", t / "cat.jpg");
       },
       {{"cat.jpg", larger}, {"cat (2).jpg", large}}},
      {"renames cat.jpg",
       [](const fs::path& t) { fs::rename(t / "cat.jpg", t / "cat (5).jpg"); },
       {{"cat (5).jpg", small}, {"cat (2).jpg", large}}},
      {"renames the dropped cat (2).jpg",
       [](const fs::path& t) { fs::rename(t / "cat (2).jpg", t / "cat (7).jpg"); },
       {{"cat.jpg", small}, {"cat (7).jpg", large}}},
      {"deletes cat.jpg and saves one with more pixels in its place",
       [&](const fs::path& t) {
         fs::remove(t / "cat.jpg");
         save(t / "cat.jpg", larger);
       },
       {{"cat.jpg", larger}, {"cat (2).jpg", large}}},
  };

  struct Run {
    fs::path target;
    RunResult result;
    bool acted = false;
  };
  std::vector<Run> runs(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs[i].target = MakeDir("target" + std::to_string(i));
    fs::copy_file(Testdata() / kSmallJpg, runs[i].target / "cat.jpg");
    const std::vector<std::string> args = {"drop",      "--json",
                                           "--into",    runs[i].target.string(),
                                           "--files",   Picture(kLargeJpg, "cat.jpg"),
                                           "--via-temp"};
    const fs::path work = MakeDir("work" + std::to_string(i));
    threads.emplace_back([&, i, args, work] {
      // A second after the drop's picture stands under its name the watch
      // has begun; it lasts five.
      std::optional<Clock::time_point> saved;
      runs[i].result =
          RunProgram(Binary("velmora-host"), args, work, std::chrono::seconds(60), [&](int) {
            if (runs[i].acted) return;
            if (!saved) {
              if (fs::exists(runs[i].target / "cat (2).jpg")) saved = Clock::now();
            } else if (Clock::now() - *saved >= std::chrono::seconds(1)) {
              cases[i].act(runs[i].target);
              runs[i].acted = true;
            }
          });
    });
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const char* what = cases[i].what;
    const nlohmann::json& j = runs[i].result.json;
    ASSERT_FALSE(j.is_null()) << what << ": " << runs[i].result.err;
    EXPECT_TRUE(runs[i].acted) << what << ": the drop ended before the user acted";
    EXPECT_EQ(j["ExitCode"], 0) << what;
    EXPECT_EQ(j["Status"], "Completed") << what;
    ASSERT_EQ(j["Items"].size(), 1u) << what;
    EXPECT_EQ(j["Items"][0]["FinalPath"], (runs[i].target / "cat (2).jpg").string()) << what;
    EXPECT_EQ(j["Items"][0]["Source"], "本地临时文件") << what;
    const Files after = TargetFiles(runs[i].target);
    EXPECT_TRUE(after == cases[i].after) << what << ": " << Describe(after, pictures)
                                         << "instead of " << Describe(cases[i].after, pictures);
  }
  EXPECT_EQ(Trashed(), std::set<std::string>{});
}

// The same while the drop's grouping still waits for the source: the user's
// cat.jpg, saved again then, is neither the picture the drop keeps nor a
// file the dropped picture is written over.
TEST_F(TransferFileListTest, APictureTheUserSavesWhileTheGroupingWaitsStays) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  const std::string small = Bytes(kSmallJpg);
  const std::string large = Bytes(kLargeJpg);
  const std::string larger = Bytes(kLargerJpg);
  const std::map<std::string, std::string> pictures = {
      {"small", small}, {"large", large}, {"larger", larger}};
  // The user's new cat.jpg has fewer pixels than the drop's, then more.
  const std::string saves[] = {small, larger};
  std::vector<fs::path> targets;
  std::vector<std::unique_ptr<DirectDrop>> drops;
  std::vector<std::unique_ptr<host::BrowserSource>> browsers;
  for (std::size_t i = 0; i < std::size(saves); ++i) {
    targets.push_back(MakeDir("target" + std::to_string(i)));
    fs::copy_file(Testdata() / kSmallJpg, targets[i] / "cat.jpg");
    drops.push_back(
        std::make_unique<DirectDrop>(temp() / ("work" + std::to_string(i)), targets[i], "HDrop"));
    browsers.push_back(std::make_unique<host::BrowserSource>(drops[i]->server()));
    std::string listed;
    ASSERT_EQ(browsers[i]->CopyToTempFolder(Picture(kLargeJpg, "cat.jpg"), &listed), S_OK);
    // The source is still writing its copy while the grouping waits for it.
    browsers[i]->WriteWhileDropping(listed, large, std::chrono::milliseconds(2500));
    host::Offer list;
    list.bytes = host::DropFilesBlock({listed});
    drops[i]->server().OfferStandard(dataobject::kCfHDrop, -1, std::move(list));
    std::string unwritable;
    ASSERT_EQ(browsers[i]->Start(&unwritable), S_OK) << unwritable;
    drops[i]->Start();
  }
  for (std::size_t i = 0; i < std::size(saves); ++i) {
    ASSERT_TRUE(drops[i]->WaitForBatchStatus("Receiving"));
    std::ofstream(targets[i] / "cat.jpg", std::ios::binary | std::ios::trunc) << saves[i];
  }
  for (std::size_t i = 0; i < std::size(saves); ++i) {
    EXPECT_EQ(drops[i]->Wait(), 0);
    browsers[i]->Stop();
    const host::StateFile state = drops[i]->State();
    EXPECT_EQ(state.batch.Get("Status"), "Completed");
    ASSERT_EQ(state.items.size(), 1u);
    EXPECT_EQ(state.items[0].Get("FinalPath"), (targets[i] / "cat (2).jpg").string());
    const std::map<std::string, std::string> after = TargetFiles(targets[i]);
    const std::map<std::string, std::string> expected = {{"cat.jpg", saves[i]},
                                                         {"cat (2).jpg", large}};
    EXPECT_TRUE(after == expected) << Describe(after, pictures);
  }
  EXPECT_EQ(Trashed(), std::set<std::string>{});
}

TEST_F(TransferFileListTest, APictureDroppedOntoItsOwnFolderStays) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  fs::copy_file(Testdata() / kLargeJpg, target() / "self.jpg");
  const std::string self = (target() / "self.jpg").string();
  const nlohmann::json j = Drop({"--files", self, self});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["FinalPath"], self);
  EXPECT_EQ(j["Items"][0]["Source"], "来源已直接保存到目标文件夹");
  EXPECT_EQ(ReadFile(self), Bytes(kLargeJpg));
  EXPECT_EQ(Landed(), (std::set<std::string>{"self.jpg"}));
}

TEST_F(TransferFileListTest, ALateLargerPictureReplacesTheSavedOne) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  nlohmann::json j = Drop({"--files", Picture(kSmallJpg, "cat.jpg"), "--via-temp", "--write-late",
                           Picture(kLargeJpg, "cat (2).jpg") + "=500"});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  const nlohmann::json& item = j["Items"][0];
  EXPECT_EQ(item["Status"], "Completed");
  EXPECT_EQ(item["Source"], "异步结束后已保留像素尺寸较大的网页图片");
  EXPECT_EQ(item["Done"], Bytes(kLargeJpg).size());
  EXPECT_EQ(item["Total"], Bytes(kLargeJpg).size());
  EXPECT_EQ(item["FinalPath"], (target() / "cat.jpg").string());
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargeJpg));
  // The late name went to the user's Trash, with the info file that lets
  // the file manager restore it.
  EXPECT_EQ(Trashed(), std::set<std::string>{"cat (2).jpg"});
  EXPECT_TRUE(ReadFile(Trash() / "files" / "cat (2).jpg") == Bytes(kLargeJpg));
  const std::string info = TrashInfo("cat (2).jpg");
  const std::string path_line =
      "\nPath=" + fs::canonical(target()).string() + "/cat%20%282%29.jpg\n";
  EXPECT_TRUE(info.starts_with("[Trash Info]" + path_line)) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("\nDeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T"
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}\n$")))
      << info;

  // A late copy with fewer pixels goes to the Trash and the item is left as
  // it was.
  ResetTarget();
  fs::remove_all(Trash());
  j = Drop({"--files", Picture(kLargeJpg, "cat.jpg"), "--via-temp", "--write-late",
            Picture(kSmallJpg, "cat (2).jpg") + "=500"});
  EXPECT_EQ(j["Status"], "Completed");
  EXPECT_EQ(j["Items"][0]["Source"], "本地临时文件");
  EXPECT_EQ(j["Items"][0]["Done"], Bytes(kLargeJpg).size());
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargeJpg));
  EXPECT_EQ(Trashed(), std::set<std::string>{"cat (2).jpg"});
  EXPECT_TRUE(ReadFile(Trash() / "files" / "cat (2).jpg") == Bytes(kSmallJpg));
}

TEST_F(TransferFileListTest, ALateCopyUnderTheSavedNameArrivesAsACopyOfItsOwn) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  // By the time the source writes its late cat.jpg, the helper has saved
  // one: the source writes "cat (2).jpg" instead of over the saved picture.
  const nlohmann::json j = Drop({"--files", Picture(kSmallJpg, "cat.jpg"), "--write-late",
                                 Picture(kLargeJpg, "cat.jpg") + "=300"});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Source"], "异步结束后已保留像素尺寸较大的网页图片");
  EXPECT_EQ(j["Items"][0]["Done"], Bytes(kLargeJpg).size());
  EXPECT_EQ(Landed(), (std::set<std::string>{"cat.jpg"}));
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargeJpg));
}

TEST_F(TransferFileListTest, APictureOfAVirtualFileDropIsReconciledToo) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  const nlohmann::json j = Drop({"--virtual", Picture(kSmallJpg, "photo.jpg"), "--write-late",
                                 Picture(kLargeJpg, "photo (2).jpg") + "=300"});
  EXPECT_EQ(j["Status"], "Completed");
  ASSERT_EQ(j["Items"].size(), 1u);
  EXPECT_EQ(j["Items"][0]["Source"], "异步结束后已保留像素尺寸较大的网页图片");
  EXPECT_EQ(Landed(), (std::set<std::string>{"photo.jpg"}));
  EXPECT_EQ(ReadFile(target() / "photo.jpg"), Bytes(kLargeJpg));
  EXPECT_EQ(Origin(target() / "photo.jpg"), "<none>");  // no source URL, no mark
}

TEST_F(TransferFileListTest, NoSavedPictureMeansNoWatch) {
  const std::string file = Source("notes.txt", "no picture here");
  const auto start = Clock::now();
  const nlohmann::json j = Drop({"--files", file});
  // Well under the 5-second watch a picture would have started.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(j["Status"], "Completed");
}

TEST_F(TransferFileListTest, ALateLoserThatCannotBeDeletedNeedsAttention) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  DirectDrop drop(temp() / "work", target(), "HDrop");
  host::BrowserSource browser(drop.server());
  std::string listed;
  ASSERT_EQ(browser.CopyToTempFolder(Picture(kLargeJpg, "cat.jpg"), &listed), S_OK);
  host::Offer list;
  list.bytes = host::DropFilesBlock({listed});
  drop.server().OfferStandard(dataobject::kCfHDrop, -1, std::move(list));
  std::unique_ptr<velmora::testing::ImmutableFile> pinned;
  browser.WriteAfterEndOperation((target() / "cat (2).jpg").string(), Bytes(kSmallJpg),
                                 std::chrono::milliseconds(200), {}, [&](const std::string& path) {
                                   pinned = std::make_unique<velmora::testing::ImmutableFile>(path);
                                 });
  std::string unwritable;
  ASSERT_EQ(browser.Start(&unwritable), S_OK);
  drop.Start();
  EXPECT_EQ(drop.Wait(), 0);
  browser.Stop();
  if (!pinned || !pinned->ok()) GTEST_SKIP() << "no immutable flag on this file system";
  const host::StateFile state = drop.State();
  EXPECT_EQ(state.batch.Get("Status"), "NeedsAttention");
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].Get("Status"), "NeedsAttention");
  EXPECT_EQ(state.items[0].Get("ErrorCode"), "DelayedDuplicateCleanup");
  EXPECT_TRUE(state.items[0].Get("Error").starts_with(
      "检测到来源延迟生成的重复图片，但清理失败：0x80070005"))
      << state.items[0].Get("Error");
  EXPECT_EQ(ReadFile(target() / "cat.jpg"), Bytes(kLargeJpg));
  // No Trash could take it: it stays where it was.
  EXPECT_TRUE(ReadFile(target() / "cat (2).jpg") == Bytes(kSmallJpg));
  EXPECT_EQ(Trashed(), std::set<std::string>{});
  pinned.reset();
}

// One user drops two different pictures named photo.jpg into one folder a
// second apart: the second lands while the first batch still watches for
// late copies, larger than the first, and must not be taken for one.
TEST_F(TransferFileListTest, TwoDropsOfDifferentPicturesOfOneNameBothSurvive) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  const fs::path probe = WriteFile(target() / "probe", "");
  const bool marks = ::setxattr(probe.c_str(), "user.velmora.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  if (!marks) GTEST_SKIP() << "the target folder has no user xattrs";

  // Each velmora-host runs in a folder of its own: the harness keeps a
  // run's output beside it.
  const auto drop = [&](const std::string& work, std::vector<std::string> what) {
    std::vector<std::string> args = {"drop", "--json", "--into", target().string()};
    args.insert(args.end(), what.begin(), what.end());
    const RunResult r = RunProgram(Binary("velmora-host"), args, MakeDir(work));
    EXPECT_FALSE(r.json.is_null()) << work << " exit " << r.exit_code << "\n" << r.err;
    return r.json.is_null() ? nlohmann::json::object() : r.json;
  };
  const std::string small = Picture(kSmallJpg, "photo.jpg");
  const std::string larger = Picture(kLargerJpg, "photo.jpg");
  nlohmann::json first;
  std::thread early([&] { first = drop("first", {"--files", small, "--via-temp"}); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const nlohmann::json second = drop("second", {"--virtual", larger});
  early.join();

  EXPECT_EQ(first["Status"], "Completed");
  EXPECT_EQ(second["Status"], "Completed");
  ASSERT_EQ(first.value("Items", nlohmann::json::array()).size(), 1u);
  ASSERT_EQ(second.value("Items", nlohmann::json::array()).size(), 1u);
  EXPECT_EQ(first["Items"][0]["FinalPath"], (target() / "photo.jpg").string());
  EXPECT_EQ(second["Items"][0]["FinalPath"], (target() / "photo (2).jpg").string());
  EXPECT_EQ(Landed(), (std::set<std::string>{"photo.jpg", "photo (2).jpg"}));
  EXPECT_TRUE(ReadFile(target() / "photo.jpg") == Bytes(kSmallJpg)) << "the first drop's picture";
  EXPECT_TRUE(ReadFile(target() / "photo (2).jpg") == Bytes(kLargerJpg)) << "the second's";
}

}  // namespace
}  // namespace velmora::e2e
