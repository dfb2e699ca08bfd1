// The state file read as a stream: the same sections as a whole read,
// whatever falls on the reader's 64 KiB buffer boundaries.
#include "host/serving/state_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/drop/drop_report.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

class StateReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("velmora-state-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::u16string& text, bool bom = true) {
    const std::string path = (folder_ / "state.ini").string();
    std::ofstream(path, std::ios::binary)
        << (bom ? "\xFF\xFE" : "") << platform::ToUtf16LeBytes(text);
    return path;
  }

  static std::u16string Item(int n, const std::u16string& name) {
    return u"\r\n[Item:" + platform::FromUtf8(std::to_string(n)) + u"]\r\nId=item-" +
           platform::FromUtf8(std::to_string(n)) + u"\r\nName=" + name +
           u"\r\nStatus=Completed\r\n";
  }

  fs::path folder_;
};

TEST_F(StateReaderTest, StreamedSectionsAreTheWholeFilesWhateverTheBufferCuts) {
  // Names of every length from 1 to 60 units (some with a pair of
  // surrogates), so that lines end at every offset of the 64 KiB buffer.
  std::u16string text = u"[Batch]\r\nProtocol=2\r\nStatus=Receiving\r\nItemCount=3000\r\n";
  for (int i = 0; i < 3000; ++i) {
    std::u16string name(static_cast<std::size_t>(1 + i % 60), u'a' + i % 26);
    if (i % 7 == 0) name += u"\U0001F600季";
    text += Item(i + 1, name);
  }
  const std::string path = Write(text);
  ASSERT_GT(fs::file_size(path), 3u * 64 * 1024);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const StateFile whole = ParseStateFile(bytes);
  ASSERT_EQ(whole.items.size(), 3000u);

  StateReader reader;
  ASSERT_TRUE(reader.Open(path));
  StateSection section;
  ASSERT_TRUE(reader.Next(&section));
  EXPECT_EQ(section.name, "Batch");
  EXPECT_EQ(section.keys, whole.batch.keys);
  for (std::size_t i = 0; i < whole.items.size(); ++i) {
    ASSERT_TRUE(reader.Next(&section)) << i;
    EXPECT_EQ(section.name, "Item:" + std::to_string(i + 1));
    ASSERT_EQ(section.keys, whole.items[i].keys) << i;
  }
  EXPECT_FALSE(reader.Next(&section));
  EXPECT_EQ(whole.items[7].Get("Name"), std::string(8, 'h') + "\xF0\x9F\x98\x80季");
}

TEST_F(StateReaderTest, FilesThatAreNotWholeOrNotStateFiles) {
  // No byte-order mark: not a state file. A missing file: none.
  EXPECT_FALSE(StateReader().Open(Write(u"[Batch]\r\nStatus=Completed\r\n", false)));
  EXPECT_FALSE(StateReader().Open((folder_ / "missing.ini").string()));
  EXPECT_FALSE(ReadStateFile((folder_ / "missing.ini").string()).present);
  // The last line without its CR LF, lines before the first section and
  // lines without "=" are taken as a whole read takes them.
  const StateFile state = ReadStateFile(
      Write(u"junk=1\r\n[Batch]\r\nno equals\r\nStatus=Failed\r\n[Item:001]\r\nName=x"));
  EXPECT_TRUE(state.present);
  EXPECT_EQ(state.batch.keys.size(), 1u);
  EXPECT_EQ(state.batch.Get("Status"), "Failed");
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].Get("Name"), "x");
  // A byte-order mark and nothing else: a state file of no sections.
  EXPECT_TRUE(ReadStateFile(Write(u"")).present);
  // Stops when asked to.
  int seen = 0;
  ForEachStateSection(Write(u"[Batch]\r\n[Item:001]\r\n[Item:002]\r\n"),
                      [&](const StateSection&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(DropExitCodeTest, TheTableOfTheHelp) {
  struct Case {
    DropEnd end;
    const char* batch;  // nullptr: no state file
    int code;
  };
  const Case cases[] = {
      {{.helper_exit = 0}, "Completed", 0},
      {{.helper_exit = 0}, "NeedsAttention", 1},
      {{.helper_exit = 0}, "Cancelled", 1},  // cancelled after something was saved
      {{.helper_exit = 4}, "Failed", 4},
      {{.helper_exit = 3}, "Failed", 3},
      {{.helper_exit = 5}, nullptr, 5},
      {{.helper_exit = 0}, nullptr, 0},
      {{.helper_exit = 124, .timed_out = true}, "Receiving", 124},
      {{.helper_exit = 0, .interrupted = true}, "Cancelled", 130},
      {{.helper_exit = 4, .interrupted = true}, "Cancelled", 130},
  };
  for (const Case& c : cases) {
    BatchOutcome batch;
    batch.present = c.batch != nullptr;
    batch.status = c.batch != nullptr ? c.batch : "";
    EXPECT_EQ(DropExitCode(c.end, batch), c.code) << (c.batch ? c.batch : "none");
  }
}

}  // namespace
}  // namespace velmora::host
