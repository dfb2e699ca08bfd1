/*
 * Builds the surroundings the stress tests run in: private session folders, drop sources with
 * made-up content, helper processes, a throttled web server, and checks of what is left on disk. A
 * HelperRun writes its drop source's marshal bytes and its request into a work folder, starts
 * velmora-transfer on them, and then follows it through the state file, the cancel file and the
 * exit code. Work that must happen as another user runs in a second copy of the test program,
 * which RunHelperMode starts and HelperModeMain serves. The session folders live in environment
 * variables shared by the whole process, so they are saved and restored around each test.
 */
#include "tests/stress/stress_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "dataobject/data_object.h"
#include "host/serving/browser_source.h"
#include "host/serving/offers.h"
#include "imaging/image_codec.h"
#include "platform/crypto/credential.h"
#include "platform/named/semaphore.h"
#include "platform/text.h"

namespace velmora::stress {

// Only the exact value "large" counts; an unset variable or other text means the small sizes.
bool LargeSize() {
  const char* size = std::getenv("VELMORA_STRESS");
  return size != nullptr && std::string(size) == "large";
}

int Sized(int small, int large) { return LargeSize() ? large : small; }

fs::path BinDir() { return VELMORA_BIN_DIR; }
fs::path Binary(const std::string& name) { return BinDir() / name; }

// Reporting at destruction prints the figures even when a failed assertion leaves the test early.
// RecordProperty also puts them into gtest's XML report.
Figures::~Figures() {
  std::string line = "[ figures  ] " + suite_ + (LargeSize() ? " (large):" : " (small):");
  for (const auto& [name, value] : values_) {
    line += " " + name + "=" + std::to_string(value);
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The linear search keeps names in the order of first use, which is the order they are printed in.
// A new name starts at the amount given.
void Figures::Add(const std::string& name, std::uint64_t amount) {
  for (auto& [n, v] : values_) {
    if (n == name) {
      v += amount;
      return;
    }
  }
  values_.emplace_back(name, amount);
}

// The first value is taken as it is. Add and Max share the same entries, so using both on one name
// would mix a sum with a peak.
void Figures::Max(const std::string& name, std::uint64_t value) {
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = std::max(v, value);
      return;
    }
  }
  values_.emplace_back(name, value);
}

// A name never recorded reads as 0, just like one recorded with 0.
std::uint64_t Figures::Get(const std::string& name) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return 0;
}

namespace {

// Stores v low byte first: 592 (0x250) becomes 50 02 00 00. The four bytes must already exist in
// b, since nothing here grows it.
void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One descriptor record: 72 bytes of fixed fields plus 260 name units of two bytes, 72 + 520 =
// 592.
constexpr std::size_t kRecordBytes = 592;
constexpr std::size_t kNameUnits = 260;
// AllTransferSlotsFree tells something about the transfers only while they use this same name.
constexpr char16_t kSlots[] = u"Local\\Velmora.TransferSlots.v2";

host::Offer BlockOffer(const std::string& bytes) {
  host::Offer offer;
  offer.bytes.assign(bytes.begin(), bytes.end());
  return offer;
}

}  // namespace

VirtualFile Streamed(std::u16string name, std::string bytes, std::uint32_t chunk, Millis delay) {
  VirtualFile f;
  f.name = std::move(name);
  f.bytes = std::move(bytes);
  f.chunk = chunk;
  f.delay = delay;
  return f;
}

VirtualFile Block(std::u16string name, std::string bytes) {
  VirtualFile f = Streamed(std::move(name), std::move(bytes));
  // The one difference from Streamed: OfferVirtualFiles then hands the content over as an HGLOBAL
  // block instead of a stream.
  f.stream = false;
  return f;
}

