// `velmora-host preview`: plays the host application's side of the
// preview-helper. It creates the shared block and the three events under a
// fresh name, starts velmora-preview beside this program, sends one request
// per file, and writes every image it gets back as a PNG. A handful of
// options bend the protocol on purpose, for the end-to-end tests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/text_drawing.h"
#include "host/commands.h"
#include "imaging/image_codec.h"
#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "platform/process/child_process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "preview/preview_block.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using preview::kBlockBytes;

constexpr char kUsage[] =
    "usage: velmora-host preview FILE... [options]\n"
    "\n"
    "Starts velmora-preview (from this program's folder), asks it for a preview\n"
    "of each FILE in turn and prints the status and source of each answer.\n"
    "An empty FILE (\"\") sends a request with an empty Path, which gets no\n"
    "answer: the host waits 3 seconds for one instead of the --timeout.\n"
    "\n"
    "PDF and DOCX files are answered with the desktop's thumbnail (made by the\n"
    "registered thumbnailer when there is none yet) or, for a DOCX, with its\n"
    "text; --fill renders a PDF's first page into the cache, with the pdfium\n"
    "library when a libpdfium.so lies beside velmora-preview, else with poppler.\n"
    "\n"
    "options:\n"
    "  --box WxH         preview box in pixels (default 256x256)\n"
    "  --out DIR         folder for the PNG of each image (default ./velmora-previews)\n"
    "  --cache DIR       cache directory, last component preview-cache-v1\n"
    "                    (default $XDG_CACHE_HOME/velmora/preview-cache-v1)\n"
    "  --no-cache        requests with UseCache 0\n"
    "  --fill            cache-fill requests (Kind 2) instead of interactive ones\n"
    "  --dpi N           display resolution of text previews (default 96)\n"
    "  --json            print one JSON document: {\"previews\": [...],\n"
    "                    \"helper_exit\": N, \"helper_nice\": N}\n"
    "  --sheet FILE.png  also lay all previews out on one contact sheet\n"
    "  --timeout SEC     how long to wait for each answer (default 60)\n"
    "  --helper PATH     the velmora-preview program to start\n"
    "  -h, --help        print this text and exit\n"
    "\n"
    "protocol test hooks:\n"
    "  --set FIELD=N     write N into a 32-bit block field as is, unclamped, for\n"
    "                    every request (Magic and Version when the block is made).\n"
    "                    FIELD: Magic Version Kind Status Width Height\n"
    "                    MaxImageFileMiB MaxImageSide MaxImageMegapixels\n"
    "                    MaxDecodeMiB UseCache CacheMaxMiB CacheMaxEntries\n"
    "                    MaxPreviewKiB CacheMaxAgeDays CacheEdge Dpi KeyRevision\n"
    "                    ResultWidth ResultHeight ResultStride ResultSource\n"
    "  --omit OBJECT     do not create Map, Request, Response or Shutdown\n"
    "  --block-bytes N   size of the mapping file (default 4268288)\n"
    "  --helper-arg ARG  start the helper with these arguments instead of\n"
    "                    \"--shared <name>\" (repeatable; {name} is the name)\n"
    "  --shutdown-with-request\n"
    "                    write the first request and set Shutdown and Request\n"
    "                    together before the helper starts\n"
    "  --change-token-while-serving\n"
    "                    change one byte of the first request's token once the\n"
    "                    helper is rendering it, then expect no answer for it\n"
    "  --prefill-pixels B  fill the Pixels field with byte B before each request\n"
    "  --dump-block FILE write the whole block to FILE after the last answer\n"
    "\n"
    "Exit code: 0 when the run completed (each file's outcome is printed),\n"
    "2 for a usage error, 3 when the block, the events or the helper could not\n"
    "be set up.\n";

struct FieldSpec {
  const char* name;
  std::size_t offset;
};

