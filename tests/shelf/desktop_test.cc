// velmora-shelf under Xvfb: real drags into the real window, landed by the
// real helpers. The project's own drag source offers each row of the
// drag-target table and hostile offers; then programs none of us wrote
// drag: a file manager, an archive manager and (VELMORA_BROWSER_TESTS=1) a
// browser on a page served by nginx on loopback.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "imaging/image_codec.h"
#include "tests/shelf/desktop_session.h"
#include "tests/support/nginx_server.h"

using velmora::e2e::NginxServer;
#include "tests/temp_dir.h"

namespace velmora::shelf_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string OriginMark(const std::string& path) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// The one file in `folder` whose name matches `pattern`, or "".
std::string FindLanded(const std::string& folder, const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& e : fs::directory_iterator(folder)) {
    if (std::regex_match(e.path().filename().string(), re)) return e.path().string();
  }
  return {};
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string SmallPng() {
  std::vector<std::uint8_t> bgra(32 * 24 * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = static_cast<std::uint8_t>(i);
    bgra[i + 1] = 128;
    bgra[i + 2] = 200;
    bgra[i + 3] = 255;
  }
  std::vector<std::uint8_t> png;
  imaging::EncodePngMemory(bgra.data(), 32, 24, false, png);
  return std::string(png.begin(), png.end());
}

// A 4 x 4 24-bit BMP file.
std::string SmallBmp() {
  std::string bmp("BM\x66\0\0\0\0\0\0\0\x36\0\0\0", 14);
  bmp += std::string("\x28\0\0\0\x04\0\0\0\x04\0\0\0\x01\0\x18\0", 16);
  bmp += std::string("\0\0\0\0\x30\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0", 24);
  for (int row = 0; row < 4; ++row) bmp += std::string("\0\0\xff\0\xff\0\xff\0\0\xff\xff\xff", 12);
  return bmp;
}

class ShelfDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    into_ = work_.path() + "/into";
    fs::create_directories(into_);
    std::string problem;
    if (SystemProgram("Xvfb").empty() || SystemProgram("xdotool").empty()) {
      GTEST_SKIP() << "Xvfb or xdotool is not installed (./scripts/setup installs them)";
    }
    ASSERT_TRUE(desktop_.Start(work_.path(), &problem)) << problem;
    source_ = BuildProgram("velmora-test-drag-source");
    ASSERT_FALSE(source_.empty());
  }

  void StartShelf(bool allow_http = false) {
    std::string problem;
    ASSERT_TRUE(desktop_.StartShelf(into_, allow_http, &problem)) << problem;
  }

  // Our own source drags `arguments` onto the drop zone; its output.
  std::string Drag(const std::string& arguments) {
    Shell("xdotool mousemove " + std::to_string(desktop_.drop_x()) + " " +
              std::to_string(desktop_.drop_y()),
          5);
    std::string out;
    Shell(Quote(source_) + " " + arguments, 40, &out);
    return out;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = work_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Waits for the log line that says item `k` of drop `n` was saved (a
  // picture's drop ends only after its watch for late copies). When it does
  // not come, the screen is kept beside the build for a person to look at.
  bool WaitForItem(int n, int k, seconds limit = seconds(60)) {
    if (desktop_.WaitForLog(
            "drop " + std::to_string(n) + " item " + std::to_string(k) + ": Completed", limit)) {
      return true;
    }
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    desktop_.Screenshot(std::string(VELMORA_BIN_DIR) + "/../shelf-failed-" + name + ".png");
    ADD_FAILURE() << "no item " << k << " of drop " << n << "; the programs said:\n"
                  << desktop_.ProgramLogs();
    return false;
  }

  testing::TempDir work_;
  DesktopSession desktop_;
  std::string into_;
  std::string source_;
};

TEST_F(ShelfDesktopTest, OwnSourceLandsEveryRowOfTheTable) {
  NginxServer nginx;
  std::string problem;
  fs::create_directories(work_.path() + "/www");
  std::ofstream(work_.path() + "/www/file.bin", std::ios::binary) << std::string(300000, 'w');
  if (!nginx.Start(work_.path() + "/nginx",
                   "server { listen 127.0.0.1:@HTTP@; root " + work_.path() + "/www; }",
                   &problem)) {
    GTEST_SKIP() << problem;
  }
  StartShelf(/*allow_http=*/true);
  const std::string web = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  const std::string a = File("a.txt", "alpha"), b = File("b b.txt", "beta");
  const std::string moz = File("moz", Utf16(web + "/pictures/notes.txt\nNotes"));
  const std::string png = File("picture.png", SmallPng());
  const std::string bmp = File("picture.bmp", SmallBmp());
  struct Row {
    const char* what;
    std::string arguments;
    std::string landed;  // a pattern of the landed file's name
    std::string content;
    std::string origin;
  };
  const Row rows[] = {
      {"file URIs",
       "--offer 'text/uri-list=file://" + a + "\r\nfile://" + work_.path() +
           "/b%20b.txt\r\n' --offer UTF8_STRING=ignored",
       "b b\\.txt", "beta", ""},
      {"direct save with the picture's address",
       "--direct-save 'notes.txt=written by the source' --offer text/x-moz-url=@" + moz,
       "notes\\.txt", "written by the source", web + "/pictures/notes.txt"},
      {"direct save refused, the original bytes",
       "--direct-save photo.jpg=x --direct-save-reply F --offer application/octet-stream=ORIGINAL",
       "photo\\.jpg", "ORIGINAL", ""},
      {"PNG data", "--offer image/png=@" + png, "拖入图片_.*\\.png", SmallPng(), ""},
      {"a BMP picture", "--offer image/bmp=@" + bmp + " --offer text/plain=no", "拖入图片_.*\\.png",
       "", ""},
      {"a link", "--offer '_NETSCAPE_URL=" + web + "/file.bin\nA file' --offer text/html=x",
       "file\\.bin", std::string(300000, 'w'), web + "/file.bin"},
      {"other data", "--offer 'text/plain;charset=utf-8=@" + File("text", "pasted text") + "'",
       "拖入数据_.*\\.txt", "pasted text", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Pictures are named by the second they land; two in one second would
    // be told apart only by " (2)".
    for (const auto& e : fs::directory_iterator(into_)) fs::remove(e.path());
    EXPECT_NE(Drag(row.arguments).find("finished accepted=1"), std::string::npos);
    ASSERT_TRUE(WaitForItem(++n, 1)) << desktop_.Log();
    const std::string landed = FindLanded(into_, row.landed);
    ASSERT_FALSE(landed.empty()) << desktop_.Log();
    if (!row.content.empty()) {
      EXPECT_EQ(ReadFile(landed), row.content);
    }
    if (!row.origin.empty()) {
      EXPECT_EQ(OriginMark(landed), row.origin);
    }
  }
  // Every landed picture got its thumbnail from the one preview helper.
  EXPECT_TRUE(desktop_.WaitForLog("拖入图片_", seconds(20)));
  EXPECT_TRUE(
      std::regex_search(desktop_.Log(), std::regex("preview [^\n]*拖入图片_[^\n]*: status 2 ")))
      << desktop_.Log();
  EXPECT_EQ(desktop_.StopShelf(), 0) << desktop_.Log();
}

TEST_F(ShelfDesktopTest, HostileOffersAreRefusedOrLandAndTheShelfStaysUp) {
  StartShelf();
  const std::string kept = File("kept.txt", "kept");
  std::string many;
  for (int i = 0; i < 100000; ++i)
    many += "file://" + work_.path() + "/gone-" + std::to_string(i) + "\r\n";
  many += "file://" + kept + "\r\n";
  const std::string list = File("many.txt", many);
  std::string huge("\x89PNG\r\n\x1a\n", 8);
  huge += std::string(40 << 20, 'h');
  const std::string huge_png = File("huge.png", huge);
  struct Offer {
    const char* what;
    std::string arguments;
    std::string log;  // what the shelf says
  };
  const Offer offers[] = {
      {"100,000 URIs", "--offer text/uri-list=@" + list, "note: 100000 of the 100001 entries"},
      {"not URIs", "--offer 'text/uri-list=not a uri\r\n/etc/passwd\r\n'",
       "refused: none of the 2 entries"},
      {"devices", "--offer 'text/uri-list=file:///dev/zero\r\nfile:///dev/tty\r\n'",
       "(a device, not a file)"},
      {"a direct-save name climbing out", "--direct-save '../../../escaped.txt=climbing'",
       "drop 2 escaped.txt: landing"},
      {"a direct-save name with a folder", "--direct-save '/etc/x/abs.txt=absolute'",
       "drop 3 abs.txt: landing"},
      {"huge image data", "--offer image/png=@" + huge_png, "drop 4 PNG picture: landing"},
      {"a source that dies at the drop", "--offer text/uri-list=@" + list + " --die-at drop",
       "refused: the source did not hand over text/uri-list"},
      {"a source that dies when asked", "--offer image/png=@" + huge_png + " --die-at request",
       "refused: the source did not hand over image/png"},
  };
  for (const Offer& offer : offers) {
    SCOPED_TRACE(offer.what);
    const std::size_t from = desktop_.LogSize();
    const std::string said = Drag(offer.arguments);
    EXPECT_TRUE(desktop_.WaitForLog(offer.log, seconds(30), from))
        << desktop_.Log(from) << "\nthe drag source said: " << said;
    ASSERT_TRUE(desktop_.ShelfAlive()) << desktop_.Log();
  }
  ASSERT_TRUE(WaitForItem(4, 1));
  EXPECT_EQ(ReadFile(into_ + "/kept.txt"), "kept");
  EXPECT_EQ(ReadFile(into_ + "/escaped.txt"), "climbing");
  EXPECT_EQ(ReadFile(into_ + "/abs.txt"), "absolute");
  EXPECT_FALSE(fs::exists(work_.path() + "/escaped.txt"));
  // The helper keeps PNG data as it came; the preview says it cannot show it.
  EXPECT_EQ(fs::file_size(FindLanded(into_, "拖入图片_.*\\.png")), huge.size());
  // After all that, an ordinary drop still lands.
  const std::size_t from = desktop_.LogSize();
  Drag("--offer 'text/uri-list=file://" + File("after.txt", "after") + "\r\n'");
  EXPECT_TRUE(desktop_.WaitForLog("after.txt -> " + into_ + "/after.txt", seconds(30), from))
      << desktop_.Log(from);
  EXPECT_EQ(desktop_.StopShelf(), 0) << desktop_.Log();
}

TEST_F(ShelfDesktopTest, SeveralDropsAtOnceWaitForASlot) {
  StartShelf();
  // Files a writer still holds open: each drop keeps its transfer slot
  // until its writer is done, so the fourth waits for one. The writers
  // finish only when told, however long the drags take.
  const std::string release = work_.path() + "/release-writers";
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(File("busy-" + std::to_string(i) + ".txt", ""));
    Shell("(exec 3>>" + Quote(files.back()) + "; while [ ! -e " + Quote(release) +
              " ]; do sleep 0.1; done; echo done >&3) >/dev/null 2>&1 &",
          5);
  }
  for (const std::string& f : files) Drag("--offer 'text/uri-list=file://" + f + "\r\n'");
  EXPECT_TRUE(desktop_.WaitForLog("Queued (waiting for a transfer slot)", seconds(20)))
      << desktop_.Log();
  std::ofstream{release};
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(WaitForItem(n, 1)) << n;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ReadFile(into_ + "/busy-" + std::to_string(i) + ".txt"), "done\n");
  }
}

