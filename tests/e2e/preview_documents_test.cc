// PDF and DOCX previews through the real binaries: velmora-host preview
// starts velmora-preview, which answers interactive requests from the
// desktop's thumbnails or the DOCX text, fills the preview cache with the
// PDF's first page, and loads a pdfium plug-in placed beside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"
#include "tests/preview/pdf_fixtures.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

class PreviewDocumentsTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    cache_ = (temp() / "preview-cache-v1").string();
  }

  RunResult Preview(std::vector<std::string> args) {
    args.insert(args.begin(), {"preview", "--json", "--overwrite", "--box", "512x512", "--cache",
                               cache_, "--out", (temp() / "out").string(), "--timeout", "120"});
    return RunHost(args, std::chrono::seconds(400));
  }

  fs::path Letter() { return WriteFile(temp() / "letter.pdf", preview::testing::MakePdf({{}})); }

  static fs::path Sample(const std::string& name) { return fs::path(VELMORA_TESTDATA) / name; }
  static bool HaveSamples() { return fs::is_directory(fs::path(VELMORA_TESTDATA) / "docx"); }
  static bool HavePdfThumbnailer() {
    return fs::exists("/usr/share/thumbnailers/evince.thumbnailer");
  }

  std::string cache_;
};

#define REQUIRE_PREVIEW_BINARIES()        \
  VELMORA_REQUIRE_BINARY("velmora-host"); \
  VELMORA_REQUIRE_BINARY("velmora-preview")

TEST_F(PreviewDocumentsTest, InteractiveRequestsAnswerFromThumbnailsTextAndThenTheCache) {
  REQUIRE_PREVIEW_BINARIES();
  if (!HaveSamples()) GTEST_SKIP() << "no shared test data";
  if (!HavePdfThumbnailer()) GTEST_SKIP() << "no PDF thumbnailer installed";
  const std::string letter = Letter().string();
  const std::string garbage = WriteFile(temp() / "garbage.pdf", "%PDF-1.4\nnot a page\n").string();
  const std::string text = Sample("docx/pydocx-blk-paras-and-tables.docx").string();
  struct Case {
    std::string file, status, source;
    unsigned width, height;
  };
  const std::vector<Case> first = {
      {letter, "Ready", "ShellDocument", 0, 512},
      {text, "Ready", "RenderedDocument", 512, 512},
      {Sample("docx/mammoth-tiny-picture.docx").string(), "DocumentFailed", "None", 0, 0},
      {Sample("docx/msoffcrypto-example_password.docx").string(), "Protected", "None", 0, 0},
      {Sample("pdf/qpdf-20-pages-encrypted.pdf").string(), "Protected", "None", 0, 0},
      {garbage, "DocumentFailed", "None", 0, 0},
  };
  std::vector<std::string> files;
  for (const Case& c : first) files.push_back(c.file);
  const RunResult run = Preview(files);
  ASSERT_EQ(run.exit_code, 1) << run.err;  // some shown, some not
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& answer = run.json["previews"][i];
    SCOPED_TRACE(first[i].file);
    EXPECT_EQ(answer["status"], first[i].status);
    EXPECT_EQ(answer["source"], first[i].source);
    if (first[i].width != 0) {
      EXPECT_EQ(answer["width"], first[i].width);
    }
    EXPECT_EQ(answer["height"], first[i].height);
  }

  // The thumbnail the first request made started a fill, so the page
  // itself now comes from the preview cache; the DOCX text was cached too.
  const RunResult again = Preview({letter, text});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.json["previews"][0]["source"], "CachedDocument");
  EXPECT_EQ(again.json["previews"][0]["width"], 395);
  EXPECT_EQ(again.json["previews"][0]["height"], 512);
  EXPECT_EQ(again.json["previews"][1]["source"], "CachedDocument");
}

// Cache fills run on an idle-priority thread: these tests run alone.
TEST_F(PreviewDocumentsTest, FillRendersPdfAndDocxForTheNextRequest) {
  REQUIRE_PREVIEW_BINARIES();
  if (!HaveSamples()) GTEST_SKIP() << "no shared test data";
  const std::string pdf = Sample("pdf/pypdf-crazyones.pdf").string();
  const std::string docx = Sample("docx/mammoth-tables.docx").string();
  const std::string picture = Sample("docx/mammoth-tiny-picture.docx").string();
  const RunResult fill = Preview({"--fill", pdf, docx, picture});
  ASSERT_EQ(fill.exit_code, 1) << fill.err;
  EXPECT_EQ(fill.json["previews"][0]["status"], "Ready");
  EXPECT_EQ(fill.json["previews"][1]["status"], "Ready");
  // No text, and the desktop has no thumbnail for it either.
  EXPECT_EQ(fill.json["previews"][2]["status"], "Unreadable");

  const RunResult run = Preview({pdf, docx});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.json["previews"][0]["source"], "CachedDocument");
  EXPECT_EQ(run.json["previews"][0]["width"], 395);
  EXPECT_EQ(run.json["previews"][1]["source"], "CachedDocument");
}