constexpr FieldSpec kFields[] = {
    {"Magic", preview::kMagicOffset},
    {"Version", preview::kVersionOffset},
    {"Kind", preview::kKindOffset},
    {"Status", preview::kStatusOffset},
    {"Width", preview::kWidthLimit.offset},
    {"Height", preview::kHeightLimit.offset},
    {"MaxImageFileMiB", preview::kMaxImageFileMiBLimit.offset},
    {"MaxImageSide", preview::kMaxImageSideLimit.offset},
    {"MaxImageMegapixels", preview::kMaxImageMegapixelsLimit.offset},
    {"MaxDecodeMiB", preview::kMaxDecodeMiBLimit.offset},
    {"UseCache", preview::kUseCacheOffset},
    {"CacheMaxMiB", preview::kCacheMaxMiBLimit.offset},
    {"CacheMaxEntries", preview::kCacheMaxEntriesLimit.offset},
    {"MaxPreviewKiB", preview::kMaxPreviewKiBLimit.offset},
    {"CacheMaxAgeDays", preview::kCacheMaxAgeDaysLimit.offset},
    {"CacheEdge", preview::kCacheEdgeLimit.offset},
    {"Dpi", preview::kDpiLimit.offset},
    {"KeyRevision", preview::kKeyRevisionLimit.offset},
    {"ResultWidth", preview::kResultWidthOffset},
    {"ResultHeight", preview::kResultHeightOffset},
    {"ResultStride", preview::kResultStrideOffset},
    {"ResultSource", preview::kResultSourceOffset},
};

struct Options {
  std::vector<std::string> files;
  std::uint32_t box_width = 256;
  std::uint32_t box_height = 256;
  std::string out_dir = "velmora-previews";
  std::string cache_dir;
  bool use_cache = true;
  bool fill = false;
  std::uint32_t dpi = 96;
  bool json = false;
  std::string sheet;
  int timeout_seconds = 60;
  std::string helper;
  std::vector<std::pair<std::size_t, std::uint32_t>> raw_fields;
  std::vector<std::string> omit;
  std::size_t block_bytes = kBlockBytes;
  std::optional<std::vector<std::string>> helper_args;
  bool shutdown_with_request = false;
  bool change_token = false;
  std::optional<std::uint8_t> prefill;
  std::string dump_block;
};

// One file's outcome.
struct Outcome {
  std::string file;
  bool sent = false;
  bool answered = false;
  std::uint32_t status = 0;
  std::uint32_t source = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::string png;
  std::vector<std::uint8_t> pixels;  // premultiplied BGRA, width * 4 per row
  std::string note;
};

bool ParseU32(const std::string& text, std::uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL || text[0] == '-') return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseBox(const std::string& text, std::uint32_t* width, std::uint32_t* height) {
  const std::size_t x = text.find('x');
  return x != std::string::npos && ParseU32(text.substr(0, x), width) &&
         ParseU32(text.substr(x + 1), height);
}

