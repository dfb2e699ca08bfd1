// Landing faults that only the real binaries show: a target folder whose
// flush fails after the final rename, injected into the real velmora-transfer
// with strace (a failing fsync cannot be produced for real).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/transfer_support.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

class TransferLandingTest : public TransferE2eTest {
 protected:
  void SetUp() override {
    TransferE2eTest::SetUp();
    if (!BinaryExists("velmora-host") || !BinaryExists("velmora-transfer")) {
      GTEST_SKIP() << "velmora-host or velmora-transfer not built";
    }
  }

  // A stand-in for velmora-transfer that runs it under strace, every fsync
  // of the target folder failing with EIO (strace -P picks the syscalls on
  // descriptors of that path only, so the part file's own flush succeeds).
  // Empty when strace is missing or may not trace here.
  std::string FailingFolderFlush() {
    if (RunProgram("/bin/sh", {"-c", "strace -qq -o /dev/null true"}, temp()).exit_code != 0) {
      return {};
    }
    const fs::path script = temp() / "transfer-under-strace";
    // LeakSanitizer cannot run under a tracer; the ASan build's other checks
    // still do.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                          << "exec strace -f -qq -o /dev/null -P '" << target().string()
                          << "' -e trace=fsync -e inject=fsync:error=EIO '"
                          << Binary("velmora-transfer").string() << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
};

// The rename has happened when the folder's flush fails: the whole file
// stands under its name, so the item is saved, needing attention, never
// failed (a retry would land a second copy).
TEST_F(TransferLandingTest, AFailedFlushOfTheTargetFolderSavesTheItemWithAttention) {
  const std::string transfer = FailingFolderFlush();
  if (transfer.empty()) GTEST_SKIP() << "strace cannot trace here";
  const std::string content(70000, 'x');
  const std::string source = Source("report.txt", content);
  for (const char* medium : {"stream", "hglobal"}) {
    fs::remove_all(target());
    fs::create_directory(target());
    const nlohmann::json j =
        Drop({"--virtual", source, "--virtual-medium", medium, "--transfer", transfer});
    EXPECT_EQ(j["ExitCode"], 0) << medium;
    EXPECT_EQ(j["Status"], "NeedsAttention") << medium;
    EXPECT_EQ(j["Error"], "部分项目保存失败。") << medium;
    ASSERT_EQ(j["Items"].size(), 1u) << medium;
    const nlohmann::json& item = j["Items"][0];
    EXPECT_EQ(item["Status"], "NeedsAttention");
    EXPECT_EQ(item["ErrorCode"], "VirtualWriteFailed");
    EXPECT_TRUE(item["Error"].get<std::string>().starts_with("保存虚拟文件失败：0x8007045D "))
        << item["Error"];
    EXPECT_EQ(item["FinalPath"], (target() / "report.txt").string());
    EXPECT_EQ(item["Done"], 70000);
    // The complete file stays where the rename put it; no part file is left.
    EXPECT_EQ(ReadFile(target() / "report.txt"), content) << medium;
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target())) ++entries;
    EXPECT_EQ(entries, 1) << medium;
  }
}

}  // namespace
}  // namespace velmora::e2e
