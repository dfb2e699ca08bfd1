// velmora-host as a new user tries it: the conventions of its command line,
// the explanations it gives, its exit codes, where it writes, its man page
// and the samples the README uses. Each test drives the real binaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/drop/drop_report.h"
#include "host/serving/browser_source.h"
#include "imaging/image_codec.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/immutable_file.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// A JPEG of `width` x `height` grey pixels.
void WriteJpeg(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  // The parent is made first, so a test can name a file in a subfolder such as src that does not
  // exist yet. The ASSERT below returns from this helper only; the calling test goes on after a
  // failure.
  fs::create_directories(path.parent_path());
  // Four bytes per pixel, so 32 x 24 takes 3072 bytes. The width is widened before the
  // multiplication, which keeps the product out of 32-bit arithmetic.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 0x80);
  ASSERT_TRUE(imaging::EncodeJpegFile(path.string(), bgra.data(), width, height, 90));
}

// The bare names of the direct entries of `folder`, subfolders included but not entered. A set has
// a fixed order, so a test can compare the whole content whatever order the directory is read in,
// and an unexpected extra file fails the comparison.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Fixture for the drop tests: a fresh target folder for each test, and a skip when either of the
// two binaries is not built.
class HostToolTest : public E2eTest {
 protected:
  void SetUp() override {
    // The base comes first because MakeDir below needs its temporary folder. GTEST_SKIP returns
    // from SetUp, so into_ stays empty then, and the test body does not run.
    E2eTest::SetUp();
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
    into_ = MakeDir("into");
  }

  // The subcommand and the target go in front, so whatever a test passes ends the command line; a
  // "--" among its arguments therefore cannot swallow --into.
  RunResult Drop(std::vector<std::string> args) {
    args.insert(args.begin(), {"drop", "--into", into_.string()});
    return RunHost(args);
  }

  fs::path into_;
};

TEST_F(HostToolTest, VersionOfTheToolAndOfEachCommand) {
  // The first element spells out its type because the others are bare braces, from which the loop
  // could not deduce one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"drop", "--version"}, {"preview", "--version"}}) {
    const RunResult r = RunHost(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "velmora-host 0.9.0\n") << args[0];
  }
}