// Returns an error text, empty when the arguments are good.
std::string ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--box") {
      if (!value(&v) || !ParseBox(v, &o->box_width, &o->box_height)) return "--box needs WxH";
    } else if (arg == "--out") {
      if (!value(&o->out_dir)) return "--out needs a folder";
    } else if (arg == "--cache") {
      if (!value(&o->cache_dir)) return "--cache needs a folder";
    } else if (arg == "--no-cache") {
      o->use_cache = false;
    } else if (arg == "--fill") {
      o->fill = true;
    } else if (arg == "--dpi") {
      if (!value(&v) || !ParseU32(v, &o->dpi)) return "--dpi needs a number";
    } else if (arg == "--json") {
      o->json = true;
    } else if (arg == "--sheet") {
      if (!value(&o->sheet)) return "--sheet needs a file name";
    } else if (arg == "--timeout") {
      std::uint32_t seconds;
      if (!value(&v) || !ParseU32(v, &seconds) || seconds == 0) return "--timeout needs seconds";
      o->timeout_seconds = static_cast<int>(std::min<std::uint32_t>(seconds, 86400));
    } else if (arg == "--helper") {
      if (!value(&o->helper)) return "--helper needs a path";
    } else if (arg == "--set") {
      if (!value(&v)) return "--set needs FIELD=N";
      const std::size_t eq = v.find('=');
      std::uint32_t n;
      if (eq == std::string::npos || !ParseU32(v.substr(eq + 1), &n)) return "--set needs FIELD=N";
      const std::string field = v.substr(0, eq);
      const auto spec = std::find_if(std::begin(kFields), std::end(kFields),
                                     [&](const FieldSpec& f) { return field == f.name; });
      if (spec == std::end(kFields)) return "unknown block field '" + field + "'";
      o->raw_fields.emplace_back(spec->offset, n);
    } else if (arg == "--omit") {
      if (!value(&v) || (v != "Map" && v != "Request" && v != "Response" && v != "Shutdown")) {
        return "--omit needs Map, Request, Response or Shutdown";
      }
      o->omit.push_back(v);
    } else if (arg == "--block-bytes") {
      std::uint32_t n;
      if (!value(&v) || !ParseU32(v, &n) || n < 8) return "--block-bytes needs a size of 8 or more";
      o->block_bytes = n;
    } else if (arg == "--helper-arg") {
      if (!value(&v)) return "--helper-arg needs an argument";
      if (!o->helper_args) o->helper_args.emplace();
      o->helper_args->push_back(v);
    } else if (arg == "--shutdown-with-request") {
      o->shutdown_with_request = true;
    } else if (arg == "--change-token-while-serving") {
      o->change_token = true;
    } else if (arg == "--prefill-pixels") {
      std::uint32_t n;
      if (!value(&v) || !ParseU32(v, &n) || n > 255) return "--prefill-pixels needs a byte";
      o->prefill = static_cast<std::uint8_t>(n);
    } else if (arg == "--dump-block") {
      if (!value(&o->dump_block)) return "--dump-block needs a file name";
    } else if (arg.starts_with("--")) {
      return "unknown option '" + arg + "'";
    } else {
      o->files.push_back(arg);
    }
  }
  if (o->files.empty()) return "no FILE given";
  return {};
}

std::string DefaultCacheDir() {
  std::string base;
  if (auto xdg = platform::EnvironmentVariable("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = platform::EnvironmentVariable("HOME"); home && !home->empty()) {
    base = *home + "/.cache";
  } else {
    base = "/tmp";
  }
  std::error_code ec;
  fs::create_directories(base + "/velmora", ec);
  return base + "/velmora/preview-cache-v1";
}

const char* StatusName(std::uint32_t status) {
  switch (status) {
    case 2:
      return "Ready";
    case 3:
      return "Failed";
    case 4:
      return "DocumentFailed";
    case 5:
      return "TooLarge";
    case 6:
      return "Protected";
    case 7:
      return "Unavailable";
    case 8:
      return "Unreadable";
    default:
      return "Unknown";
  }
}

const char* SourceName(std::uint32_t source) {
  switch (source) {
    case 1:
      return "CachedImage";
    case 2:
      return "ShellImage";
    case 3:
      return "DecodedImage";
    case 4:
      return "RenderedDocument";
    case 5:
      return "ShellDocument";
    case 6:
      return "CachedDocument";
    default:
      return "None";
  }
}

// The host's side of the four shared objects, removed again when it goes.
class SharedObjects {
 public:
  ~SharedObjects() {
    mapping.Remove();
    request.Remove();
    response.Remove();
    shutdown.Remove();
  }
  platform::FileMapping mapping;
  platform::NamedEvent request;
  platform::NamedEvent response;
  platform::NamedEvent shutdown;
};

class PreviewHost {
 public:
  explicit PreviewHost(const Options& options) : o_(options) {}

  int Run();

 private:
  bool Omitted(const char* object) const {
    return std::find(o_.omit.begin(), o_.omit.end(), object) != o_.omit.end();
  }
  std::uint8_t* block() const { return objects_.mapping.data(); }
  bool CanSend() const { return block() != nullptr && objects_.mapping.size() >= kBlockBytes; }

  bool CreateObjects();
  bool StartHelper();
  void WriteRequest(const std::string& file);
  void ServeFile(Outcome* outcome, bool change_token);
  bool WaitForAnswer(std::chrono::milliseconds timeout);
  bool HelperExited();
  void FinishHelper();
  void ReadAnswer(Outcome* outcome, std::size_t index);
  void FlipTokenWhileServing(const std::string& file);
  void Report(const std::vector<Outcome>& outcomes) const;
  bool WriteSheet(const std::vector<Outcome>& outcomes) const;

  std::uint32_t Load(std::size_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, block() + offset, sizeof v);
    return v;
  }
  void Store(std::size_t offset, std::uint32_t v) { std::memcpy(block() + offset, &v, sizeof v); }

  const Options& o_;
  std::u16string name_;
  SharedObjects objects_;
  platform::ChildProcess helper_;
  std::optional<int> helper_exit_;
  std::optional<int> helper_nice_;  // seen while it was serving
  std::uint64_t serial_ = 0;
};