// Offers one descriptor block, a 4-byte count followed by fixed-size records, and one FileContents
// entry per file. Record 1 starts at 4 + 592 = 596 and its name at 668. The block starts out
// zeroed, so fields not written below read as zero.
void OfferVirtualFiles(host::DropServer& server, const std::vector<VirtualFile>& files) {
  std::vector<std::uint8_t> block(4 + files.size() * kRecordBytes, 0);
  PutU32(block, 0, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const VirtualFile& f = files[i];
    const std::size_t at = 4 + i * kRecordBytes;
    PutU32(block, at, 0x40);  // FD_FILESIZE
    const std::uint64_t size = f.bytes.size();
    // The high half comes before the low one: a size of 0x100000005 is stored as 1 at offset 64
    // and 5 at offset 68.
    PutU32(block, at + 64, static_cast<std::uint32_t>(size >> 32));
    PutU32(block, at + 68, static_cast<std::uint32_t>(size));
    // An unterminated name fills all 260 units, so the reader finds no zero inside the field.
    // Other names are cut to 259 units at most, and the zeroed block supplies the terminator.
    std::u16string name = f.unterminated ? std::u16string(kNameUnits, u'n') : f.name;
    if (!f.unterminated && name.size() >= kNameUnits) name.resize(kNameUnits - 1);
    for (std::size_t k = 0; k < name.size(); ++k) {
      block[at + 72 + 2 * k] = static_cast<std::uint8_t>(name[k]);
      block[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(name[k] >> 8);
    }
    host::Offer content;
    content.medium = f.stream ? host::Offer::Medium::kStream : host::Offer::Medium::kHGlobal;
    content.bytes.assign(f.bytes.begin(), f.bytes.end());
    content.chunk_bytes = f.chunk;
    content.chunk_delay = f.delay;
    content.fail_after = f.fail_after;
    // The index must equal the record's position in the descriptor, since that is how a reader
    // pairs a name with its content.
    server.OfferRegistered(u"FileContents", static_cast<std::int32_t>(i), std::move(content));
  }
  host::Offer descriptor;
  descriptor.bytes = std::move(block);
  server.OfferRegistered(u"FileGroupDescriptorW", -1, std::move(descriptor));
}

void OfferUrl(host::DropServer& server, const std::string& url) {
  // The terminator is added before the conversion, so it becomes two zero bytes: an 8-character
  // ASCII URL gives 18 bytes.
  server.OfferRegistered(u"UniformResourceLocatorW", -1,
                         BlockOffer(platform::ToUtf16LeBytes(platform::FromUtf8(url) + u'\0')));
}

void OfferFileList(host::DropServer& server, const std::vector<std::string>& paths) {
  host::Offer offer;
  offer.bytes = host::DropFilesBlock(paths);
  server.OfferStandard(dataobject::kCfHDrop, -1, std::move(offer));
}

HelperRun::HelperRun(const fs::path& work, const fs::path& target, std::string batch_id,
                     std::string adapter)
    : work_(work),
      files_(work),
      target_(target),
      batch_id_(std::move(batch_id)),
      adapter_(std::move(adapter)) {}

HelperRun::~HelperRun() {
  // The child goes first, so the server is not stopped under a helper that may still be reading
  // from it.
  Kill();
  server_.Stop();
}

// The marshal and request files must be complete before the child starts, as it may read them at
// once. With serve false no server runs and no marshal file is written here. False means the
// server or the child could not be started.
bool HelperRun::Start(bool serve) {
  if (serve) {
    if (Failed(server_.Start())) return false;
    const auto packet = server_.MarshalBytes();
    WriteBytes(files_.marshal, std::string(packet.begin(), packet.end()));
  }
  WriteBytes(files_.request, e2e::RequestText(files_, batch_id_, adapter_, target_, keys_));
  // Whatever prefix_ holds comes before the program, so the helper can be run through another
  // command.
  std::vector<std::string> argv = prefix_;
  argv.push_back(Binary("velmora-transfer").string());
  argv.push_back("--request");
  argv.push_back(files_.request.string());
  return Succeeded(platform::ChildProcess::Start(argv, &child_));
}

// Collects the exit code the first time the child is seen to have ended, and remembers that in
// ended_, so later calls do not wait for it again. A run never started counts as not running.
bool HelperRun::Running() {
  if (!child_.running()) return false;
  if (!ended_) ended_ = child_.TryWait(&exit_code_) == S_OK;
  return !ended_;
}

// Polls every 2 ms. A helper still alive at the deadline is killed and reported as -1, though a
// later Wait returns the 137 that Kill stored. A helper that was never started also gives -1.
int HelperRun::Wait(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(Millis(2));
  }
  return ended_ ? exit_code_ : -1;
}

