// The cost of one whole batch: a drop of one 1 KiB virtual file, from the
// start of velmora-transfer to its exit (take-over, ready marker, slot,
// part file, flush, rename, state file), against `cp` of the same file.
// Runs alternate ours and the peer; the medians are compared. The target is
// only to report the milliseconds: a batch does far more than a copy.
//   velmora-batch-bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/serving/drop_server.h"
#include "host/serving/host_paths.h"
#include "platform/process/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::host::DropServer;
using velmora::host::Offer;

// The stream is a temporary, so its destructor closes the file at the end of this statement, and a
// program started afterwards finds the bytes in place.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs argv to its end; the milliseconds from start to exit, or -1.
double RunTimed(const std::vector<std::string>& argv) {
  velmora::platform::ChildProcess child;
  const auto t0 = Clock::now();
  // The clock is read before Start, so the cost of creating the process counts for both sides
  // alike.
  if (velmora::Failed(velmora::platform::ChildProcess::Start(argv, &child))) return -1;
  int code = -1;
  // Polling adds up to one sleep of 50 microseconds or more to the measured time; the peer is
  // timed through the same loop, so neither side gains by it.
  while (child.TryWait(&code) != velmora::S_OK)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return code == 0 ? ms : -1;
}

// Builds a FILEGROUPDESCRIPTORW by hand: a 4-byte count of 1, then one 592-byte FILEDESCRIPTORW.
// The flag 0x40 (FD_FILESIZE) says that the size field holds a value.
std::vector<std::uint8_t> Descriptor(const std::string& name, std::size_t size) {
  std::vector<std::uint8_t> block(4 + 592, 0);
  block[0] = 1;
  block[4] = 0x40;
  // The low half of the size goes in little-endian: 1024 is 0x400, so the four bytes are 00 04 00
  // 00. The high half stays 0, which limits this to sizes below 4 GiB.
  for (int i = 0; i < 4; ++i) block[4 + 68 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  // Widens each byte to UTF-16 by leaving the odd bytes 0, which is right for ASCII names alone.
  // The field holds 260 units, so a name of at most 259 characters keeps its terminating zero.
  for (std::size_t k = 0; k < name.size(); ++k) block[4 + 72 + 2 * k] = name[k];
  return block;
}

// Serves the offer from this process and times the helper that takes it. The server is a local
// that must outlive the helper, which holds because RunTimed returns after the child has ended.
// Offering, marshalling and writing the request happen before the clock starts.
double OneBatch(const fs::path& work, const fs::path& target, const std::string& content, int run) {
  DropServer server;
  Offer descriptor;
  descriptor.bytes = Descriptor("note.txt", content.size());
  // The descriptor describes the whole group and goes in under index -1; the contents belong to
  // the group's first and sole file, index 0.
  server.OfferRegistered(u"FileGroupDescriptorW", -1, std::move(descriptor));
  Offer file;
  file.bytes.assign(content.begin(), content.end());
  server.OfferRegistered(u"FileContents", 0, std::move(file));
  if (velmora::Failed(server.Start())) return -1;
  const fs::path dir = work / ("run-" + std::to_string(run));
  fs::create_directories(dir);
  const auto packet = server.MarshalBytes();
  Write(dir / "marshal", std::string(packet.begin(), packet.end()));
  // The run number goes into both the batch id and the folder, so no run meets the state, cancel
  // or ready file of an earlier one.
  const std::string request = "[Transfer]\r\nProtocol=2\r\nBatchId=bench-" + std::to_string(run) +
                              "\r\nAdapter=VirtualFiles\r\nTargetPath=" + target.string() +
                              "\r\nMarshalPath=" + (dir / "marshal").string() +
                              "\r\nStatePath=" + (dir / "state.ini").string() +
                              "\r\nCancelPath=" + (dir / "cancel").string() +
                              "\r\nReadyPath=" + (dir / "ready").string() + "\r\n";
  Write(dir / "request.ini", request);
  const std::string helper = velmora::host::ProgramBesideThisOne("velmora-transfer");
  return RunTimed({helper, "--request", (dir / "request.ini").string()});
}

// For an even count this takes the upper of the two middle values: with 60 runs it is v[30], the
// 31st smallest. An empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int runs = quick ? 10 : 60;
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/velmora-batch-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root = folder;
  fs::create_directories(root / "runtime");
  // The runtime folder has to be private and named in the environment before the first DropServer
  // exists; the helpers started later inherit the variable.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  const std::string content(1024, 'v');
  Write(root / "note.txt", content);
  fs::create_directories(root / "ours");
  fs::create_directories(root / "peer");

  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    const double a = OneBatch(root / "work", root / "ours", content, i);
    // The copy gets a new name in each run, so cp creates a file every time instead of overwriting
    // an old one.
    const double b = RunTimed({"/bin/cp", (root / "note.txt").string(),
                               (root / "peer" / ("note-" + std::to_string(i) + ".txt")).string()});
    // One failed run ends the bench without a ratio, since a -1 among the samples would pull the
    // median down.
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "velmora-batch-bench: run %d failed\n", i);
      fs::remove_all(root);
      return 1;
    }
    ours.push_back(a);
    peer.push_back(b);
  }
  const double o = Median(ours), p = Median(peer);
  std::printf("%-16s %10s %10s %8s  %s\n", "row", "ours ms", "peer ms", "ratio", "peer");
  std::printf("%-16s %10.2f %10.2f %8.2f  cp (median of %d alternating runs)\n", "batch-overhead",
              o, p, o / p, runs);
  std::printf("ratio batch-overhead %.2f target report\n", o / p);
  fs::remove_all(root);
  return 0;
}