bool PreviewHost::CreateObjects() {
  std::uint8_t random[4];
  platform::RandomBytes(random, sizeof random);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%ld-%02x%02x%02x%02x", static_cast<long>(::getpid()),
                random[0], random[1], random[2], random[3]);
  name_ = u"velmora-preview-" + platform::FromUtf8(suffix);
  if (!Omitted("Map")) {
    if (!objects_.mapping.Create(name_ + preview::kMapSuffix, o_.block_bytes) ||
        !objects_.mapping.Map(o_.block_bytes)) {
      return false;
    }
    Store(preview::kMagicOffset, preview::kBlockMagic);
    Store(preview::kVersionOffset, preview::kBlockVersion);
    for (const auto& [offset, value] : o_.raw_fields) {
      if (offset == preview::kMagicOffset || offset == preview::kVersionOffset)
        Store(offset, value);
    }
  }
  using platform::EventReset;
  if (!Omitted("Request") &&
      !objects_.request.Create(name_ + preview::kRequestSuffix, EventReset::Auto)) {
    return false;
  }
  if (!Omitted("Response") &&
      !objects_.response.Create(name_ + preview::kResponseSuffix, EventReset::Auto)) {
    return false;
  }
  if (!Omitted("Shutdown") &&
      !objects_.shutdown.Create(name_ + preview::kShutdownSuffix, EventReset::Manual)) {
    return false;
  }
  return true;
}

bool PreviewHost::StartHelper() {
  std::vector<std::string> argv;
  argv.push_back(o_.helper.empty() ? platform::ExecutableFolder() + "/velmora-preview" : o_.helper);
  const std::string name = platform::ToUtf8(name_);
  if (o_.helper_args) {
    for (std::string arg : *o_.helper_args) {
      if (const std::size_t at = arg.find("{name}"); at != std::string::npos) {
        arg.replace(at, 6, name);
      }
      argv.push_back(arg);
    }
  } else {
    argv.push_back("--shared");
    argv.push_back(name);
  }
  return Succeeded(platform::ChildProcess::Start(argv, &helper_));
}

