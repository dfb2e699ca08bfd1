/*
 * Drives transfers for end-to-end tests, either through the host command and its JSON report or by
 * starting the helper directly against a drop server in this process. A direct drop writes its
 * files first and then launches the child; the later polling calls share one stored exit code. The
 * remaining functions build the offers such a server hands out: a file descriptor block, its
 * contents and a slow stream.
 */
#include "tests/e2e/transfer_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/text.h"

namespace velmora::e2e {

namespace fs = std::filesystem;

void TransferE2eTest::SetUp() {
  E2eTest::SetUp();
  runtime_ = UsePrivateSessionFolders(temp());
  target_ = MakeDir("target");
}

nlohmann::json TransferE2eTest::Drop(const std::vector<std::string>& args) {
  const RunResult r = RunDrop(target_, args);
  EXPECT_FALSE(r.json.is_null()) << "exit " << r.exit_code << "\n" << r.out << "\n" << r.err;
  // The failure is already recorded; an empty object lets callers use value() with a default,
  // which would throw on null.
  if (r.json.is_null()) return nlohmann::json::object();
  // A report without the key compares as -1.
  EXPECT_EQ(r.json.value("HostExitCode", -1), r.exit_code);
  return r.json;
}

std::string TransferE2eTest::Source(const std::string& name, const std::string& bytes) {
  return WriteFile(temp() / "sources" / name, bytes).string();
}

std::string HResultTextOf(std::uint32_t hr) {
  struct Known {
    std::uint32_t hr;
    const char* text;
  };
  static const Known kKnown[] = {
      {0x8007000Du, "The data is invalid."},
      {0x80040064u, "Invalid FORMATETC structure"},
      {0x80004001u, "Not implemented"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", hr);
  for (const Known& k : kKnown) {
    if (k.hr == hr) return std::string(code) + " " + k.text;
  }
  // Codes outside the table give the hex form alone.
  return code;
}

DirectDrop::DirectDrop(const fs::path& work, const fs::path& target, std::string adapter)
    : files_(work), target_(target), adapter_(std::move(adapter)) {}

void DirectDrop::Start(bool serve) {
  if (serve) {
    ASSERT_EQ(server_.Start(), S_OK);
    const auto packet = server_.MarshalBytes();
    // The temporary stream closes at the end of the statement, so the packet is complete on disk
    // before the helper starts.
    std::ofstream(files_.marshal, std::ios::binary)
        .write(reinterpret_cast<const char*>(packet.data()),
               static_cast<std::streamsize>(packet.size()));
  }
  std::ofstream(files_.request, std::ios::binary)
      << RequestText(files_, "direct-0123456789", adapter_, target_, keys_);
  ASSERT_EQ(
      platform::ChildProcess::Start(
          {Binary("velmora-transfer").string(), "--request", files_.request.string()}, &child_),
      S_OK);
}

bool DirectDrop::Running() {
  if (!child_.running()) return false;
  // The end is latched: after one S_OK the child is not waited on again and exit_code_ keeps its
  // value.
  if (!ended_) ended_ = child_.TryWait(&exit_code_) == S_OK;
  return !ended_;
}

bool DirectDrop::WaitForBatchStatus(const std::string& status, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (State().batch.Get("Status") == status) return true;
    // Read once more, because the helper may have written its last status between the read above
    // and its end.
    if (!Running()) return State().batch.Get("Status") == status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int DirectDrop::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // Tested only while the child runs, so a helper that has ended still gives its code after the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      child_.Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void DirectDrop::WriteCancel(const std::string& text) const {
  std::ofstream(files_.cancel, std::ios::binary | std::ios::trunc) << text;
}

void OfferDescriptor(host::DropServer& server, const std::u16string& name, std::uint64_t size) {
  // A little-endian count of one, then one FILEDESCRIPTORW of 592 bytes.
  std::vector<std::uint8_t> block(4 + 592, 0);
  block[0] = 1;
  block[4] = 0x40;  // FD_FILESIZE
  // The high half precedes the low one, each little-endian: size 0x100000002 puts 1 in block[68]
  // and 2 in block[72].
  for (int i = 0; i < 4; ++i) {
    block[4 + 64 + i] = static_cast<std::uint8_t>((size >> 32) >> (8 * i));
    block[4 + 68 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  // The name field holds 260 units; stopping at 259 leaves the terminating zero.
  for (std::size_t k = 0; k < name.size() && k < 259; ++k) {
    block[4 + 72 + 2 * k] = static_cast<std::uint8_t>(name[k]);
    block[4 + 72 + 2 * k + 1] = static_cast<std::uint8_t>(name[k] >> 8);
  }
  host::Offer descriptor;
  descriptor.bytes = std::move(block);
  server.OfferRegistered(u"FileGroupDescriptorW", -1, std::move(descriptor));
}

void OfferVirtualFile(host::DropServer& server, const std::u16string& name,
                      const std::string& bytes) {
  OfferDescriptor(server, name, bytes.size());
  host::Offer content;
  content.bytes.assign(bytes.begin(), bytes.end());
  // Index 0 ties the content to the descriptor's only file.
  server.OfferRegistered(u"FileContents", 0, std::move(content));
}

}  // namespace velmora::e2e

namespace velmora::e2e {

host::Offer SlowStream(std::size_t size, std::uint32_t chunk, std::chrono::milliseconds delay) {
  host::Offer offer;
  offer.medium = host::Offer::Medium::kStream;
  offer.bytes.assign(size, 's');
  offer.chunk_bytes = chunk;
  offer.chunk_delay = delay;
  return offer;
}

}  // namespace velmora::e2e