// True only if this call did the killing. A helper that had already ended keeps its own exit code.
bool HelperRun::Kill() {
  if (!Running()) return false;
  child_.Kill();
  ended_ = true;
  // 137, the way a shell reports a process ended by SIGKILL.
  exit_code_ = 128 + 9;
  return true;
}

std::string HelperRun::StateBytes() const { return ReadBytes(files_.state); }

void HelperRun::WriteCancel(const std::string& text) const { WriteBytes(files_.cancel, text); }

// Checks the raw bytes first and the parsed content after, so a file caught half written is
// reported by its first defect. The reason goes to why, which must not be null and is left alone
// on success.
bool StateIsWhole(const std::string& bytes, std::string* why) {
  auto fail = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return fail("no BOM");
  // UTF-16 units take two bytes each, so an odd length means a unit was cut in half.
  if (bytes.size() % 2 != 0) return fail("odd length");
  // Six bytes are the least possible: two of BOM and four of CR LF in UTF-16LE. The explicit
  // length 4 is needed because the literal contains zero bytes, at which the string would
  // otherwise end.
  if (bytes.size() < 6 || bytes.compare(bytes.size() - 4, 4, std::string("\r\0\n\0", 4)) != 0) {
    return fail("last line not ended");
  }
  const host::StateFile state = host::ParseStateFile(bytes);
  static const std::vector<std::string> kBatchKeys = {"Protocol", "HelperVersion", "BatchId",
                                                      "Status",   "Error",         "Started",
                                                      "Finished", "ItemCount"};
  static const std::vector<std::string> kItemKeys = {
      "Id",        "Name",      "Source",  "Status",  "Done",     "Total",     "Speed",    "Error",
      "ErrorCode", "FinalPath", "Created", "Started", "Finished", "Retryable", "Resumable"};
  auto keys_of = [](const host::StateSection& s) {
    std::vector<std::string> keys;
    for (const auto& kv : s.keys) keys.push_back(kv.first);
    return keys;
  };
  // Compares the order as well as the names, so a missing, extra, repeated or moved key fails.
  if (keys_of(state.batch) != kBatchKeys) return fail("batch keys incomplete");
  // Compared as text, so two items need exactly "2". This catches a file whose item sections do
  // not match its header.
  if (state.batch.Get("ItemCount") != std::to_string(state.items.size())) {
    return fail("ItemCount " + state.batch.Get("ItemCount") + " but " +
                std::to_string(state.items.size()) + " items");
  }
  for (std::size_t i = 0; i < state.items.size(); ++i) {
    if (keys_of(state.items[i]) != kItemKeys) return fail("item " + std::to_string(i + 1));
  }
  return true;
}

// Looks at the name alone; whether such a file exists or what it holds plays no part.
bool IsPartFileName(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.ends_with(".velmora-part");
}