void PreviewHost::WriteRequest(const std::string& file) {
  std::uint8_t* b = block();
  // Only the request part is rewritten: Status and the Result fields keep
  // what the helper wrote last.
  std::memset(b + preview::kKindOffset, 0, 4);
  std::memset(b + preview::kRequestTokenOffset, 0,
              preview::kResultWidthOffset - preview::kRequestTokenOffset);
  std::memset(b + preview::kPathOffset, 0, preview::kPixelsOffset - preview::kPathOffset);
  Store(preview::kKindOffset, o_.fill ? preview::kKindCacheFill : 0);
  std::uint64_t token[4] = {++serial_, static_cast<std::uint64_t>(::getpid()), 0, 0};
  platform::RandomBytes(&token[2], 2 * sizeof token[2]);
  std::memcpy(b + preview::kRequestTokenOffset, token, sizeof token);
  Store(preview::kWidthLimit.offset, o_.box_width);
  Store(preview::kHeightLimit.offset, o_.box_height);
  Store(preview::kMaxImageFileMiBLimit.offset, 64);
  Store(preview::kMaxImageSideLimit.offset, 65535);
  Store(preview::kMaxImageMegapixelsLimit.offset, 160);
  Store(preview::kMaxDecodeMiBLimit.offset, 256);
  Store(preview::kUseCacheOffset, o_.use_cache ? 1 : 0);
  Store(preview::kCacheMaxMiBLimit.offset, 256);
  Store(preview::kCacheMaxEntriesLimit.offset, 1000);
  Store(preview::kMaxPreviewKiBLimit.offset, 2048);
  Store(preview::kCacheMaxAgeDaysLimit.offset, 7);
  Store(preview::kCacheEdgeLimit.offset, 1024);
  Store(preview::kDpiLimit.offset, o_.dpi);
  Store(preview::kKeyRevisionLimit.offset, 1);
  for (const auto& [offset, value] : o_.raw_fields) {
    if (offset != preview::kMagicOffset && offset != preview::kVersionOffset) Store(offset, value);
  }
  auto put_text = [&](std::size_t offset, std::size_t units, const std::string& text) {
    const std::string bytes = platform::ToUtf16LeBytes(platform::FromUtf8(text));
    std::memcpy(b + offset, bytes.data(), std::min(bytes.size(), units * 2));
  };
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec).lexically_normal();
  // An empty FILE argument sends an empty Path, which gets no answer at all.
  if (!file.empty()) {
    put_text(preview::kPathOffset, preview::kPathUnits, ec ? file : absolute.string());
  }
  put_text(preview::kCacheDirectoryOffset, preview::kCacheDirectoryUnits,
           o_.cache_dir.empty() ? DefaultCacheDir() : o_.cache_dir);
  if (o_.prefill) std::memset(b + preview::kPixelsOffset, *o_.prefill, preview::kPixelsBytes);
}

bool PreviewHost::HelperExited() {
  if (helper_exit_) return true;
  int code = 0;
  if (helper_.TryWait(&code)) helper_exit_ = code;
  return helper_exit_.has_value();
}

// Waits for Response, looking at the helper now and then so that a helper
// that ended is noticed at once rather than after the timeout.
bool PreviewHost::WaitForAnswer(std::chrono::milliseconds timeout) {
  if (!objects_.response.IsOpen()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::WaitForEvents({&objects_.response}, std::chrono::milliseconds(50)) == 0) {
      return true;
    }
    if (HelperExited()) {
      // An answer set just before it ended still counts.
      return platform::WaitForEvents({&objects_.response}, std::chrono::milliseconds(0)) == 0;
    }
  }
  return false;
}

// The helper's process id, found by its command line (argv[2] is the name).
std::string FindHelperPid(const std::string& name) {
  std::error_code ec;
  const std::string tail = std::string("\0", 1) + name + std::string("\0", 1);
  for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::ifstream cmdline(proc.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(tail) != std::string::npos && args.find("velmora-preview") != std::string::npos) {
      return pid;
    }
  }
  return {};
}

// Is the helper holding `path` open? Rendering opens the file only after the
// request was copied out of the block.
bool HelperHasOpen(const std::string& pid, const fs::path& path) {
  std::error_code ec;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) return true;
  }
  return false;
}

// The nice value of a process (field 19 of /proc/<pid>/stat).
std::optional<int> NiceOf(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
    if (i == 19) return std::atoi(field.c_str());
  }
  return std::nullopt;
}

void PreviewHost::FlipTokenWhileServing(const std::string& file) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(file, ec), ec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o_.timeout_seconds);
  std::string pid;
  while (std::chrono::steady_clock::now() < deadline && !HelperExited() &&
         (pid.empty() || !HelperHasOpen(pid, target))) {
    if (pid.empty()) pid = FindHelperPid(platform::ToUtf8(name_));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  block()[preview::kRequestTokenOffset + 31] ^= 0x5A;
}

void PreviewHost::ServeFile(Outcome* outcome, bool change_token) {
  outcome->sent = true;
  objects_.request.Set();
  if (change_token) FlipTokenWhileServing(outcome->file);
  // A superseded request and an empty Path get no answer; a short wait shows
  // that none comes, while the next request still has the whole --timeout.
  const bool no_answer_expected = change_token || outcome->file.empty();
  const auto timeout = no_answer_expected ? std::chrono::milliseconds(3000)
                                          : std::chrono::milliseconds(o_.timeout_seconds * 1000LL);
  outcome->answered = WaitForAnswer(timeout);
}

