// A small harness for the end-to-end tests: runs the real binaries of the
// build (velmora-host and the helpers it starts) in a temporary folder and
// hands back the exit code, the output and the parsed JSON of `--json`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora::e2e {

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed; -1 when it did not start
  bool timed_out = false;
  std::string out;
  std::string err;
  nlohmann::json json;  // stdout parsed as JSON; null when it is not JSON
};

// The build's bin folder and a binary in it.
std::filesystem::path BinDir();
std::filesystem::path Binary(const std::string& name);
bool BinaryExists(const std::string& name);

// Called every few milliseconds with the program's pid while it runs, so a
// test can act on it (send it a signal once something has happened).
using WhileRunning = std::function<void(int pid)>;

// Runs `program` with `args`, stdout and stderr captured, in `work_dir`.
// A program that runs longer than `timeout` is killed.
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& work_dir,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     const WhileRunning& while_running = {});

// A fresh temporary folder per test, removed afterwards, and a fresh private
// object folder ($XDG_RUNTIME_DIR) and thumbnail cache ($XDG_CACHE_HOME)
// inside it, both restored afterwards.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& temp() const { return temp_; }
  // A new subfolder of temp().
  std::filesystem::path MakeDir(const std::string& name);
  std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& bytes);
  static std::string ReadFile(const std::filesystem::path& path);

 public:
  // ReadFile, for the harness's own use outside a test.
  static std::string ReadFileForHarness(const std::filesystem::path& path);

 protected:
  // velmora-host with `args` (the subcommand first), run in temp().
  RunResult RunHost(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60),
                    const WhileRunning& while_running = {});

  // `velmora-host drop --json --into <into> args...`.
  RunResult RunDrop(const std::filesystem::path& into, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::filesystem::path temp_;
  std::optional<std::string> saved_runtime_dir_;
  std::optional<std::string> saved_cache_home_;
};

// Skips the test when a binary the test needs has not been built.
#define VELMORA_REQUIRE_BINARY(name)                                               \
  do {                                                                             \
    if (!::velmora::e2e::BinaryExists(name)) GTEST_SKIP() << name << " not built"; \
  } while (0)

}  // namespace velmora::e2e