TEST_F(ShelfDesktopTest, CancelDropStopsADropThatWaits) {
  StartShelf();
  // A file its writer holds open for long: the drop waits for it until the
  // "Cancel drop" button of its row (the newest, at the top) is pressed.
  const std::string busy = File("busy.txt", "");
  std::string writer;
  Shell("(exec 3>>" + Quote(busy) + "; exec sleep 30) >/dev/null 2>&1 & echo $!", 5, &writer);
  Drag("--offer 'text/uri-list=file://" + busy + "\r\n'");
  ASSERT_TRUE(desktop_.WaitForLog("drop 1 busy.txt: Preparing", seconds(20))) << desktop_.Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Shell("xdotool mousemove 1192 198 click 1", 5);
  EXPECT_TRUE(desktop_.WaitForLog("drop 1 busy.txt: Cancelled", seconds(20))) << desktop_.Log();
  EXPECT_FALSE(fs::exists(into_ + "/busy.txt"));
  Shell("kill " + writer, 5);
}

TEST_F(ShelfDesktopTest, PasteLandsLikeADropAndAThumbnailOpensLarger) {
  StartShelf();
  const std::string png = File("pasted.png", SmallPng());
  Shell("(" + Quote(source_) + " --clipboard 15 --offer image/png=@" + Quote(png) +
            " >/dev/null 2>&1 &); sleep 0.5",
        5);
  Shell("xdotool windowfocus --sync " + desktop_.shelf_window() + " key ctrl+v", 10);
  ASSERT_TRUE(WaitForItem(1, 1)) << desktop_.Log();
  EXPECT_NE(desktop_.Log().find("paste offers: "), std::string::npos);
  EXPECT_EQ(ReadFile(FindLanded(into_, "拖入图片_.*\\.png")), SmallPng());
  ASSERT_TRUE(desktop_.WaitForLog(": status 2 ", seconds(20))) << desktop_.Log();
  // The newest drop's first thumbnail, at the top of the rows.
  Shell("xdotool mousemove 754 272 click 1", 5);
  EXPECT_TRUE(desktop_.WaitForLog("large preview ", seconds(20))) << desktop_.Log();
  EXPECT_NE(desktop_.Log().find("large preview " + into_), std::string::npos) << desktop_.Log();
}