void PreviewHost::ReadAnswer(Outcome* outcome, std::size_t index) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  outcome->status = Load(preview::kStatusOffset);
  if (o_.fill) return;  // a cache fill answers Status only
  outcome->width = Load(preview::kResultWidthOffset);
  outcome->height = Load(preview::kResultHeightOffset);
  outcome->stride = Load(preview::kResultStrideOffset);
  outcome->source = Load(preview::kResultSourceOffset);
  const std::uint64_t bytes = static_cast<std::uint64_t>(outcome->stride) * outcome->height;
  if (outcome->status != 2 || outcome->width == 0 || outcome->height == 0 ||
      outcome->stride != outcome->width * 4 || bytes > preview::kPixelsBytes) {
    return;
  }
  outcome->pixels.assign(block() + preview::kPixelsOffset,
                         block() + preview::kPixelsOffset + bytes);
  std::error_code ec;
  fs::create_directories(o_.out_dir, ec);
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%02zu-", index + 1);
  const fs::path png =
      fs::path(o_.out_dir) / (prefix + fs::path(outcome->file).filename().string() + ".png");
  if (platform::EncodePngFile(png.string(), outcome->pixels.data(), outcome->width, outcome->height,
                              /*premultiplied=*/true)) {
    outcome->png = png.string();
  }
}

void PreviewHost::FinishHelper() {
  if (objects_.shutdown.IsOpen()) objects_.shutdown.Set();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!HelperExited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!HelperExited()) {
    helper_.Kill();
    helper_exit_ = 128 + 9;
  }
}

int PreviewHost::Run() {
  if (!CreateObjects()) {
    std::fputs("velmora-host preview: cannot create the shared block and events\n", stderr);
    return 3;
  }
  std::vector<Outcome> outcomes(o_.files.size());
  for (std::size_t i = 0; i < o_.files.size(); ++i) outcomes[i].file = o_.files[i];

  std::size_t next = 0;
  if (o_.shutdown_with_request && CanSend()) {
    WriteRequest(outcomes[0].file);
    objects_.shutdown.Set();
    objects_.request.Set();
    outcomes[0].sent = true;
    next = 1;
  }
  if (!StartHelper()) {
    std::fputs(
        "velmora-host preview: cannot start velmora-preview; build it (./scripts/setup) or "
        "give --helper its path\n",
        stderr);
    return 3;
  }
  if (o_.shutdown_with_request && CanSend()) {
    outcomes[0].answered = WaitForAnswer(std::chrono::seconds(o_.timeout_seconds));
    if (outcomes[0].answered) ReadAnswer(&outcomes[0], 0);
  }
  for (std::size_t i = next; i < outcomes.size(); ++i) {
    Outcome& outcome = outcomes[i];
    if (!CanSend() || HelperExited()) {
      outcome.note = "not sent: the helper is not serving";
      continue;
    }
    WriteRequest(outcome.file);
    const bool change_token = o_.change_token && i == 0;
    ServeFile(&outcome, change_token);
    if (outcome.answered) {
      if (!helper_nice_) {
        const std::string pid = FindHelperPid(platform::ToUtf8(name_));
        if (!pid.empty()) helper_nice_ = NiceOf(pid);
      }
      ReadAnswer(&outcome, i);
    } else {
      outcome.note = change_token ? "superseded: token changed while serving" : "no answer";
    }
  }
  if (!o_.dump_block.empty() && block() != nullptr) {
    std::ofstream dump(o_.dump_block, std::ios::binary);
    dump.write(reinterpret_cast<const char*>(block()),
               static_cast<std::streamsize>(objects_.mapping.size()));
  }
  FinishHelper();
  bool sheet_ok = true;
  if (!o_.sheet.empty()) sheet_ok = WriteSheet(outcomes);
  Report(outcomes);
  if (!sheet_ok) std::fprintf(stderr, "velmora-host preview: cannot write %s\n", o_.sheet.c_str());
  return 0;
}

