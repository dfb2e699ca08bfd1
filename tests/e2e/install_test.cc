// The installed tool: `cmake --install` into a prefix of the test's own, then
// the programs run from there as a user runs them, with nothing of the build
// tree: the version, a picture drop (which needs the picture module beside
// the transfer-helper), a preview with its contact sheet, and the man page
// where man looks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

class InstallTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    prefix_ = temp() / "prefix";
    const RunResult install =
        RunProgram(VELMORA_CMAKE_COMMAND,
                   {"--install", VELMORA_BUILD_DIR, "--prefix", prefix_.string()}, temp());
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  }

  // An installed program, as a user on PATH starts it.
  RunResult RunInstalled(const std::string& program, const std::vector<std::string>& args) {
    return RunProgram(prefix_ / "bin" / program, args, temp());
  }

  fs::path prefix_;
};

TEST_F(InstallTest, InstalledToolDropsAndPreviewsFromItsPrefix) {
  const RunResult version = RunInstalled("velmora-host", {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, RunHost({"--version"}).out);

  const fs::path samples = fs::path(VELMORA_SOURCE_DIR) / "samples";
  const fs::path into = MakeDir("into");
  RunResult drop = RunInstalled("velmora-host", {"drop", "--json", "--into", into.string(), "--dib",
                                                 (samples / "picture.bmp").string()});
  ASSERT_EQ(drop.exit_code, 0) << drop.out << drop.err;
  ASSERT_EQ(drop.json["Items"].size(), 1u);
  EXPECT_EQ(drop.json["Items"][0]["Status"], "Completed") << drop.json["Items"][0]["Error"];
  EXPECT_TRUE(fs::is_regular_file(drop.json["Items"][0]["FinalPath"].get<std::string>()));

  const fs::path out = temp() / "previews";
  const fs::path sheet = temp() / "sheet.png";
  const RunResult preview =
      RunInstalled("velmora-host", {"preview", "--out", out.string(), "--sheet", sheet.string(),
                                    (samples / "notes.txt").string()});
  ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  EXPECT_TRUE(fs::is_regular_file(out / "01-notes.txt.png")) << preview.out;
  EXPECT_TRUE(fs::is_regular_file(sheet)) << preview.out;
}

TEST_F(InstallTest, ManFindsThePageBesideTheInstalledPrograms) {
  if (std::system("command -v man >/dev/null 2>&1") != 0) GTEST_SKIP() << "no man here";
  const fs::path page = prefix_ / "share" / "man" / "man1" / "velmora-host.1";
  const RunResult shown = RunProgram(
      "/bin/sh",
      {"-c", "MANWIDTH=80 man -M " + (prefix_ / "share" / "man").string() + " -P cat velmora-host"},
      temp());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Filled lines may widen any space.
  EXPECT_TRUE(
      std::regex_search(shown.out, std::regex(R"(NAME\s+velmora-host\s+-\s+the\s+reference)")))
      << shown.out;
  for (const char* text : {"--into DIR", "--virtual PATH", "--dib FILE", "--write-late"}) {
    EXPECT_NE(shown.out.find(text), std::string::npos) << text;
  }
  // With the prefix's bin/ on PATH and no MANPATH, man finds the page by
  // itself.
  const RunResult found = RunProgram("/bin/sh",
                                     {"-c", "unset MANPATH; PATH=" + (prefix_ / "bin").string() +
                                                ":/usr/bin:/bin man -w velmora-host"},
                                     temp());
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, page.string() + "\n");
}

}  // namespace
}  // namespace velmora::e2e
