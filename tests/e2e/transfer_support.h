// Support for the end-to-end tests of velmora-transfer.
//
// Every test gets its own XDG_RUNTIME_DIR (0700) and XDG_DATA_HOME inside its
// temporary folder, inherited by velmora-host and velmora-transfer, so the
// session-wide transfer slots and the credential key of one test never meet
// another test's when ctest runs them in parallel.
//
// Most tests drive a drop through `velmora-host drop --json`. Tests that must
// act while the helper runs (hold every slot, write the cancel file while it
// queues, prepare a retry credential) use DirectDrop instead: the drop
// server in this process, the request files written here and the helper
// started directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/serving/drop_server.h"
#include "host/serving/state_file.h"
#include "platform/process/child_process.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/helper_files.h"

namespace velmora::e2e {

class TransferE2eTest : public E2eTest {
 protected:
  void SetUp() override;

  // `velmora-host drop --json --into target() args...`; fails the test when
  // the output is not JSON.
  nlohmann::json Drop(const std::vector<std::string>& args);

  // A file of `bytes` in temp()/sources, for --virtual.
  std::string Source(const std::string& name, const std::string& bytes);

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& runtime() const { return runtime_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path runtime_;
};

// "0x%08X" and the message text, as the helper writes HResultText for the
// codes whose text does not depend on the locale.
std::string HResultTextOf(std::uint32_t hr);

// One drop run by the test itself.
class DirectDrop {
 public:
  // Work files go to `work` (created); the drop lands in `target`.
  DirectDrop(const std::filesystem::path& work, const std::filesystem::path& target,
             std::string adapter);

  host::DropServer& server() { return server_; }
  // Request keys beyond the defaults; an empty value removes the key.
  std::map<std::string, std::string>& keys() { return keys_; }

  // Starts the server (unless `serve` is false), writes the request and
  // marshal files and starts velmora-transfer.
  void Start(bool serve = true);

  // Polls the state file until the batch status is `status` or the helper
  // has ended; true when the status was seen.
  bool WaitForBatchStatus(const std::string& status,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the helper's exit code; -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool Running();

  host::StateFile State() const { return host::ReadStateFile(files_.state.string()); }
  void WriteCancel(const std::string& text) const;

  const std::filesystem::path& request() const { return files_.request; }
  const std::filesystem::path& marshal() const { return files_.marshal; }
  const std::filesystem::path& ready() const { return files_.ready; }
  const std::filesystem::path& retry() const { return files_.retry; }

 private:
  HelperFiles files_;
  std::filesystem::path target_;
  std::string adapter_;
  std::map<std::string, std::string> keys_;
  host::DropServer server_;
  platform::ChildProcess child_;
  int exit_code_ = -1;
  bool ended_ = false;
};

// Offers for DirectDrop: a descriptor of one file `name` declaring `size`
// bytes, and (OfferVirtualFile) its content as a global-memory block.
void OfferDescriptor(host::DropServer& server, const std::u16string& name, std::uint64_t size);
void OfferVirtualFile(host::DropServer& server, const std::u16string& name,
                      const std::string& bytes);

// A stream of `size` bytes of `fill`, served `chunk` bytes at a time with
// `delay` before each: a copy that lasts while a test looks on.
host::Offer SlowStream(std::size_t size, std::uint32_t chunk, std::chrono::milliseconds delay);

}  // namespace velmora::e2e