// A folder that cannot be opened gives an empty snapshot, so a caller expecting content should
// check for entries and not just for the absence of leftovers.
Snapshot TakeSnapshot(const fs::path& folder, bool recursive) {
  Snapshot snapshot;
  std::error_code error;
  auto add = [&](const fs::directory_entry& e, const std::string& name) {
    Entry entry;
    // Links are tested first because the two checks after it follow them. A link is recorded by
    // the text of its target, which also works when the target is gone.
    if (e.is_symlink(error)) {
      entry.kind = Entry::Kind::kLink;
      entry.content = fs::read_symlink(e.path(), error).string();
    } else if (e.is_directory(error)) {
      entry.kind = Entry::Kind::kFolder;
    } else if (e.is_regular_file(error)) {
      // Only regular files are read; opening a FIFO here could block the test.
      entry.kind = Entry::Kind::kFile;
      entry.content = ReadBytes(e.path());
    }
    snapshot[name] = entry;
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      add(*it, fs::relative(it->path(), folder, error).string());
    }
  } else {
    for (const auto& e : fs::directory_iterator(folder, error)) {
      add(e, e.path().filename().string());
    }
  }
  return snapshot;
}

// A file that is missing or unreadable gives an empty string, the same as an empty file, so
// callers can poll before it exists.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content in place and reports no failure.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes mt19937's sequence, so a size and seed give the same bytes everywhere and a
// test can rebuild the expected content. A longer result with the same seed begins with the
// shorter one.
std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Proves the slots free by taking them all at once; one that cannot be taken means a holder
// remains. During the check the slots are held here, so a transfer starting just then would find
// them occupied.
bool AllTransferSlotsFree(int count) {
  std::unique_ptr<platform::Semaphore> slots;
  if (Failed(platform::Semaphore::Open(kSlots, count, &slots))) return false;
  for (int i = 0; i < slots->count(); ++i) {
    bool acquired = false;
    if (Failed(slots->TryAcquire(&acquired)) || !acquired) return false;
  }
  return true;  // destroying `slots` gives every slot back
}

bool AllHostSlotsFree(const std::string& host) {
  // The queue's name: FNV-1a of the ASCII-lower-cased name's UTF-16 units
  // from the queue's own starting value.
  std::uint64_t key = 0x14650FB0739D0383ull;
  for (char16_t c : platform::FromUtf8(host)) {
    // Folds only A to Z, so "Example.COM" and "example.com" share a queue, while other letters are
    // hashed unchanged.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    // XOR comes before the multiplication, which wraps at 64 bits. A whole 16-bit unit goes in per
    // step, not single bytes.
    key = (key ^ c) * 0x100000001B3ull;
  }
  char hex[17];
  // Sixteen upper-case digits, padded with zeros, plus the terminator fill hex exactly. Another
  // case or width would name a different semaphore.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(key));
  std::unique_ptr<platform::Semaphore> slots;
  if (Failed(platform::Semaphore::Open(u"Local\\Velmora.TransferHost." + platform::FromUtf8(hex), 2,
                                       &slots))) {
    return false;
  }
  for (int i = 0; i < slots->count(); ++i) {
    bool acquired = false;
    if (Failed(slots->TryAcquire(&acquired)) || !acquired) return false;
  }
  return true;
}

void OfferPng(host::DropServer& server, const std::string& png) {
  server.OfferRegistered(u"PNG", -1, BlockOffer(png));
}

void OfferDib(host::DropServer& server, const std::string& dib, bool v5) {
  server.OfferStandard(v5 ? dataobject::kCfDibV5 : dataobject::kCfDib, -1, BlockOffer(dib));
}

// Makes an opaque picture that depends on shade; an empty string means the encoding failed.
std::string PngPicture(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) {
    // Every fourth byte is alpha and stays 255. The i / 997 term shifts the pattern, which would
    // otherwise repeat every 64 pixels: with shade 10, byte 1 is 17 and byte 1000 is 7011 & 0xFF =
    // 99.
    bgra[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : (i * 7 + shade + i / 997) & 0xFF);
  }
  std::vector<std::uint8_t> png;
  if (!imaging::EncodePngMemory(bgra.data(), width, height, false, png)) return {};
  return std::string(png.begin(), png.end());
}