TEST_F(ShelfDesktopTest, RealDesktopProgramsLandWhatTheUserExpects) {
  const std::string pcmanfm = SystemProgram("pcmanfm");
  const std::string xarchiver = SystemProgram("xarchiver");
  if (pcmanfm.empty() || xarchiver.empty()) GTEST_SKIP() << "pcmanfm or xarchiver missing";
  StartShelf();
  // A file manager: two files selected, dragged by one of them.
  const std::string folder = work_.path() + "/folder";
  fs::create_directories(folder);
  std::ofstream(folder + "/one.txt") << "first file\n";
  std::ofstream(folder + "/two.csv") << "a,b\n1,2\n";
  const std::string start_pcmanfm = Quote(pcmanfm) + " --no-desktop " + Quote(folder);
  desktop_.StartProgram(start_pcmanfm);
  ASSERT_TRUE(desktop_.MoveWindow("pcmanfm", 0, 0)) << "pcmanfm did not show";
  // A rubber band around the icons selects both, and dragging one drags
  // the selection. pcmanfm lists the folder some time after its window
  // shows (longer on a busy machine): a drag that started before the icons
  // were there reaches the shelf as nothing, and is made again. A pcmanfm
  // whose window went away is started again (seen once on a loaded machine,
  // with nothing in its log).
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (Shell("xdotool search --onlyvisible --class pcmanfm", 5) != 0) {
      desktop_.StartProgram(start_pcmanfm);
      desktop_.MoveWindow("pcmanfm", 0, 0);
      continue;
    }
    Shell(
        "xdotool mousemove 480 300 mousedown 1 sleep 0.1 mousemove 300 150 sleep 0.1 "
        "mousemove 165 70 sleep 0.2 mouseup 1 sleep 0.3",
        5);
    desktop_.DragToShelf(208, 97);
    if (desktop_.WaitForLog("drop offers:", seconds(3))) break;
  }
  ASSERT_TRUE(WaitForItem(1, 2)) << desktop_.Log();
  EXPECT_EQ(ReadFile(into_ + "/one.txt"), "first file\n");
  EXPECT_EQ(ReadFile(into_ + "/two.csv"), "a,b\n1,2\n");
  desktop_.StopPrograms();

  // An archive manager: a member of a zip, saved by the source itself.
  const std::string zipped = work_.path() + "/zipped";
  fs::create_directories(zipped);
  std::ofstream(zipped + "/member.md") << "# Inside\nthe archive\n";
  ASSERT_EQ(Shell("cd " + Quote(zipped) + " && zip -q ../archive.zip member.md", 10), 0);
  desktop_.StartProgram(Quote(xarchiver) + " " + Quote(work_.path() + "/archive.zip"));
  ASSERT_TRUE(desktop_.MoveWindow("xarchiver", 0, 0)) << "xarchiver did not show";
  const std::size_t before = desktop_.LogSize();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Shell("xdotool mousemove 265 152 click 1 sleep 0.3", 5);
    desktop_.DragToShelf(265, 152);
    if (desktop_.WaitForLog("drop offers:", seconds(3), before)) break;
  }
  ASSERT_TRUE(WaitForItem(2, 1)) << desktop_.Log();
  EXPECT_EQ(ReadFile(into_ + "/member.md"), "# Inside\nthe archive\n");
  EXPECT_NE(desktop_.Log().find("drop offers: XdndDirectSave0"), std::string::npos);
  EXPECT_TRUE(desktop_.WaitForLog("preview " + into_ + "/member.md: status 2", seconds(20)));
  desktop_.StopPrograms();

  // The shelf after the drops, for people to see.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const char* out = std::getenv("VELMORA_SHELF_SCREENSHOT");
  const std::string png = out != nullptr && *out != '\0'
                              ? out
                              : std::string(VELMORA_BIN_DIR) + "/../shelf-after-drops.png";
  ASSERT_TRUE(desktop_.Screenshot(png, desktop_.shelf_window()));
  EXPECT_GT(fs::file_size(png), 10000u);
  EXPECT_EQ(desktop_.StopShelf(), 0) << desktop_.Log();
}

}  // namespace
}  // namespace velmora::shelf_test