TEST_F(PreviewDocumentsTest, FillOfALargeBrokenPdfEndsWithinTheBudgetAndTheNextIsServed) {
  REQUIRE_PREVIEW_BINARIES();
  // A header and 1 GiB of zeros (sparse): no cross-reference table, so a
  // renderer left to itself scans the whole file to rebuild one.
  const fs::path broken = WriteFile(temp() / "broken.pdf", "%PDF-1.4\n");
  ASSERT_EQ(::truncate(broken.c_str(), 1ll << 30), 0);
  const std::string letter = Letter().string();
  const RunResult fill = Preview({"--fill", broken.string(), letter});
  ASSERT_EQ(fill.exit_code, 1) << fill.err;  // one of two filled
  EXPECT_EQ(fill.json["previews"][0]["status"], "TooLarge");
  EXPECT_EQ(fill.json["previews"][1]["status"], "Ready");
}

TEST_F(PreviewDocumentsTest, APluginThatCrashesLoopsOrEatsMemoryCostsOnlyItsRendering) {
  REQUIRE_PREVIEW_BINARIES();
  const std::string letter = Letter().string();
  for (const char* fault : {"crashing", "looping", "greedy"}) {
    SCOPED_TRACE(fault);
    // The faulty plug-in beside a copy of the helper: each fill loses the
    // plug-in's rendering, the system renderer draws the page, and the
    // helper serves the next request as well.
    const fs::path folder = MakeDir(std::string("helper-") + fault);
    fs::copy_file(Binary("velmora-preview"), folder / "velmora-preview");
    fs::copy_file(fs::path(VELMORA_PDFIUM_FAULTY_PLUGINS_DIR) / fault / "libpdfium.so",
                  folder / "libpdfium.so");
    const std::string helper = (folder / "velmora-preview").string();
    const RunResult run = Preview({"--fill", "--helper", helper, letter, letter});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json["previews"][0]["status"], "Ready");
    EXPECT_EQ(run.json["previews"][1]["status"], "Ready");
  }
}

TEST_F(PreviewDocumentsTest, FillUsesAPdfiumPluginPlacedBesideTheHelper) {
  REQUIRE_PREVIEW_BINARIES();
  // A password-protected PDF whose "/Encrypt" lies beyond the first MiB
  // passes the byte check; then only the plug-in tells "needs a password"
  // (Protected, which the fill keeps) from the system renderer's plain
  // Unreadable, so the answer shows which renderer ran.
  const fs::path plain = WriteFile(
      temp() / "plain.pdf", preview::testing::MakePdf({{612, 792, std::string(2 << 20, 'A')}}));
  const fs::path locked = temp() / "locked.pdf";
  const std::string command = "qpdf --compress-streams=n --encrypt secret owner 256 -- '" +
                              plain.string() + "' '" + locked.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "qpdf is not installed";

  // A copy of the helper with the plug-in beside it, as a user places a
  // real libpdfium.so.
  const fs::path folder = MakeDir("helper");
  fs::copy_file(Binary("velmora-preview"), folder / "velmora-preview");
  fs::copy_file(VELMORA_PDFIUM_PLUGIN, folder / "libpdfium.so");
  const std::string helper = (folder / "velmora-preview").string();
  const std::string letter = Letter().string();

  const RunResult with_plugin = Preview({"--fill", "--helper", helper, locked.string(), letter});
  ASSERT_EQ(with_plugin.exit_code, 1) << with_plugin.err;  // one of two filled
  EXPECT_EQ(with_plugin.json["previews"][0]["status"], "Protected");
  EXPECT_EQ(with_plugin.json["previews"][1]["status"], "Ready");

  fs::remove(folder / "libpdfium.so");
  const RunResult without = Preview({"--fill", "--helper", helper, locked.string()});
  ASSERT_EQ(without.exit_code, 4) << without.err;  // nothing filled
  EXPECT_EQ(without.json["previews"][0]["status"], "Unreadable");
}

}  // namespace
}  // namespace velmora::e2e