void PreviewHost::Report(const std::vector<Outcome>& outcomes) const {
  if (o_.json) {
    nlohmann::json doc;
    doc["previews"] = nlohmann::json::array();
    for (const Outcome& out : outcomes) {
      nlohmann::json item;
      item["file"] = out.file;
      item["sent"] = out.sent;
      item["answered"] = out.answered;
      item["status_code"] = out.answered ? out.status : 0;
      item["status"] = out.answered ? StatusName(out.status) : "NoAnswer";
      item["source_code"] = out.source;
      item["source"] = SourceName(out.source);
      item["width"] = out.width;
      item["height"] = out.height;
      item["stride"] = out.stride;
      item["png"] = out.png.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.png);
      if (!out.note.empty()) item["note"] = out.note;
      doc["previews"].push_back(item);
    }
    doc["helper_exit"] = helper_exit_.value_or(-1);
    if (helper_nice_) doc["helper_nice"] = *helper_nice_;
    if (!o_.sheet.empty()) doc["sheet"] = o_.sheet;
    std::printf("%s\n", doc.dump(2).c_str());
    return;
  }
  for (const Outcome& out : outcomes) {
    if (!out.answered) {
      std::printf("%s: %s\n", out.file.c_str(), out.note.empty() ? "no answer" : out.note.c_str());
      continue;
    }
    std::printf("%s: %s", out.file.c_str(), StatusName(out.status));
    if (o_.fill) {
      std::printf(" (cache fill)\n");
      continue;
    }
    if (out.source != 0) std::printf(", %s", SourceName(out.source));
    if (out.width != 0) std::printf(", %ux%u", out.width, out.height);
    if (!out.png.empty()) std::printf(" -> %s", out.png.c_str());
    std::printf("\n");
  }
  std::printf("velmora-preview exited with %d\n", helper_exit_.value_or(-1));
  if (!o_.sheet.empty()) std::printf("contact sheet: %s\n", o_.sheet.c_str());
}