// The order of the log fields must match the order Served reads them in. nginx applies limit_rate
// to each request, so two parallel downloads together get twice the rate.
bool DownloadServer::Start(const fs::path& prefix, const fs::path& www,
                           std::size_t bytes_per_second, std::string* problem) {
  log_ = prefix / "served.log";
  // The span's start is the log moment less the request's time, both in
  // milliseconds of the server's clock.
  const std::string blocks =
      "  log_format spans '$msec $request_time $status $body_bytes_sent $uri';\n"
      "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " +
      www.string() + ";\n    access_log " + log_.string() + " spans;\n    limit_rate " +
      std::to_string(bytes_per_second) + ";\n  }\n";
  return nginx_.Start(prefix, blocks, problem);
}

std::string DownloadServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + path;
}

// nginx logs a request when it finishes, so downloads still under way do not appear. Lines that do
// not yield all five fields are skipped.
std::vector<ServedRequest> DownloadServer::Served() const {
  std::vector<ServedRequest> served;
  std::istringstream lines(ReadBytes(log_));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double end_seconds = 0;
    double took_seconds = 0;
    ServedRequest r;
    if (!(fields >> end_seconds >> took_seconds >> r.status >> r.bytes >> r.path)) continue;
    // Whole milliseconds, so that a span ending in the millisecond the next
    // one starts compares as touching, not overlapping.
    r.ended_ms = std::llround(end_seconds * 1000);
    // A logged end of 12.500 and a duration of 0.200 give a span from 12300 to 12500.
    r.started_ms = r.ended_ms - std::llround(took_seconds * 1000);
    served.push_back(r);
  }
  return served;
}

// Turns each request into +1 at its start and -1 at its end. The events are passed on in log
// order, not sorted by time.
int MostInFlight(const std::vector<ServedRequest>& requests) {
  std::vector<std::pair<double, int>> events;
  for (const ServedRequest& r : requests) {
    events.emplace_back(r.started_ms, +1);
    events.emplace_back(r.ended_ms, -1);
  }
  return MostOpenAtOnce(std::move(events));
}

std::string ErrnoText(std::uint32_t hr, int error) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", hr);
  return std::string(code) + " " + std::strerror(error);
}

TmpfsMount::~TmpfsMount() {
  // folder_ is set only after a successful mount, so a failed one unmounts nothing. MNT_DETACH
  // takes the folder out of the tree even while files in it are still open.
  if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool TmpfsMount::Mount(const fs::path& folder, const std::string& options) {
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return false;
  }
  folder_ = folder;
  return true;
}

bool TmpfsMount::MakeReadOnly() {
  // A remount replaces the mount's flags, so nosuid and nodev are repeated to keep them.
  return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
}

bool IsRoot() { return ::geteuid() == 0; }

// Runs this same binary again, found through /proc/self/exe whatever the working directory is. A
// child that cannot start or outlives the timeout gives -1, which differs from the codes 0 to 3
// that the modes return.
int RunHelperMode(const std::vector<std::string>& args, Millis timeout) {
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--helper-mode"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildProcess child;
  if (Failed(platform::ChildProcess::Start(argv, &child))) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int code = -1;
  while (child.TryWait(&code) != S_OK) {
    if (std::chrono::steady_clock::now() > deadline) {
      child.Kill();
      return -1;
    }
    std::this_thread::sleep_for(Millis(5));
  }
  return code;
}