namespace velmora::shelf_test {
namespace {

// A browser, only with VELMORA_BROWSER_TESTS=1: it is large to install and
// slow to start on two cores. firefox-esr shows a page from nginx on
// loopback; its picture and its link are dragged into the shelf.
TEST_F(ShelfDesktopTest, BrowserDragsAPictureAndALink) {
  const char* wanted = std::getenv("VELMORA_BROWSER_TESTS");
  if (wanted == nullptr || std::string(wanted) != "1") {
    GTEST_SKIP() << "set VELMORA_BROWSER_TESTS=1 to drag from a browser";
  }
  const std::string firefox = SystemProgram("firefox-esr");
  if (firefox.empty()) GTEST_SKIP() << "firefox-esr is not installed";
  const std::string www = work_.path() + "/www";
  fs::create_directories(www);
  std::ofstream(www + "/cat.png", std::ios::binary) << SmallPng();
  std::ofstream(www + "/file.bin", std::ios::binary) << std::string(200000, 'f');
  std::ofstream(www + "/page.html")
      << "<!doctype html><html><head><title>Shelf test page</title><style>"
         "body{margin:0} img{position:absolute;left:0;top:0;width:400px;height:300px}"
         "a{position:absolute;left:0;top:380px;font-size:40px}</style></head><body>"
         "<img src=\"cat.png\" alt=\"cat\"><a href=\"file.bin\">a link</a></body></html>";
  NginxServer nginx;
  std::string problem;
  ASSERT_TRUE(nginx.Start(work_.path() + "/nginx",
                          "server { listen 127.0.0.1:@HTTP@; root " + www +
                              "; types { text/html html; image/png png; } }",
                          &problem))
      << problem;
  StartShelf(/*allow_http=*/true);
  const std::string web = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  // A profile of its own, without first-run pages, updates or a session to
  // restore.
  const std::string profile = work_.path() + "/profile";
  fs::create_directories(profile);
  std::ofstream(profile + "/user.js")
      << "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
         "user_pref(\"startup.homepage_welcome_url\", \"\");\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
         "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"app.update.enabled\", false);\n"
         "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
         "user_pref(\"browser.tabs.warnOnClose\", false);\n";
  desktop_.StartProgram(Quote(firefox) + " --no-remote --new-instance --profile " + Quote(profile) +
                        " " + Quote(web + "/page.html"));
  std::string id;
  Shell("xdotool search --sync --name 'Shelf test page' | head -1", 90, &id);
  ASSERT_FALSE(id.empty()) << "firefox did not show the page";
  while (!id.empty() && id.back() == '\n') id.pop_back();
  Shell("xdotool windowmove " + id + " 0 0 windowsize " + id + " 660 760", 10);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The page starts below the browser's own bars; the picture fills its
  // top 300 pixels, so its middle is below any toolbar.
  desktop_.DragToShelf(200, 260);
  ASSERT_TRUE(WaitForItem(1, 1, seconds(60))) << desktop_.Log();
  const std::string picture = FindLanded(into_, "cat.*\\.png");
  ASSERT_FALSE(picture.empty()) << desktop_.Log();
  EXPECT_EQ(ReadFile(picture), SmallPng()) << "not the original file";
  EXPECT_EQ(OriginMark(picture), web + "/cat.png");
  EXPECT_NE(desktop_.Log().find("XdndDirectSave0"), std::string::npos);

  // The link's 40-pixel text, 380 pixels down the page, under about 85
  // pixels of tabs and address bar.
  desktop_.DragToShelf(50, 85 + 380 + 25);
  ASSERT_TRUE(WaitForItem(2, 1, seconds(60))) << desktop_.Log();
  EXPECT_EQ(ReadFile(into_ + "/file.bin"), std::string(200000, 'f'));
  EXPECT_EQ(OriginMark(into_ + "/file.bin"), web + "/file.bin");
  const char* out = std::getenv("VELMORA_SHELF_BROWSER_SCREENSHOT");
  if (out != nullptr && *out != '\0') desktop_.Screenshot(out);
  EXPECT_EQ(desktop_.StopShelf(), 0) << desktop_.Log();
}

}  // namespace
}  // namespace velmora::shelf_test