// The contact sheet: one cell per file, the preview centred on a checked
// ground (so transparency shows) over its name and outcome.
bool PreviewHost::WriteSheet(const std::vector<Outcome>& outcomes) const {
  // A cell holds the largest answer whole: a text page is never smaller than
  // 240 x 180, whatever box was asked for.
  std::uint32_t largest_w = o_.box_width;
  std::uint32_t largest_h = o_.box_height;
  for (const Outcome& out : outcomes) {
    if (out.pixels.empty()) continue;
    largest_w = std::max(largest_w, out.width);
    largest_h = std::max(largest_h, out.height);
  }
  const int box_w = static_cast<int>(std::clamp<std::uint32_t>(largest_w, 32, 1024));
  const int box_h = static_cast<int>(std::clamp<std::uint32_t>(largest_h, 32, 1024));
  constexpr int kGap = 16;
  constexpr int kCaption = 44;
  const int cell_w = std::max(box_w, 240);
  const int columns = static_cast<int>(std::min<std::size_t>(outcomes.size(), 4));
  const int rows = static_cast<int>((outcomes.size() + columns - 1) / columns);
  const int width = kGap + columns * (cell_w + kGap);
  const int height = kGap + rows * (box_h + kCaption + kGap);
  auto canvas = platform::TextCanvas::Create(width, height);
  if (!canvas) return false;
  canvas->FillRect(0, 0, width, height, {232, 234, 237});
  std::vector<std::pair<int, int>> origins;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& out = outcomes[i];
    const int x = kGap + static_cast<int>(i % columns) * (cell_w + kGap);
    const int y = kGap + static_cast<int>(i / columns) * (box_h + kCaption + kGap);
    origins.emplace_back(x, y);
    const int bx = x + (cell_w - box_w) / 2;
    canvas->FillRect(bx, y, box_w, box_h, {246, 247, 248});
    // Checks only under the picture itself, where transparency can show.
    const int pw = static_cast<int>(std::min<std::uint32_t>(out.width, box_w));
    const int ph = static_cast<int>(std::min<std::uint32_t>(out.height, box_h));
    const int px = bx + (box_w - pw) / 2;
    const int py = y + (box_h - ph) / 2;
    constexpr int kCheck = 8;
    for (int cy = 0; !out.pixels.empty() && cy < ph; cy += kCheck) {
      for (int cx = 0; cx < pw; cx += kCheck) {
        const bool dark = ((cx / kCheck) + (cy / kCheck)) % 2 != 0;
        const std::uint8_t g = dark ? 214 : 250;
        canvas->FillRect(px + cx, py + cy, std::min(kCheck, pw - cx), std::min(kCheck, ph - cy),
                         {g, g, g});
      }
    }
    canvas->SelectFont({platform::FontFamily::Proportional, 13, 600, false});
    canvas->DrawLine(platform::FromUtf8(fs::path(out.file).filename().string()), x, y + box_h + 4,
                     cell_w, 18, {32, 33, 36});
    std::string line = out.answered ? StatusName(out.status) : "no answer";
    if (out.answered && out.source != 0 && !o_.fill)
      line += std::string(" · ") + SourceName(out.source);
    if (out.width != 0 && !o_.fill) {
      line += " · " + std::to_string(out.width) + "×" + std::to_string(out.height);
    }
    canvas->SelectFont({platform::FontFamily::Proportional, 12, 400, false});
    const platform::Rgb colour =
        out.answered && out.status == 2 ? platform::Rgb{24, 128, 56} : platform::Rgb{197, 34, 31};
    canvas->DrawLine(platform::FromUtf8(line), x, y + box_h + 23, cell_w, 18, colour);
  }
  std::vector<std::uint8_t> pixels = canvas->ReadPixels();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& out = outcomes[i];
    if (out.pixels.empty()) continue;
    const int pw = static_cast<int>(std::min<std::uint32_t>(out.width, box_w));
    const int ph = static_cast<int>(std::min<std::uint32_t>(out.height, box_h));
    const int x0 = origins[i].first + (cell_w - box_w) / 2 + (box_w - pw) / 2;
    const int y0 = origins[i].second + (box_h - ph) / 2;
    for (int row = 0; row < ph; ++row) {
      for (int col = 0; col < pw; ++col) {
        const std::uint8_t* src =
            &out.pixels[(static_cast<std::size_t>(row) * out.width + col) * 4];
        std::uint8_t* dst = &pixels[(static_cast<std::size_t>(y0 + row) * width + x0 + col) * 4];
        const int keep = 255 - src[3];  // premultiplied "over"
        for (int c = 0; c < 3; ++c)
          dst[c] = static_cast<std::uint8_t>(src[c] + dst[c] * keep / 255);
        dst[3] = 255;
      }
    }
  }
  return platform::EncodePngFile(o_.sheet, pixels.data(), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height), /*premultiplied=*/true);
}

// What would make the run fail only after the helper started is said first,
// in one line with what to do about it.
std::string CheckBeforeStart(const Options& o) {
  const std::string helper =
      o.helper.empty() ? platform::ExecutableFolder() + "/velmora-preview" : o.helper;
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec) || ::access(helper.c_str(), X_OK) != 0) {
    return "cannot run the helper " + helper +
           "; build it (./scripts/setup) or give --helper the path of velmora-preview";
  }
  if (!fs::create_directories(o.out_dir, ec) && !fs::is_directory(o.out_dir)) {
    return "cannot create the output folder " + o.out_dir + "; give --out a folder you can write";
  }
  return {};
}

}  // namespace

int RunPreviewCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  const std::string error = ParseOptions(argc, argv, &options);
  if (!error.empty()) {
    std::fprintf(stderr, "velmora-host preview: %s; see velmora-host preview --help\n",
                 error.c_str());
    return 2;
  }
  if (const std::string refusal = CheckBeforeStart(options); !refusal.empty()) {
    std::fprintf(stderr, "velmora-host preview: %s\n", refusal.c_str());
    return 3;
  }
  PreviewHost host(options);
  return host.Run();
}

}  // namespace velmora::host