namespace {

// Groups go first and the user last, because without root the groups could no longer be changed.
// Real, effective and saved ids are all set, so the process cannot go back to root; hence the
// separate process.
bool BecomeUser(const std::string& uid_text, const std::string& gid_text) {
  const uid_t uid = static_cast<uid_t>(std::stoul(uid_text));
  const gid_t gid = static_cast<gid_t>(std::stoul(gid_text));
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// listen-as UID GID PATH REPORT: binds a socket at PATH while still root (so
// that it can lie in our private folder), becomes UID and only then listens,
// so the kernel reports UID as the server's user. Writes into REPORT how many
// bytes the one client sent before it hung up.
int ListenAs(char** argv) {
  const std::string path = argv[2];
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  // Opened while still root: the folder of the report is not theirs.
  std::ofstream out(argv[3]);
  // Also opened as root, but filled only once the socket listens: the text inside is the signal to
  // connect, not the file's existence.
  std::ofstream listening(std::string(argv[3]) + ".listening");
  if (!out || !listening) return 1;
  if (!BecomeUser(argv[0], argv[1]) || ::listen(fd, 4) != 0) return 1;
  listening << "listening" << std::flush;
  pollfd p{fd, POLLIN, 0};
  // Stays -1 when no client comes within 20 seconds, while 0 means one connected and sent nothing.
  long received = -1;
  if (::poll(&p, 1, 20'000) == 1) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    received = 0;
    char buffer[512];
    pollfd c{client, POLLIN, 0};
    // Ends when the client hangs up, on an error, or after 5 seconds without data.
    while (::poll(&c, 1, 5'000) == 1) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += n;
    }
    ::close(client);
  }
  out << received;
  return 0;
}

// seal-as UID GID DATA_HOME OUT URL: seals URL as a retry credential of UID.
int SealAs(char** argv) {
  // The user changes before anything is sealed, so the sealing and the output file are the work of
  // UID, who must be able to write to both places.
  if (!BecomeUser(argv[0], argv[1])) return 1;
  ::setenv("XDG_DATA_HOME", argv[2], 1);
  const std::u16string url = platform::FromUtf8(argv[4]) + u'\0';
  std::string sealed;
  // OpenAs passes the same label; the two must stay equal for a credential sealed here to be
  // opened there.
  if (Failed(platform::SealForUser(platform::ToUtf16LeBytes(url), "Velmora URL retry", &sealed))) {
    return 1;
  }
  return Succeeded(platform::WritePrivateFile(platform::FromUtf8(argv[3]), sealed)) ? 0 : 1;
}

// open-as UID GID DATA_HOME IN: 0 when UID can open the credential IN,
// 3 when it is refused, 1 when it cannot even be read.
int OpenAs(char** argv) {
  // Read while still root, so a file that UID may not read does not look like a refused
  // credential.
  const std::string sealed = ReadBytes(argv[3]);
  if (sealed.empty() || !BecomeUser(argv[0], argv[1])) return 1;
  ::setenv("XDG_DATA_HOME", argv[2], 1);
  std::string plain;
  return Succeeded(platform::OpenSealedForUser(sealed, "Velmora URL retry", &plain)) ? 0 : 3;
}

}  // namespace

// argc counts the mode's name too, so listen-as with its four arguments needs 5. An unknown mode
// or a wrong count gives 2.
int HelperModeMain(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string mode = argv[0];
  if (mode == "listen-as" && argc == 5) return ListenAs(argv + 1);
  if (mode == "seal-as" && argc == 6) return SealAs(argv + 1);
  if (mode == "open-as" && argc == 5) return OpenAs(argv + 1);
  return 2;
}

void StressTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/velmora-stress-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // mkdtemp has replaced the X's in place, so pattern now holds the real folder name.
  temp_ = pattern;
  // Saved before UsePrivateSessionFolders runs. A variable that was unset leaves its optional
  // empty, and TearDown then unsets it instead of setting it to an empty string.
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_data_ = old;
  runtime_ = e2e::UsePrivateSessionFolders(temp_);
  target_ = MakeDir("target");
}

void StressTest::TearDown() {
  auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("XDG_RUNTIME_DIR", saved_runtime_);
  restore("XDG_DATA_HOME", saved_data_);
  std::error_code ignored;
  // temp_ is empty if SetUp could not create the folder. Errors while removing do not fail the
  // test.
  if (!temp_.empty()) fs::remove_all(temp_, ignored);
}

// A folder that already exists is accepted, and name may contain several levels.
fs::path StressTest::MakeDir(const std::string& name) {
  const fs::path path = temp_ / name;
  fs::create_directories(path);
  return path;
}

}  // namespace velmora::stress
