// velmora-host drop on its own: its command line, and a drop landed by the
// real velmora-transfer when that has been built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/drop/drop_view.h"
#include "host/serving/state_file.h"
#include "platform/text.h"
#include "tests/e2e/e2e_harness.h"

namespace velmora::e2e {
namespace {

// These tests need velmora-host alone, so they also run where velmora-transfer has not been built
// and DropLandingTest skips.
class DropCommandTest : public E2eTest {};

TEST_F(DropCommandTest, HelpAndUsageErrors) {
  VELMORA_REQUIRE_BINARY("velmora-host");
  // The short help keeps to what a person drops with; the options for tests
  // come with --help-all, under headings of their own.
  const RunResult brief = RunHost({"drop", "--help"});
  EXPECT_EQ(brief.exit_code, 0);
  // Counting newlines puts a ceiling on the short help, so an option added there without thought
  // shows up here.
  EXPECT_LT(std::count(brief.out.begin(), brief.out.end(), '\n'), 75) << brief.out;
  for (const char* flag : {"--fault-getdata", "--die-after", "--marshal-file", "--via-temp"}) {
    EXPECT_EQ(brief.out.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(brief.out.find("--help-all' lists every option, those for tests too"),
            std::string::npos);
  const RunResult help = RunHost({"drop", "--help-all"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("\nfaults of the source (for tests):\n"), std::string::npos);
  // The space after "--virtual " matters: without it "--virtual-medium" would satisfy the search
  // even if --virtual itself had gone from the help.
  for (const char* flag : {"--into",
                           "--virtual ",
                           "--virtual-medium",
                           "--source-url",
                           "--adapter",
                           "--batch-id",
                           "--max-concurrent",
                           "--transfer",
                           "--cancel-after",
                           "--cancel-item",
                           "--keep",
                           "--timeout",
                           "--json",
                           "--help",
                           "--fault-getdata",
                           "--fault-stream-fail-after",
                           "--fault-stream-hr",
                           "--stream-last-with-sfalse",
                           "--stream-chunk",
                           "--slow-stream",
                           "--die-after",
                           "--die-on-getdata",
                           "--no-async",
                           "--fault-get-async-mode",
                           "--fault-start-operation",
                           "--descriptor-count",
                           "--descriptor-short",
                           "--name-unterminated",
                           "--declared-size",
                           "--folder-descriptor",
                           "--no-ready-folder",
                           "--marshal-file"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Some lines have more than one slip and so fix the order of the checks. No file x is written
  // here, yet an unknown option or a bad value is reported first, and a missing target folder
  // comes before the unreadable source.
  const Case cases[] = {
      {{"drop", "--virtual", "x"}, "--into DIR is required"},
      {{"drop", "--into", "."}, "say what to drop"},
      {{"drop", "--into", "no-such-folder", "--files", "."},
       "the target folder no-such-folder does not exist"},
      {{"drop", "--into", ".", "--virtual", "x", "--frobnicate"}, "unknown option --frobnicate"},
      {{"drop", "--into", ".", "--virtual", "x", "--marshal-file", "odd"}, "bad value"},
      {{"drop", "--into", ".", "--virtual", "x", "--fault-getdata", "FileContents"}, "bad value"},
      // Not offered as a descriptor of 2^64 - 1 bytes.
      {{"drop", "--into", ".", "--virtual", "no-such-file"}, "cannot read no-such-file"},
      {{"drop", "--into", ".", "--virtual", "."}, "cannot read ."},
      // Said before the helper starts, in one line.
      {{"drop", "--into", "no-such-folder", "--virtual", "x"},
       "velmora-host drop: the target folder no-such-folder does not exist; create it (mkdir -p "
       "no-such-folder) or give another --into\n"},
      {{"drop", "--into", "/dev/null", "--virtual", "x"},
       "velmora-host drop: the target /dev/null is not a folder"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunHost(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    // Searched for as a part of the output, since several cases give only the telling piece of the
    // message. Those that end in a newline also pin where the line ends.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A slip in the command line is told in one line that says what to do, and
// no helper is started for it.
TEST_F(DropCommandTest, RefusalsAreOneLineAndComeBeforeAnyHelper) {
  VELMORA_REQUIRE_BINARY("velmora-host");
  // The fake helper leaves this file behind when it runs, which is how a start is noticed.
  const std::filesystem::path started = temp() / "helper-started";
  const std::filesystem::path helper =
      WriteFile("fake-helper.sh", "#!/bin/sh\ntouch '" + started.string() + "'\n");
  // The script needs its execute bit. Without it a start would fail, the marker would be missing
  // for the wrong reason and the test would prove nothing.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  WriteFile("plain.txt", "not a folder");
  WriteFile("picture.bmp", "BM");
  // The bytes open with the JPEG signature, which lets the refusal name the real kind of picture.
  // The space after \xE0 ends the hex escape; a letter a right behind it would be read as one more
  // hex digit.
  WriteFile("photo.jpg", "\xFF\xD8\xFF\xE0 a JPEG");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages leave out the "velmora-host drop: " prefix and the newline, which are added where
  // they are compared.
  const Case cases[] = {
      {{"--into", "no-such-folder", "--url", "https://127.0.0.1/x"},
       "the target folder no-such-folder does not exist; create it (mkdir -p no-such-folder) or "
       "give another --into"},
      {{"--into", "plain.txt", "--dib", "picture.bmp"},
       "the target plain.txt is not a folder; give a folder to --into"},
      {{"--into", ".", "--retry", "no-such.credential"},
       "cannot read the retry credential no-such.credential; give the file an earlier drop with "
       "--url URL --retry FILE wrote"},
      {{"--into", ".", "--url", "https://127.0.0.1/x", "--retry",
        "no-such-folder/retry.credential"},
       "cannot store the retry credential no-such-folder/retry.credential: the folder "
       "no-such-folder does not exist; create it or give another path"},
      {{"--into", ".", "--url", "https://127.0.0.1/x", "--retry", "."},
       "the retry credential . is a folder; give --retry the path of a file"},
      {{"--into", ".", "--dib", "no-such.bmp"},
       "cannot read the picture no-such.bmp; give a readable file"},
      {{"--into", ".", "--png", "."}, "cannot read the picture .; give a readable file"},
      {{"--into", ".", "--url"}, "missing value for --url; see velmora-host drop --help"},
      {{"--into", ".", "--urll", "x"}, "unknown option --urll; see velmora-host drop --help"},
      {{"--into", ".", "--png", "photo.jpg"},
       "photo.jpg is not a PNG (it is a JPEG picture); give --png a PNG file, or drop the file "
       "with --files"},
      {{"--into", ".", "--url", "http://127.0.0.1/x"},
       "http://127.0.0.1/x is plain http, which the helper refuses; add --allow-http to download "
       "it"},
      {{"--into", ".", "--url", "notaurl"},
       "notaurl is not an http:// or https:// address; give an https:// URL (or http:// with "
       "--allow-http)"},
      {{"--into", ".", "--png", "picture.bmp", "--dib", "picture.bmp"},
       "give one picture only (--png, --dib or --dibv5); see velmora-host drop --help"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"drop", "--transfer", helper.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunHost(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    // The whole of the error output is compared, so a second line or a stray warning fails the
    // case, not just a changed wording.
    EXPECT_EQ(r.err, "velmora-host drop: " + c.message + "\n");
    EXPECT_EQ(r.out, "") << c.message;
    // The marker is not removed between cases. Once a helper has started, every later case reports
    // it too, so the first failure is the one to look at.
    EXPECT_FALSE(std::filesystem::exists(started)) << c.message;
  }
}

// The same holds for the tool's other refusals: a missing or unknown command
// and a slip in a preview command line each get one line that says what to do.
TEST_F(DropCommandTest, CommandAndPreviewRefusalsAreOneLine) {
  VELMORA_REQUIRE_BINARY("velmora-host");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // These are slips in the command line itself and end with exit code 2.
  const Case cases[] = {
      {{},
       "velmora-host: no command given; give drop or preview (velmora-host --help describes "
       "them)"},
      {{"land"},
       "velmora-host: unknown command 'land'; give drop or preview (velmora-host --help "
       "describes them)"},
      {{"preview"}, "velmora-host preview: no FILE given; see velmora-host preview --help"},
      {{"preview", "a.txt", "--nope"},
       "velmora-host preview: unknown option '--nope'; see velmora-host preview --help"},
      {{"preview", "a.txt", "--box", "wide"},
       "velmora-host preview: --box needs WxH; see velmora-host preview --help"},
  };
  // A regular file stands where a parent folder would be needed, so creating plain.txt/previews
  // fails whatever rights the test runs with, even as root.
  WriteFile("plain.txt", "not a folder");
  const std::string plain = (temp() / "plain.txt").string();
  // Here the command line is well formed but what it points to cannot be used: a helper that is
  // not there, an output folder that cannot be made. These end with 3, which lets a script tell
  // them from a slip.
  const Case setup_cases[] = {
      {{"preview", "a.txt", "--helper", "/no/such/helper"},
       "velmora-host preview: cannot run the helper /no/such/helper; build it (./scripts/setup) "
       "or give --helper the path of velmora-preview"},
      {{"preview", "a.txt", "--out", plain + "/previews"},
       "velmora-host preview: cannot create the output folder " + plain +
           "/previews; give --out a folder you can write"},
  };
  for (const Case& c : setup_cases) {
    const RunResult r = RunHost(c.args);
    EXPECT_EQ(r.exit_code, 3) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "") << c.message;
  }
  for (const Case& c : cases) {
    const RunResult r = RunHost(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "") << c.message;
  }
  // The contact sheet is drawn by a program beside velmora-host; a
  // velmora-host copied away from it says so.
  const std::filesystem::path alone = temp() / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(Binary("velmora-host"), alone / "velmora-host");
  const RunResult r =
      RunProgram(alone / "velmora-host", {"preview", "a.txt", "--sheet", "s.png"}, temp());
  // 127 is what shells return for a command that was not found. A drop whose helper is missing
  // ends with the same code.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "velmora-host preview: cannot run " + (alone / "velmora-host-preview").string() +
                       " (No such file or directory); build it (./scripts/setup)\n");
}

// Builds one item section as a state file would hold it. The order of the keys matters, because
// the summary test below reaches Error by its index, 5. Only a completed item has a FinalPath; the
// numbers are the same whatever the status.
host::StateSection Item(const std::string& name, const std::string& status) {
  return {{{"Name", name},
           {"Status", status},
           {"Done", "10"},
           {"Total", "20"},
           {"Speed", "5"},
           {"Error", ""},
           {"FinalPath", status == "Completed" ? "/in/" + name : ""}}};
}

// The column at which the bar of a line starts.
int BarColumn(const std::string& line) {
  // Measured in terminal columns and not in bytes, so names with wide characters can be compared.
  // A line without a bar gives its full width, because find then returns npos and substr takes
  // everything.
  return host::DisplayWidth(line.substr(0, line.find('[')));
}

TEST(DropViewTest, TheRedrawnBlockFitsTheTerminal) {
  host::StateFile state;
  state.present = true;
  state.batch = {{{"BatchId", "b-1"}, {"Status", "Preparing"}}};
  // With the one added next there are 31 items, which together with the batch line make 32 lines
  // when nothing is hidden.
  for (int i = 1; i <= 30; ++i) state.items.push_back(Item("f" + std::to_string(i), "Completed"));
  state.items.push_back(Item("季度报告.txt", "Receiving"));

  // More items than rows: the cursor could not climb back over the block,
  // and every redraw would leave a copy of it behind.
  const std::vector<std::string> lines = host::TerminalLines(state, 70, 20);
  // 20 rows give 19 lines: the batch line, the notice and 17 items. 31 less 17 leaves 14 hidden,
  // so the first item shown is f15. The newest items are kept, as the one still receiving is the
  // last.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "batch b-1: Preparing");
  EXPECT_EQ(lines[1], "  (14 earlier items not shown)");
  EXPECT_EQ(lines[2].substr(0, 5), "  f15");
  EXPECT_NE(lines.back().find("Receiving"), std::string::npos) << lines.back();
  // 69 of 70 columns: one stays free, since a line that fills the last column can wrap on some
  // terminals and take two rows.
  for (const std::string& line : lines) EXPECT_LE(host::DisplayWidth(line), 69) << line;
  // Names of every width line their bars up, wide characters counted twice.
  EXPECT_EQ(BarColumn(lines[2]), BarColumn(lines.back()));

  // A terminal that holds everything, or one of unknown size, shows all.
  EXPECT_EQ(host::TerminalLines(state, 200, 40).size(), 32u);
  EXPECT_EQ(host::TerminalLines(state, 0, 0).size(), 32u);
  // Two rows leave room for one line; the block stays a row short of the terminal here as well.
  EXPECT_EQ(host::TerminalLines(state, 80, 2).size(), 1u);
}

TEST(DropViewTest, FittingNeverSplitsACharacter) {
  // The Chinese character takes two columns, so the width is 1 + 2 + 1.
  EXPECT_EQ(host::DisplayWidth("a季b"), 4);
  // After the "a" one column is left, too few for a wide character. It is dropped whole, and the
  // result is one column narrower than allowed.
  EXPECT_EQ(host::FitToColumns("a季b", 2), "a");
  EXPECT_EQ(host::FitToColumns("a季b", 3), "a季");
  EXPECT_EQ(host::FitToColumns("a\U0001F600b", 3), "a\U0001F600");
  // A width of 0 means unknown and sets no limit; it does not mean an empty line.
  EXPECT_EQ(host::FitToColumns("abc", 0), "abc");
}

TEST(DropViewTest, SummaryAlignsItsColumnsAndEndsWithTheOutcome) {
  host::StateFile state;
  state.present = true;
  state.batch = {{{"Status", "NeedsAttention"}, {"Error", "部分项目保存失败。"}}};
  state.items = {Item("a.txt", "Completed"), Item("季度报告.txt", "Failed")};
  state.items[1].keys.push_back({"ErrorCode", "VirtualWriteFailed"});
  // Index 5 is Error in the order Item writes its keys. ErrorCode was appended at the end, so it
  // does not shift the others.
  state.items[1].keys[5].second = "保存虚拟文件失败：0x80070005";
  const std::vector<std::string> lines = host::SummaryLines(state, 0);
  ASSERT_EQ(lines.size(), 3u);
  // The longer name takes 12 columns, four wide characters and ".txt". "a.txt" is therefore padded
  // from 5 to 12, and two more spaces separate the columns. Padding by bytes would push the two
  // rows apart.
  EXPECT_EQ(lines[0], "  Completed      a.txt         /in/a.txt");
  EXPECT_EQ(lines[1],
            "  Failed         季度报告.txt  保存虚拟文件失败：0x80070005 (VirtualWriteFailed)");
  // Only completed items count as saved, so one of the two. The exit code is the one passed in and
  // is not worked out from the statuses.
  EXPECT_EQ(lines[2], "NeedsAttention: 1 of 2 saved; 部分项目保存失败。; exit code 0");
  EXPECT_EQ(host::SummaryLines(host::StateFile{}, 3),
            std::vector<std::string>{"velmora-transfer ended with exit code 3 and wrote no state"});
}

TEST(StateFollowerTest, ReadsOnlyAFileThatWasReplaced) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmora-follower-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "state.ini").string();
  // Writes a file beside the real one and renames it into place, so a reader sees either the old
  // state or the new one and never half of it. The stream is a temporary, closed at the end of its
  // statement; the rename therefore moves a fully written file.
  const auto replace = [&](const std::string& status) {
    const std::u16string text = u"[Batch]\r\nStatus=" + platform::FromUtf8(status) + u"\r\n";
    std::ofstream(path + ".writing", std::ios::binary)
        << "\xFF\xFE" << platform::ToUtf16LeBytes(text);
    std::filesystem::rename(path + ".writing", path);
  };
  host::StateFollower follower(path);
  EXPECT_TRUE(follower.Changed()) << "never read";
  // Reading a file that is not there is no error: it gives a state that is not present. It also
  // counts as having looked, so the next Changed is false until a file appears.
  EXPECT_FALSE(follower.Read().present);
  EXPECT_FALSE(follower.Changed());
  replace("Queued");
  EXPECT_TRUE(follower.Changed());
  EXPECT_EQ(follower.Read().batch.Get("Status"), "Queued");
  EXPECT_FALSE(follower.Changed());
  // Two replacements in a row, the second of the same size: still a change.
  replace("Failed");
  // "Queued", which was read last, "Failed" and "Passed" all have six letters, so the size of the
  // file cannot give the change away.
  replace("Passed");
  EXPECT_TRUE(follower.Changed());
  EXPECT_EQ(follower.Read().batch.Get("Status"), "Passed");
  std::filesystem::remove(path);
  // A file that disappears is a change too, and the read after it must not go on showing the last
  // status.
  EXPECT_TRUE(follower.Changed());
  EXPECT_FALSE(follower.Read().present);
  std::filesystem::remove_all(folder);
}

// The reference host with the real transfer-helper.
class DropLandingTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      // Skipping in SetUp returns at once and keeps the test body from running, so no test sees
      // the paths below unset.
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
    into_ = MakeDir("into");
    a_ = WriteFile("source/a.txt", "hello\n");
    // 200,003 bytes, long enough to be interrupted partway. The different ending makes a copy that
    // lost its tail stand out.
    big_ = WriteFile("source/big.bin", std::string(200'000, 'x') + "end");
    // Two characters of three bytes each in UTF-8, so 6 bytes, as many as "hello\n". The least
    // number of written bytes expected for the hglobal medium counts on both sizes.
    chinese_ = WriteFile("source/季度报告.txt", "内容");
  }

  std::filesystem::path into_, a_, big_, chinese_;
};

TEST_F(DropLandingTest, LandsVirtualFilesOnEveryReadableMedium) {
  for (const char* medium : {"stream", "hglobal"}) {
    SCOPED_TRACE(medium);
    // Emptied for each medium, because files left by the first round could make the second look
    // successful or get in the way of its names.
    std::filesystem::remove_all(into_);
    std::filesystem::create_directories(into_);
    const RunResult r = RunDrop(into_, {"--virtual", a_.string(), big_.string(), chinese_.string(),
                                        "--virtual-medium", medium});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(r.json.is_object()) << r.out;
    EXPECT_EQ(r.json["Status"], "Completed");
    EXPECT_EQ(r.json["ExitCode"], 0);
    ASSERT_EQ(r.json["Items"].size(), 3u);
    EXPECT_EQ(r.json["Items"][2]["Name"], "季度报告.txt");
    // Done counts bytes: 200,000 and the three of "end".
    EXPECT_EQ(r.json["Items"][1]["Done"], 200'003);
    EXPECT_EQ(ReadFile(into_ / "a.txt"), "hello\n");
    EXPECT_EQ(ReadFile(into_ / "big.bin"), ReadFile(big_));
    EXPECT_EQ(ReadFile(into_ / "季度报告.txt"), "内容");
    // What the source was told.
    const auto& source = r.json["Source"];
    EXPECT_EQ(source["Connections"], 1);
    // Asynchronous mode is set exactly once, and the started operation is ended exactly once. A
    // source left without the end call would not learn that its data is no longer needed.
    EXPECT_EQ(source["SetAsyncMode"], nlohmann::json::array({true}));
    EXPECT_EQ(source["StartOperationCalls"], 1);
    EXPECT_EQ(source["EndOperationCalls"], 1);
    EXPECT_EQ(source["EndOperationResult"], "0x00000000");
    EXPECT_EQ(source["EndOperationEffect"], 1);
    // Neither hand-over file may remain after a finished drop.
    EXPECT_EQ(r.json["MarshalFileLeft"], false);
    EXPECT_EQ(r.json["RequestFileLeft"], false);
    // What the helper cost. A block is written from its mapping, so its
    // bytes count; a stream's are spliced from the pipe, which no write
    // call counts, leaving the state file and the requests.
    EXPECT_GE(r.json["Helper"]["WrittenBytes"],
              std::string(medium) == "hglobal" ? 200'000 + 6 + 6 : 1);
    EXPECT_GT(r.json["Helper"]["PeakRssBytes"], 0);
    EXPECT_GE(r.json["Helper"]["CpuSeconds"], 0.0);
    EXPECT_GT(r.json["HostCpuSeconds"], 0.0);
  }
}

// A link the helper is bound to refuse is refused before it starts, in one
// line that says how to mend it; one it may take goes to the helper.
TEST_F(DropLandingTest, ALinkTheHelperWouldRefuseIsRefusedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: none
  };
  const Case cases[] = {
      {{"--url", "http://127.0.0.1:1/x"},
       "http://127.0.0.1:1/x is plain http, which the helper refuses; add --allow-http to "
       "download it"},
      {{"--url", "127.0.0.1:1/x"},
       "127.0.0.1:1/x is not an http:// or https:// address; give an https:// URL (or http:// "
       "with --allow-http)"},
      {{"--url", "notaurl", "--allow-http"},
       "notaurl is not an http:// or https:// address; give an https:// URL (or http:// with "
       "--allow-http)"},
      {{"--url", "HTTP://127.0.0.1:1/x", "--allow-http"}, ""},
      {{"--url", "https://127.0.0.1:1/x"}, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = RunDrop(into_, c.args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_EQ(r.err, "velmora-host drop: " + c.refusal + "\n");
      EXPECT_EQ(r.out, "");
      continue;
    }
    // The helper did start here and failed at the download itself. The error code tells this apart
    // from a refusal of the link.
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.json.is_object()) << r.out;
    ASSERT_EQ(r.json["Items"].size(), 1u);
    EXPECT_EQ(r.json["Items"][0]["ErrorCode"], "HttpDownloadFailed");
  }

  // A retry cannot be judged before the helper opens the credential: the
  // note follows the helper's refusal.
  const std::string credential = (temp() / "retry.credential").string();
  // Run only for the credential it leaves behind; the download fails, and its result is not looked
  // at.
  RunDrop(into_, {"--url", "http://127.0.0.1:1/x", "--allow-http", "--retry", credential});
  RunResult r = RunDrop(into_, {"--retry", credential});
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(r.json["Items"][0]["ErrorCode"], "UnsafeUrl");
  EXPECT_EQ(r.err,
            "velmora-host drop: note: the helper refused the stored link; if it is plain http, add "
            "--allow-http\n");
  // The permission for plain http is not kept with the credential, so it has to be given again.
  // This run also shows that the refused retry before it did not use up the file.
  r = RunDrop(into_, {"--retry", credential, "--allow-http"});
  ASSERT_TRUE(r.json.is_object()) << r.out;
  EXPECT_EQ(r.json["Items"][0]["ErrorCode"], "HttpDownloadFailed");
  EXPECT_EQ(r.err, "");
}

TEST_F(DropLandingTest, PlainOutputHasALinePerChangeAndASummary) {
  // Run without --json, to see the output a person or a log would get.
  const RunResult r = RunHost({"drop", "--into", into_.string(), "--virtual", a_.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no terminal escapes into a pipe";
  EXPECT_NE(r.out.find("item 1: a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Completed: 1 of 1 saved; exit code 0"), std::string::npos) << r.out;
}

TEST_F(DropLandingTest, RequestAndMarshalFilesAsTheHelperSeesThem) {
  // /bin/true stands in for the helper: it reads nothing and deletes nothing,
  // so the files stay as the host wrote them.
  const RunResult r = RunDrop(into_, {"--virtual", a_.string(), "--keep", "--transfer", "/bin/true",
                                      "--batch-id", "b-1", "--max-concurrent", "-4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.json.contains("WorkFolder"));
  // --keep leaves the work folder in place, and the JSON tells where it is.
  const std::filesystem::path work = r.json["WorkFolder"].get<std::string>();
  // The folder is open to its owner alone, as it holds the request and the means to reach the
  // source.
  EXPECT_EQ(std::filesystem::status(work).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string request = ReadFile(work / "request.ini");
  ASSERT_GE(request.size(), 2u);
  EXPECT_EQ(request.substr(0, 2), "\xFF\xFE");
  std::string text;  // the ASCII view of the UTF-16LE text
  // Takes the low byte of each two-byte unit, which is enough for ASCII keys and values. The loop
  // starts after the byte order mark and stops before a lone last byte.
  for (std::size_t i = 2; i + 1 < request.size(); i += 2) text.push_back(request[i]);
  const std::string keys[] = {"[Transfer]",
                              "Protocol=2",
                              "BatchId=b-1",
                              "Adapter=VirtualFiles",
                              "TargetPath=" + into_.string(),
                              "TargetSourceId=",
                              "TargetName=",
                              "MarshalPath=",
                              "StatePath=",
                              "CancelPath=",
                              "ReadyPath=",
                              "RetryPath=",
                              "AllowHttp=0",
                              "MaxConcurrent=-4"};
  // Each search starts where the last key was found, so the keys must appear in this order. A
  // missing key leaves the position alone and the ones after it are still judged on their own.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find(key, at);
    EXPECT_NE(found, std::string::npos) << key << " in order in\n" << text;
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  const std::string marshal = ReadFile(work / "data-object.marshal");
  EXPECT_EQ(marshal.substr(0, 4), "VMDO");
  EXPECT_TRUE(std::filesystem::exists(work / "cancel.txt"));
  // With --keep the host does not clean up, so the test has to.
  std::filesystem::remove_all(work);
}

TEST_F(DropLandingTest, BrokenMarshalFilesFailTheTakeOver) {
  struct Case {
    const char* kind;
    int exit_code;
  };
  // Five of the files end with 3 and a failed batch. The one named exact16mib is still accepted
  // and the drop completes.
  for (const Case c : {Case{"missing", 3}, Case{"empty", 3}, Case{"huge", 3}, Case{"garbage", 3},
                       Case{"wrong-token", 3}, Case{"exact16mib", 0}}) {
    SCOPED_TRACE(c.kind);
    const RunResult r = RunDrop(into_, {"--virtual", a_.string(), "--marshal-file", c.kind});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    ASSERT_TRUE(r.json.is_object()) << r.out;
    EXPECT_EQ(r.json["Status"], c.exit_code == 0 ? "Completed" : "Failed");
    // With a wrong token the connection does reach the source, which turns it away and counts it.
    if (std::string(c.kind) == "wrong-token") {
      EXPECT_EQ(r.json["Source"]["RefusedConnections"], 1);
    }
    // Gives the next case an empty target. A file that was never landed is no error for remove.
    std::filesystem::remove(into_ / "a.txt");
  }
}

TEST_F(DropLandingTest, SourceDyingMidStreamFailsTheItemWithoutHanging) {
  const auto started = std::chrono::steady_clock::now();
  // 50000 lies well inside the 200,003 bytes of big.bin, the first item, so the source goes away
  // when part of the file has already been passed on.
  const RunResult r = RunDrop(into_, {"--virtual", big_.string(), a_.string(), "--stream-chunk",
                                      "4096", "--die-after", "0=50000"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(r.json.is_object()) << r.out << r.err;
  EXPECT_EQ(r.json["Source"]["Died"], true);
  // At least one: whether the second item is still reported after the source has died is left
  // open.
  ASSERT_GE(r.json["Items"].size(), 1u);
  EXPECT_EQ(r.json["Items"][0]["Status"], "Failed");
  EXPECT_EQ(r.json["Items"][0]["ErrorCode"], "VirtualWriteFailed");
  // A partly received file must not be left under its final name, where it would pass for a whole
  // one.
  EXPECT_FALSE(std::filesystem::exists(into_ / "big.bin"));
}

TEST_F(DropLandingTest, CancelFileStopsASlowDrop) {
  // 200 reads of 50 ms: the copy lasts 10 s unless the cancel stops it, so a
  // busy machine that is slow to write the cancel still lands it mid-copy.
  const RunResult r = RunDrop(into_, {"--virtual", big_.string(), "--stream-chunk", "1000",
                                      "--slow-stream", "50", "--cancel-item", "1"});
  // Shows that the cancel was really written, so the item did not end for some other reason.
  EXPECT_EQ(r.json["CancelWritten"], true) << r.out;
  ASSERT_EQ(r.json["Items"].size(), 1u) << r.out;
  EXPECT_EQ(r.json["Items"][0]["Status"], "Cancelled");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_FALSE(std::filesystem::exists(into_ / "big.bin"));
}

// The work folders velmora-host made under `tmp`.
std::vector<std::filesystem::path> WorkFolders(const std::filesystem::path& tmp) {
  std::vector<std::filesystem::path> found;
  // With an error code, a folder that cannot be opened gives an empty result instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, error)) {
    if (entry.path().filename().string().starts_with("velmora-drop-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST_F(DropLandingTest, InterruptCancelsTheDropAndASecondOneStopsTheHelper) {
  // The work folder goes into a folder of the test's own, where the test
  // can see the cancel file the host writes.
  const std::filesystem::path tmp = MakeDir("tmp");
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned. An unset variable is kept apart from an empty one, so that it can be unset again
  // afterwards.
  const std::optional<std::string> saved =
      old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Gives an empty text while there is no work folder yet, so it can be polled from the start of
  // the run.
  const auto cancel_file = [&]() -> std::string {
    const auto folders = WorkFolders(tmp);
    return folders.empty() ? std::string() : ReadFile(folders[0] / "cancel.txt");
  };
  // A part file shows that the helper is in the middle of a copy. An interrupt sent before that
  // could arrive before there is anything to cancel.
  const auto has_part_file = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(into_, error)) {
      if (entry.path().string().ends_with(".velmora-part")) return true;
    }
    return false;
  };

  // One interrupt: the host cancels through the cancel file and the helper
  // ends on its own, leaving neither a part file nor the work folder.
  int interrupts = 0;
  const RunResult cancelled =
      RunHost({"drop", "--json", "--into", into_.string(), "--virtual", big_.string(),
               "--stream-chunk", "1000", "--slow-stream", "50"},
              std::chrono::seconds(60), [&](int pid) {
                // The callback can come many times during a run, and the counter lets one signal
                // through. Another would count as a second interrupt and stop the helper, which is
                // what the next half tests.
                if (interrupts == 0 && has_part_file()) {
                  ::kill(pid, SIGINT);
                  ++interrupts;
                }
              });
  // Interrupted: 130, whatever the helper saved before it.
  EXPECT_EQ(cancelled.exit_code, 130) << cancelled.out << cancelled.err;
  // The JSON carries the helper's own exit code, while velmora-host itself ends with 130.
  EXPECT_EQ(cancelled.json["ExitCode"], 4);
  EXPECT_EQ(cancelled.json["Status"], "Cancelled");
  EXPECT_EQ(cancelled.json["Error"], "用户取消。");
  EXPECT_EQ(cancelled.json["CancelWritten"], true);
  // False after a single interrupt, because the helper was allowed to finish by itself; the run
  // with two interrupts below expects true.
  EXPECT_EQ(cancelled.json["Interrupted"], false);
  EXPECT_FALSE(has_part_file());
  EXPECT_TRUE(WorkFolders(tmp).empty());

  // A second interrupt, while the helper is still stuck in a slow read,
  // stops it at once.
  interrupts = 0;
  const RunResult stopped =
      RunHost({"drop", "--json", "--into", into_.string(), "--virtual", big_.string(),
               "--stream-chunk", "1000", "--slow-stream", "5000"},
              std::chrono::seconds(60), [&](int pid) {
                // The second signal waits until the cancel file reads BATCH, the proof that the
                // first has been dealt with. Sent earlier, it could arrive before the host had
                // asked for the cancel.
                if (interrupts == 0 && has_part_file()) {
                  ::kill(pid, SIGINT);
                  ++interrupts;
                } else if (interrupts == 1 && cancel_file() == "BATCH") {
                  ::kill(pid, SIGTERM);
                  ++interrupts;
                }
              });
  // Put back before any check of this run, so later tests in the process do not inherit a folder
  // that belongs to this one.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // 130 again, although the second signal was SIGTERM: the code stands for an interrupted drop and
  // does not follow the last signal.
  EXPECT_EQ(stopped.exit_code, 130) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.json["Interrupted"], true);
  // There is one item, but a helper stopped by force may not have reported it, so none is accepted
  // too.
  EXPECT_LT(stopped.json["Items"].size(), 2u);
  // The host removes its work folder even when the helper had no chance to end properly.
  EXPECT_TRUE(WorkFolders(tmp).empty());
}

TEST_F(DropLandingTest, SourceWithoutAsyncCapabilityIsStillUsed) {
  const RunResult r = RunDrop(into_, {"--virtual", a_.string(), "--no-async"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.json["Status"], "Completed");
  // Without the capability no operation is started, so none may be ended either: the two calls
  // come as a pair or not at all.
  EXPECT_EQ(r.json["Source"]["StartOperationCalls"], 0);
  EXPECT_EQ(r.json["Source"]["EndOperationCalls"], 0);
}

TEST_F(DropLandingTest, HelperThatDoesNotEndIsKilledAfterTheTimeout) {
  // 200,003 bytes in chunks of 100 are about 2,000 reads of a second each, over half an hour. Only
  // the timeout can end this run.
  const RunResult r = RunDrop(into_, {"--virtual", big_.string(), "--stream-chunk", "100",
                                      "--slow-stream", "1000", "--timeout", "300"});
  // The same code the timeout command uses. The JSON repeats it, as the helper had no exit code of
  // its own to pass on.
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.json["TimedOut"], true);
  EXPECT_EQ(r.json["ExitCode"], 124);
}

TEST_F(DropLandingTest, MissingHelperIsReported) {
  const RunResult r =
      RunDrop(into_, {"--virtual", a_.string(), "--transfer", (temp() / "nothing").string()});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("cannot start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("give --transfer the path of velmora-transfer\n"), std::string::npos)
      << r.err;
  // Exactly one newline, and the text searched for above ends in one, so the advice closes the
  // only line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace velmora::e2e