TEST_F(HostToolTest, QuietVerboseAndTheEndOfOptions) {
  const fs::path a = WriteFile("src/a.txt", "a");
  // In the folder velmora-host runs in.
  const fs::path dash = WriteFile("-b", "b");
  // "--" ends the options: "-b" is the second virtual file, not an option.
  RunResult r = Drop({"--json", "--virtual", a.string(), "--", "-b"});
  // The items are looked at only after a good exit. The folder must then hold both names exactly,
  // which shows that "-b" was opened as a file in the working folder.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.json["Items"].size(), 2u);
  EXPECT_EQ(Names(into_), (std::set<std::string>{"a.txt", "-b"}));
  // Without it, "-q" is an option, never a file name.
  r = Drop({"--virtual", a.string(), "-q"});
  // The first drop left a.txt in into_, so this also shows that a name already taken does not make
  // a drop fail, and that quiet prints nothing about it.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // An unknown option right after --virtual is refused with exit code 2, not taken as the value of
  // --virtual.
  r = Drop({"--virtual", a.string(), "--virtual", "-x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "velmora-host drop: unknown option -x; see velmora-host drop --help\n");
  // Verbose names the helper and the request it was given.
  r = Drop({"-v", "--virtual", a.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("velmora-transfer --request "), std::string::npos) << r.err;
  // Quiet still tells what went wrong, and only that.
  r = Drop({"-q", "--virtual", a.string(), dash.string(), "--fault-getdata",
            "FileContents@1=0x80070005"});
  // The fault index counts from 0, so @1 hits -b while a.txt is saved: a partial drop, exit code
  // 1. The saved file must not appear in the quiet output. The path of -b is absolute here and
  // starts with a slash, so it needs no "--".
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    why: -b was not saved in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NeedsAttention: 1 of 2 saved"), std::string::npos) << r.out;
}

// The 5 s after a picture was saved are explained: the helper watches for
// late copies of it.
TEST_F(HostToolTest, FinalizingSaysWhatItWatchesForAndHowLong) {
  const fs::path notes = WriteFile("src/notes.txt", "notes");
  // Only this file is a picture. Both files are dropped, yet the expected sentence names photo.jpg
  // alone, so a text file must not be listed as watched.
  WriteJpeg(temp() / "src" / "photo.jpg", 32, 24);
  const RunResult r = Drop({"--virtual", notes.string(), (temp() / "src" / "photo.jpg").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("finalizing: watching " + into_.string() +
                       " for 5 s for late copies of photo.jpg, which a browser may write after "
                       "the drop; the larger copy is kept\n"),
            std::string::npos)
      << r.out;
}

// A failed item keeps the helper's text and gets one English line with the
// file, the folder and the system's reason.
TEST_F(HostToolTest, AFailedItemIsExplainedInEnglishBesideTheHelpersText) {
  const fs::path a = WriteFile("src/a.txt", "a");
  const RunResult r =
      Drop({"--virtual", a.string(), "--fault-getdata", "FileContents@0=0x80070005"});
  // The only file of the drop fails, so nothing was saved and the code is 4, not the 1 of a
  // partial drop.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.out.find("读取虚拟文件流失败：0x80070005"), std::string::npos) << r.out;
  const std::string why = "    why: a.txt was not saved in " + into_.string() +
                          ": the source could not hand over the file's content: ";
  // The search finds the start of the explaining line, and the cut below runs up to its line
  // break, so the two checks after it see that one line and not the rest of the output.
  const std::size_t at = r.out.find(why);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(" (0x80070005)")) << line;
  // The code in brackets is 13 characters with its leading space. A line longer than the fixed
  // beginning and that ending together must have some text between them; its wording is left open.
  EXPECT_GT(line.size(), why.size() + std::string(" (0x80070005)").size()) << "no reason";
}

TEST_F(HostToolTest, AnUnwritableTargetIsRefusedBeforeTheHelperStarts) {
  const fs::path a = WriteFile("src/a.txt", "a");
  const fs::path locked = MakeDir("locked");
  // A local of the test body, so it is destroyed before TearDown removes the temporary folder.
  testing::ImmutableFile immutable(locked.string());
  if (!immutable.ok()) GTEST_SKIP() << "no immutable flag on this file system";
  // Calls RunHost directly because Drop would add its own --into in front.
  const RunResult r = RunHost({"drop", "--into", locked.string(), "--virtual", a.string()});
  EXPECT_EQ(r.exit_code, 2);
  // Only the start and the end of the message are fixed; the system's reason between the brackets
  // may differ. The empty stdout shows that no drop was reported.
  EXPECT_TRUE(r.err.starts_with("velmora-host drop: cannot write into the target folder " +
                                locked.string() + " ("))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("); give --into a folder you can write\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(HostToolTest, ExitCodesTellPartialAndFullDrops) {
  const fs::path a = WriteFile("src/a.txt", "a");
  const fs::path b = WriteFile("src/b.txt", "b");
  // The two codes are kept apart because they differ for a partial drop: the helper ends with 0
  // and velmora-host turns that into 1.
  struct Case {
    std::vector<std::string> faults;
    const char* status;
    int helper_exit;
    int host_exit;
  };
  // With "@1" the fault hits only b.txt, so one of two files is saved. Without an index it hits
  // both, nothing is saved, and both programs end with 4.
  const Case cases[] = {
      {{}, "Completed", 0, 0},
      {{"--fault-getdata", "FileContents@1=0x80004005"}, "NeedsAttention", 0, 1},
      {{"--fault-getdata", "FileContents=0x80004005"}, "Failed", 4, 4},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty target, so files saved by the case before cannot influence
    // the names or the result.
    fs::remove_all(into_);
    fs::create_directories(into_);
    std::vector<std::string> args = {"--json", "--virtual", a.string(), b.string()};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    const RunResult r = Drop(args);
    // The code the process really ends with must equal HostExitCode in the report, while ExitCode
    // keeps the helper's own.
    EXPECT_EQ(r.exit_code, c.host_exit) << c.status;
    EXPECT_EQ(r.json["Status"], c.status);
    EXPECT_EQ(r.json["ExitCode"], c.helper_exit) << c.status;
    EXPECT_EQ(r.json["HostExitCode"], c.host_exit) << c.status;
  }
  // The table is in the help.
  const RunResult help = RunHost({"drop", "--help"});
  EXPECT_NE(help.out.find("  1    some items were saved and some not"), std::string::npos);
  EXPECT_NE(help.out.find("  130  interrupted by Ctrl-C"), std::string::npos);
}

TEST_F(HostToolTest, JsonTimesAreIso8601) {
  const fs::path a = WriteFile("src/a.txt", "a");
  const RunResult r = Drop({"--json", "--virtual", a.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole string must match, with a numeric offset: 2027-01-01T22:07:56+01:00 passes, while a
  // time without an offset or with a "Z" does not.
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const nlohmann::json* section : {&r.json, &r.json["Items"][0]}) {
    // A missing key yields an empty string, which the pattern refuses, so an absent time fails
    // like a malformed one.
    for (const char* key : {"Started", "Finished"}) {
      EXPECT_TRUE(std::regex_match(section->value(key, ""), iso)) << key << " " << *section;
    }
  }
  EXPECT_TRUE(std::regex_match(r.json["Items"][0].value("Created", ""), iso));
  // The same moment as the helper's local time, with its offset.
  EXPECT_TRUE(host::IsoLocalTime("20270101220756").starts_with("2027-01-01T22:07:56"));
  // Input that is not a full time comes back unchanged. For the full one above only the start is
  // compared, since the offset depends on the machine's time zone.
  EXPECT_EQ(host::IsoLocalTime(""), "");
  EXPECT_EQ(host::IsoLocalTime("2027"), "2027");
}

// A late copy is named as a browser names another copy: after "cat (2).jpg"
// comes "cat (3).jpg", which the helper knows for a copy of cat.jpg.
TEST_F(HostToolTest, ALateCopyIsNamedAsABrowserNamesIt) {
  struct Case {
    std::vector<std::string> taken;
    std::string wanted;
    std::string created;
  };
  // A free name is used as it is. A taken plain name gets " (2)", and a taken copy number counts
  // on to the next free one: with (2) and (3) there, (4) is made. "(0)" and "(1.5)" do not count
  // as copy numbers, so " (2)" is put after them.
  const Case cases[] = {
      {{}, "cat (2).jpg", "cat (2).jpg"},
      {{"cat.jpg"}, "cat.jpg", "cat (2).jpg"},
      {{"cat.jpg", "cat (2).jpg"}, "cat (2).jpg", "cat (3).jpg"},
      {{"cat (2).jpg", "cat (3).jpg"}, "cat (2).jpg", "cat (4).jpg"},
      {{"a (0).txt"}, "a (0).txt", "a (0) (2).txt"},
      {{"v (1.5).png"}, "v (1.5).png", "v (1.5) (2).png"},
  };
  for (const Case& c : cases) {
    const fs::path folder = temp() / "names";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : c.taken) WriteFile(folder / name, "x");
    // The path goes in as the wanted name and comes back as the name really created, so the check
    // below reads the same variable.
    std::string path = (folder / c.wanted).string();
    platform::File file;
    ASSERT_EQ(host::CreateAsBrowserNames(&path, &file), S_OK) << c.wanted;
    EXPECT_EQ(fs::path(path).filename().string(), c.created) << c.wanted;
  }

  // The whole drop: the user's cat.jpg makes the drop land cat (2).jpg; the
  // browser's late, larger "cat (2).jpg" arrives as cat (3).jpg and replaces
  // it, so one copy stays beside the user's own.
  WriteJpeg(into_ / "cat.jpg", 16, 12);
  // The three pictures differ in width (16, 32 and 64), which lets the checks below tell from the
  // header alone whose content a file holds.
  WriteJpeg(temp() / "src" / "cat.jpg", 32, 24);
  WriteJpeg(temp() / "late" / "cat (2).jpg", 64, 48);
  const RunResult r = Drop({"--json", "--files", (temp() / "src" / "cat.jpg").string(),
                            "--write-late", (temp() / "late" / "cat (2).jpg").string() + "=300"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // cat (3).jpg must be gone. Width 64 under cat (2).jpg shows that the late picture took the
  // place of the dropped one.
  EXPECT_EQ(Names(into_), (std::set<std::string>{"cat.jpg", "cat (2).jpg"}));
  imaging::ImageHeader header;
  ASSERT_TRUE(imaging::ProbeImageFile((into_ / "cat (2).jpg").string(), header));
  EXPECT_EQ(header.width, 64u);
  ASSERT_TRUE(imaging::ProbeImageFile((into_ / "cat.jpg").string(), header));
  EXPECT_EQ(header.width, 16u) << "the user's own picture";
}

// The preview side of the table.
class HostPreviewTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-preview")) {
      GTEST_SKIP() << "velmora-host or velmora-preview not built";
    }
    // The cache lies in the test's own folder: runs within one test share it, while another test
    // starts without it.
    cache_ = (temp() / "preview-cache-v1").string();
  }

  // The harness limit is raised from its default 60 s to 300 s for these runs. As in Drop, the
  // fixed options go in front of the test's own.
  RunResult Preview(std::vector<std::string> args) {
    args.insert(args.begin(), {"preview", "--cache", cache_, "--timeout", "120"});
    return RunHost(args, std::chrono::seconds(300));
  }

  std::string cache_;
};

TEST_F(HostPreviewTest, WhatWasNotShownIsExplainedInOneLine) {
  const fs::path text = WriteFile("a.txt", "hello\n");
  // The length is given because the bytes contain a zero, at which a plain literal would end after
  // three of the five.
  const fs::path blob = WriteFile("blob.xyz", std::string("\x01\x02\x03\x00\xff", 5));
  const fs::path folder = MakeDir("a folder");
  const std::string out = (temp() / "out").string();
  RunResult r =
      Preview({"--out", out, (temp() / "missing.txt").string(), folder.string(), blob.string()});
  // None of the three inputs can be shown, so the code is 4. The missing file and the folder are
  // Unavailable, while a file that exists but has no preview is Failed.
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("missing.txt: Unavailable: there is no such file\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("a folder: Unavailable: it is a folder; give a file\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("blob.xyz: Failed: velmora-preview has no preview for .xyz files"),
            std::string::npos)
      << r.out;
  // One shown, one not: 1.
  r = Preview({"--out", out, text.string(), (temp() / "missing.txt").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

TEST_F(HostPreviewTest, PreviewsAreNeverOverwrittenSilently) {
  const fs::path text = WriteFile("a.txt", "hello\n");
  const std::string out = (temp() / "out").string();
  RunResult r = Preview({"--out", out, text.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The name is built from the position in the command line and the full file name, extension
  // included: the first file a.txt gives 01-a.txt.png.
  const std::string png = out + "/01-a.txt.png";
  ASSERT_TRUE(fs::exists(png));
  const std::string first = ReadFile(png);
  // The source has to change, or a rewritten preview could have the same bytes and the last
  // comparison would prove nothing.
  WriteFile(text, "changed\n");
  r = Preview({"--out", out, text.string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "velmora-host preview: " + png +
                       " is there from an earlier run; give another --out, or --overwrite to "
                       "replace earlier previews\n");
  // The refused run must leave the earlier preview byte for byte as it was.
  EXPECT_EQ(ReadFile(png), first);
  r = Preview({"--out", out, "--overwrite", text.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(png), first);

  // Without --out: a new folder of its own under $TMPDIR, never the
  // working folder, and said where.
  const fs::path tmp = MakeDir("tmp");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  r = Preview({text.string()});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(temp() / "velmora-previews"));
  const std::size_t at = r.out.find("previews in " + tmp.string() + "/velmora-previews-");
  ASSERT_NE(at, std::string::npos) << r.out;
  // 12 is the length of "previews in ", so this cuts out the path from there to the end of the
  // line. Its last part is chosen by the tool and can only be learned from the output.
  const fs::path made = r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
  EXPECT_TRUE(fs::exists(made / "01-a.txt.png")) << made;
}

// An output folder the preview cannot be written into is refused before
// the helper starts: before, the run said "Ready", exit 0, and wrote nothing.
TEST_F(HostPreviewTest, AnUnwritableOutputFolderIsAnError) {
  const fs::path text = WriteFile("a.txt", "hello\n");
  const fs::path locked = MakeDir("locked");
  testing::ImmutableFile immutable(locked.string());
  if (!immutable.ok()) GTEST_SKIP() << "no immutable flag on this file system";
  const RunResult r = Preview({"--out", locked.string(), text.string()});
  // The same code as for previews left by an earlier run; an unwritable drop target gives 2
  // instead.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.err.starts_with("velmora-host preview: cannot write into the output folder " +
                                locked.string() + " ("))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("); give --out a folder you can write\n")) << r.err;
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(HostPreviewTest, AClampedBoxIsSaid) {
  const fs::path text = WriteFile("a.txt", "hello\n");
  struct Case {
    const char* box;
    const char* note;  // empty: none
  };
  // Both ends of the range are covered: 0 rises to 1 and 5000 falls to 1024. A box within the
  // range must leave stderr empty, as the whole text is compared.
  const Case cases[] = {
      {"0x0",
       "velmora-host preview: note: --box 0x0 is clamped to 1x1: each side is 1 to 1024 "
       "pixels\n"},
      {"5000x5000",
       "velmora-host preview: note: --box 5000x5000 is clamped to 1024x1024: each "
       "side is 1 to 1024 pixels\n"},
      {"320x240", ""},
  };
  for (const Case& c : cases) {
    const RunResult r =
        Preview({"--json", "--out", (temp() / c.box).string(), "--box", c.box, text.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.note) << c.box;
  }
}

TEST_F(HostPreviewTest, TheManPageListsEveryOption) {
  // Found relative to the binaries: for a bin folder /b/bin this is
  // /b/share/man/man1/velmora-host.1.
  const fs::path page = BinDir().parent_path() / "share" / "man" / "man1" / "velmora-host.1";
  ASSERT_TRUE(fs::exists(page)) << page;
  const std::string troff = ReadFile(page);
  for (const char* command : {"drop", "preview"}) {
    const RunResult help = RunHost({command, "--help-all"});
    // Takes a long option that starts a help line after exactly two spaces, without the value that
    // follows it.
    const std::regex option(R"(^  (--[a-z0-9-]+))");
    std::istringstream lines(help.out);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, option) || m[1] == "--") continue;
      ++options;
      std::string escaped;
      // The page's source writes each hyphen of an option as a backslash and a hyphen, so --box is
      // looked up as \-\-box.
      for (char c : m[1].str()) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(troff.find(escaped), std::string::npos) << m[1];
    }
    // Guards the loop itself: if the help changed its layout, no line would match and the test
    // would pass without checking an option.
    EXPECT_GT(options, 10) << command;
  }
  // The checks above need only the file. Rendering needs man, so the skip comes here and not at
  // the start.
  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "no man here";
  // The fixed width keeps the line breaks independent of the terminal, and -l makes man read this
  // file instead of searching for an installed page.
  const RunResult man =
      RunProgram("/bin/sh", {"-c", "MANWIDTH=80 man -l " + page.string()}, temp());
  EXPECT_EQ(man.exit_code, 0) << man.err;
  EXPECT_NE(man.out.find("--write-late"), std::string::npos);
  EXPECT_NE(man.out.find("exit status"), std::string::npos);
}

// Every sample the README's examples name is shipped, and the README says
// how to run one test.
TEST_F(HostPreviewTest, TheReadmesSamplesAreShipped) {
  const fs::path root = VELMORA_SOURCE_DIR;
  const std::string readme = ReadFile(root / "README.md");
  // A name ends at a space, backtick, quote, backslash or line break. The optional tail adds a
  // copy number after a space, so "samples/cat (2).jpg" is taken whole and not cut to
  // "samples/cat".
  const std::regex sample(R"((samples/[^ `"\n\\]+(?: \(\d\)\.[a-z]+)?))");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), sample);
       it != std::sregex_iterator(); ++it) {
    std::string path = (*it)[1];
    while (path.ends_with("\"") || path.ends_with(",")) path.pop_back();
    // An argument such as samples/x.jpg=300 carries a value after the file name, which is cut off
    // here.
    if (const std::size_t eq = path.find('='); eq != std::string::npos) path.resize(eq);
    named.insert(path);
  }
  // Without a minimum, a pattern that finds nothing would leave the loop below empty and the test
  // green.
  EXPECT_GE(named.size(), 6u);
  for (const std::string& path : named) EXPECT_TRUE(fs::exists(root / path)) << path;
  EXPECT_NE(readme.find("--gtest_filter="), std::string::npos);
}

}  // namespace
}  // namespace velmora::e2e
