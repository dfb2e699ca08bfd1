// `velmora-host drop`: plays the host application's side of one drop. It
// offers the drop through a DropServer, writes the request, marshal and
// cancel files into a private work folder, starts velmora-transfer, shows
// the state file as it changes and ends with the helper's exit code.
//
// What can be dropped is one "kind" (virtual files today); each kind turns
// its options into offers. The fault options bend those offers or the
// server so that tests can drive the helper through every failure path.
#include <chrono>
#include <cinttypes>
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

#include "dataobject/data_object.h"
#include "dataobject/token.h"
#include "host/commands.h"
#include "host/drop/drop_checks.h"
#include "host/serving/offers.h"
#include "host/serving/drop_server.h"
#include "host/drop/drop_view.h"
#include "host/drop/file_list_options.h"
#include "host/serving/state_file.h"
#include "platform/files.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;

constexpr char kDropUsage[] =
    "usage: velmora-host drop --into DIR [options] WHAT\n"
    "\n"
    "Offers a drop and lands it into DIR with velmora-transfer, showing the\n"
    "progress of every item; exits with the helper's exit code.\n"
    "\n"
    "what to drop:\n"
    "  --virtual PATH...          virtual files: names and sizes in a file-group\n"
    "                             descriptor, content read from the files\n"
    "  --virtual-medium M         hglobal | stream (default) | storage\n"
    "  --files PATH...            a file list (CF_HDROP) of the paths, as a\n"
    "                             browser or file manager drops them\n"
    "  --source-url URL           also offer the URL formats\n"
    "                             (UniformResourceLocatorW, text/uri-list,\n"
    "                             UniformResourceLocator)\n"
    "  --url URL                  a link to download (adapter Url): offered as\n"
    "                             UniformResourceLocatorW and text/uri-list\n"
    "  --retry FILE               the retry credential (RetryPath); without --url\n"
    "                             a UrlRetry batch that downloads its address\n"
    "  --allow-http               let plain http links through (AllowHttp=1)\n"
    "  --png FILE                 the file's bytes as dropped PNG data\n"
    "  --dib FILE, --dibv5 FILE   a bitmap as CF_DIB / CF_DIBV5: the DIB part of\n"
    "                             a .bmp file, or raw packed DIB bytes\n"
    "\n"
    "request:\n"
    "  --adapter WORD             the Adapter key (default VirtualFiles for\n"
    "                             --virtual, HDrop for --files)\n"
    "  --batch-id ID              the BatchId key (default a random id)\n"
    "  --max-concurrent N         the MaxConcurrent key (default 3)\n"
    "  --transfer PATH            the helper to start (default $VELMORA_TRANSFER,\n"
    "                             else velmora-transfer beside velmora-host)\n"
    "\n"
    "control and output:\n"
    "  --cancel-after MS          write \"BATCH\" into the cancel file after MS ms\n"
    "  --cancel-item N            cancel the N-th item (1-based) once it appears\n"
    "                             (after --cancel-after MS when both are given)\n"
    "  --keep                     keep the work folder and print its path\n"
    "  --timeout MS               kill a helper that runs longer than MS ms\n"
    "                             (exit code 124)\n"
    "  --json                     print the final state as one JSON object: the\n"
    "                             batch keys, \"Items\", \"ExitCode\", \"Source\"\n"
    "                             (what the source was told), \"Helper\" (its\n"
    "                             run time, CPU seconds, peak RSS and bytes passed to\n"
    "                             write calls; spliced bytes are not counted),\n"
    "                             \"HostCpuSeconds\" and file checks\n"
    "  -h, --help                 show this text\n"
    "  Ctrl-C (or SIGTERM) cancels the drop through the cancel file, as a host\n"
    "  application would; a second one kills the helper (exit code 130).\n"
    "\n"
    "a browser-like source of --files (for tests):\n"
    "  --via-temp                 the source lists copies of the files in a\n"
    "                             temporary folder of its own\n"
    "  --vanish I                 the source deletes its copy of listed file I\n"
    "                             (0-based; needs --via-temp) before the helper\n"
    "                             reads it\n"
    "  --write-slowly I=MS        the source rewrites its copy of listed file I\n"
    "                             over MS ms, holding it open for writing\n"
    "                             meanwhile (needs --via-temp)\n"
    "  --write-into-target PATH[=MS]\n"
    "                             during the drop the source writes a copy of\n"
    "                             PATH into DIR, over MS ms (default 0)\n"
    "  --list-target-writes       also list those copies after the --files paths\n"
    "  --write-late PATH[=MS]     MS ms (default 500) after the helper ended\n"
    "                             the drop, the source writes a copy of PATH\n"
    "                             into DIR (with any kind of drop), as\n"
    "                             NAME (2).EXT when the name is taken by then\n"
    "\n"
    "faults of the source (for tests):\n"
    "  --fault-getdata F[@I]=HR   GetData of format F (a name or a number), index\n"
    "                             I, fails with HR (hex 0x... or decimal)\n"
    "  --fault-stream-fail-after [I=]BYTES\n"
    "                             content streams fail after BYTES bytes\n"
    "  --fault-stream-hr HR       the failure of those reads (default 0x80004005)\n"
    "  --stream-last-with-sfalse  the last bytes come with S_FALSE (default: with\n"
    "                             S_OK, then an empty S_FALSE read)\n"
    "  --stream-chunk BYTES       at most BYTES per stream read\n"
    "  --slow-stream MS           wait MS ms before each stream read's answer\n"
    "  --die-after [I=]BYTES      the source dies after serving BYTES bytes\n"
    "  --die-on-getdata F[@I]     the source dies when asked for format F\n"
    "  --no-async                 no asynchronous-operation capability\n"
    "  --fault-get-async-mode HR  GetAsyncMode fails with HR\n"
    "  --fault-start-operation HR StartOperation fails with HR\n"
    "  --descriptor-count N       write N as the descriptor's item count\n"
    "  --descriptor-short         make the descriptor block one byte short\n"
    "  --name-unterminated I      descriptor I's name has no terminating NUL\n"
    "  --declared-size I=N|none   descriptor I declares N bytes, or no size\n"
    "  --folder-descriptor I      descriptor I marks a folder\n"
    "  --no-ready-folder          ReadyPath lies in a folder that does not exist\n"
    "  --marshal-file KIND        empty | huge | exact16mib | missing |\n"
    "                             wrong-token | garbage\n";

constexpr std::uint32_t kFdAttributes = 0x4;
constexpr std::uint32_t kFdFileSize = 0x40;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::size_t kDescriptorBytes = 592;
constexpr std::size_t kNameUnits = 260;
constexpr std::size_t kMarshalLimit = 16 * 1024 * 1024;
constexpr int kTimedOutExitCode = 124;     // as timeout(1) reports it
constexpr int kInterruptedExitCode = 130;  // as a shell reports death by SIGINT

struct DescriptorFault {
  bool unterminated = false;
  bool folder = false;
  std::optional<std::optional<std::uint64_t>> declared;  // set: none or a size
};

struct GetDataFault {
  std::string format;
  std::int32_t index = -1;
  bool any_index = true;
  HRESULT hr = E_FAIL;
  bool die = false;  // the source dies instead of failing
};

struct Options {
  std::string into;
  bool virtual_files = false;  // --virtual given, possibly with no paths
  std::vector<std::string> virtual_paths;
  std::string virtual_medium = "stream";
  std::string source_url;
  std::optional<std::string> adapter;
  std::string batch_id;
  int max_concurrent = 3;
  std::string transfer;
  std::optional<int> cancel_after_ms;
  std::optional<int> cancel_item;
  bool keep = false;
  bool json = false;
  std::optional<int> timeout_ms;

  std::vector<GetDataFault> getdata_faults;
  std::map<int, std::uint64_t> fail_after;  // -1: every stream
  HRESULT stream_hr = E_FAIL;
  bool last_with_sfalse = false;
  std::uint32_t stream_chunk = 0;
  int slow_stream_ms = 0;
  std::map<int, std::uint64_t> die_after;
  bool no_async = false;
  std::optional<HRESULT> get_async_mode_hr;
  std::optional<HRESULT> start_operation_hr;
  std::optional<std::uint32_t> descriptor_count;
  bool descriptor_short = false;
  std::map<int, DescriptorFault> descriptor_faults;
  bool no_ready_folder = false;
  std::string marshal_kind;
  MediaDrop media;
  FileListOptions file_list;
};

bool ParseUnsigned(const std::string& text, std::uint64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  *value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end != nullptr && *end == '\0' && text[0] != '-';
}

bool ParseInt(const std::string& text, int* value) {
  std::uint64_t v = 0;
  if (!ParseUnsigned(text, &v) || v > 1'000'000'000) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseHResult(const std::string& text, HRESULT* hr) {
  std::uint64_t v = 0;
  if (text.starts_with("-")) {
    int n = 0;
    if (!ParseInt(text.substr(1), &n)) return false;
    *hr = -n;
    return true;
  }
  if (!ParseUnsigned(text, &v) || v > 0xFFFFFFFFu) return false;
  *hr = static_cast<HRESULT>(static_cast<std::uint32_t>(v));
  return true;
}

// "I=VALUE" or "VALUE" (I = -1).
bool ParseIndexed(const std::string& text, int* index, std::string* value) {
  const std::size_t eq = text.find('=');
  *index = -1;
  *value = text;
  if (eq == std::string::npos) return true;
  *value = text.substr(eq + 1);
  return ParseInt(text.substr(0, eq), index);
}

std::string HrText(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<std::uint32_t>(hr));
  return buffer;
}

// One line that a terminal cannot scroll away behind the whole help text.
int Usage(const char* problem) {
  std::fprintf(stderr, "velmora-host drop: %s; see velmora-host drop --help\n", problem);
  return 2;
}

// Returns 0 when parsed, else the exit code (2 for bad usage, -1 for --help).
int ParseOptions(int argc, char** argv, Options* o) {
  auto missing = [](const std::string& flag) {
    return Usage(("missing value for " + flag).c_str());
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string value = has_value ? argv[i + 1] : "";
    auto take = [&]() -> bool {
      if (!has_value) return false;
      ++i;
      return true;
    };
    auto bad = [&]() { return Usage(("bad value for " + a + ": " + value).c_str()); };
    int n = 0;
    std::uint64_t u = 0;
    HRESULT hr = S_OK;
    if (a == "--help" || a == "-h") {
      std::fputs(kDropUsage, stdout);
      return -1;
    } else if (a == "--into") {
      if (!take()) return missing(a);
      o->into = value;
    } else if (a == "--virtual") {
      while (i + 1 < argc && !std::string(argv[i + 1]).starts_with("--")) {
        o->virtual_paths.push_back(argv[++i]);
      }
      o->virtual_files = true;
      o->adapter = o->adapter.value_or("VirtualFiles");
    } else if (a == "--virtual-medium") {
      if (!take()) return missing(a);
      if (value != "hglobal" && value != "stream" && value != "storage") return bad();
      o->virtual_medium = value;
    } else if (a == "--source-url") {
      if (!take()) return missing(a);
      o->source_url = value;
    } else if (a == "--adapter") {
      if (!take()) return missing(a);
      o->adapter = value;
    } else if (a == "--batch-id") {
      if (!take()) return missing(a);
      o->batch_id = value;
    } else if (a == "--max-concurrent") {
      if (!take()) return missing(a);
      // Any integer, negative included: the helper clamps it.
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return bad();
      o->max_concurrent = static_cast<int>(v);
    } else if (a == "--transfer") {
      if (!take()) return missing(a);
      o->transfer = value;
    } else if (a == "--cancel-after") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &n)) return bad();
      o->cancel_after_ms = n;
    } else if (a == "--cancel-item") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &n) || n < 1) return bad();
      o->cancel_item = n;
    } else if (a == "--timeout") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &n) || n < 1) return bad();
      o->timeout_ms = n;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--fault-getdata" || a == "--die-on-getdata") {
      if (!take()) return missing(a);
      GetDataFault f;
      f.die = a == "--die-on-getdata";
      f.format = value;
      if (!f.die) {
        const std::size_t eq = value.rfind('=');
        if (eq == std::string::npos || !ParseHResult(value.substr(eq + 1), &hr)) return bad();
        f.format = value.substr(0, eq);
        f.hr = hr;
      }
      const std::size_t at = f.format.rfind('@');
      if (at != std::string::npos) {
        if (!ParseInt(f.format.substr(at + 1), &n)) return bad();
        f.index = n;
        f.any_index = false;
        f.format.resize(at);
      }
      if (f.format.empty()) return bad();
      o->getdata_faults.push_back(f);
    } else if (a == "--fault-stream-fail-after" || a == "--die-after") {
      if (!take()) return missing(a);
      std::string bytes;
      if (!ParseIndexed(value, &n, &bytes) || !ParseUnsigned(bytes, &u)) return bad();
      (a == "--die-after" ? o->die_after : o->fail_after)[n] = u;
    } else if (a == "--fault-stream-hr") {
      if (!take()) return missing(a);
      if (!ParseHResult(value, &o->stream_hr)) return bad();
    } else if (a == "--stream-last-with-sfalse") {
      o->last_with_sfalse = true;
    } else if (a == "--stream-chunk") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &n) || n < 1) return bad();
      o->stream_chunk = static_cast<std::uint32_t>(n);
    } else if (a == "--slow-stream") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &o->slow_stream_ms)) return bad();
    } else if (a == "--no-async") {
      o->no_async = true;
    } else if (a == "--fault-get-async-mode" || a == "--fault-start-operation") {
      if (!take()) return missing(a);
      if (!ParseHResult(value, &hr)) return bad();
      (a == "--fault-start-operation" ? o->start_operation_hr : o->get_async_mode_hr) = hr;
    } else if (a == "--descriptor-count") {
      if (!take()) return missing(a);
      if (!ParseUnsigned(value, &u) || u > 0xFFFFFFFFu) return bad();
      o->descriptor_count = static_cast<std::uint32_t>(u);
    } else if (a == "--descriptor-short") {
      o->descriptor_short = true;
    } else if (a == "--name-unterminated" || a == "--folder-descriptor") {
      if (!take()) return missing(a);
      if (!ParseInt(value, &n)) return bad();
      (a == "--folder-descriptor" ? o->descriptor_faults[n].folder
                                  : o->descriptor_faults[n].unterminated) = true;
    } else if (a == "--declared-size") {
      if (!take()) return missing(a);
      std::string size;
      if (!ParseIndexed(value, &n, &size) || n < 0) return bad();
      if (size == "none") {
        o->descriptor_faults[n].declared = std::optional<std::uint64_t>();
      } else if (ParseUnsigned(size, &u)) {
        o->descriptor_faults[n].declared = std::optional<std::uint64_t>(u);
      } else {
        return bad();
      }
    } else if (a == "--no-ready-folder") {
      o->no_ready_folder = true;
    } else if (a == "--marshal-file") {
      if (!take()) return missing(a);
      static const char* kKinds[] = {"empty",   "huge",        "exact16mib",
                                     "missing", "wrong-token", "garbage"};
      if (std::find(std::begin(kKinds), std::end(kKinds), value) == std::end(kKinds)) {
        return bad();
      }
      o->marshal_kind = value;
    } else if (std::string problem;
               const int taken = ParseMediaDropOption(argc, argv, &i, &o->media, &problem)) {
      if (taken < 0) return Usage(problem.c_str());
    } else if (std::string problem;
               const int taken = ParseFileListOption(argc, argv, &i, &o->file_list, &problem)) {
      if (taken < 0) return Usage(problem.c_str());
      if (o->file_list.files) o->adapter = o->adapter.value_or("HDrop");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (o->into.empty()) return Usage("--into DIR is required");
  if (!o->adapter && !o->media.Adapter().empty()) o->adapter = o->media.Adapter();
  if (!o->adapter)
    return Usage(
        "say what to drop (--virtual PATH..., --files PATH..., --url URL, --retry FILE,"
        " --png/--dib/--dibv5 FILE)");
  return 0;
}

void PutU32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The FILEGROUPDESCRIPTORW block for the virtual files, bent by the faults.
std::vector<std::uint8_t> BuildDescriptor(const Options& o,
                                          const std::vector<std::uint64_t>& sizes) {
  const std::size_t count = o.virtual_paths.size();
  std::vector<std::uint8_t> block(4 + count * kDescriptorBytes, 0);
  PutU32(&block, 0, o.descriptor_count.value_or(static_cast<std::uint32_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + i * kDescriptorBytes;
    const auto it = o.descriptor_faults.find(static_cast<int>(i));
    const DescriptorFault fault = it != o.descriptor_faults.end() ? it->second : DescriptorFault{};
    std::optional<std::uint64_t> size = fault.declared ? *fault.declared : sizes[i];
    PutU32(&block, at, kFdAttributes | (size ? kFdFileSize : 0));
    PutU32(&block, at + 36, fault.folder ? kFileAttributeDirectory : kFileAttributeNormal);
    if (size) {
      PutU32(&block, at + 64, static_cast<std::uint32_t>(*size >> 32));
      PutU32(&block, at + 68, static_cast<std::uint32_t>(*size));
    }
    std::u16string name = FromUtf8(fs::path(o.virtual_paths[i]).filename().string());
    if (fault.unterminated) {
      name.assign(kNameUnits, u'a');
    } else if (name.size() >= kNameUnits) {
      name.resize(kNameUnits - 1);
    }
    for (std::size_t k = 0; k < name.size(); ++k) {
      block[at + 72 + 2 * k] = static_cast<std::uint8_t>(name[k]);
      block[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(name[k] >> 8);
    }
  }
  if (o.descriptor_short && !block.empty()) block.pop_back();
  return block;
}

struct PlannedOffer {
  std::uint16_t standard = 0;
  std::string name;  // registered name, UTF-8; empty for a standard format
  std::int32_t index = -1;
  Offer offer;
};

Offer Block(std::vector<std::uint8_t> bytes) {
  Offer offer;
  offer.bytes = std::move(bytes);
  return offer;
}

// Fails with the first path that is not a readable file, which would
// otherwise show up only as a descriptor of an absurd size.
HRESULT PlanVirtualFiles(const Options& o, std::vector<PlannedOffer>* plan,
                         std::string* unreadable) {
  // One look at each file: a drop may name thousands.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(o.virtual_paths.size());
  for (const std::string& path : o.virtual_paths) {
    std::uint64_t size = 0;
    if (!platform::ReadableFileSize(path, &size)) {
      *unreadable = path;
      return HResultFromWin32(win32::kFileNotFound);
    }
    sizes.push_back(size);
  }
  plan->push_back({0, "FileGroupDescriptorW", -1, Block(BuildDescriptor(o, sizes))});
  for (std::size_t i = 0; i < o.virtual_paths.size(); ++i) {
    Offer content;
    if (o.virtual_medium == "storage") {
      content.medium = Offer::Medium::kStorage;
    } else if (o.virtual_medium == "hglobal") {
      // Served from a mapping of the file when asked for, never read whole.
      content.content_path = o.virtual_paths[i];
    } else {
      content.medium = Offer::Medium::kStream;
      content.content_path = o.virtual_paths[i];
    }
    plan->push_back({0, "FileContents", static_cast<std::int32_t>(i), std::move(content)});
  }
  return S_OK;
}

void PlanSourceUrl(const std::string& url, std::vector<PlannedOffer>* plan) {
  if (url.empty()) return;
  std::vector<std::uint8_t> wide;
  for (char16_t c : FromUtf8(url) + u'\0') {
    wide.push_back(static_cast<std::uint8_t>(c));
    wide.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  std::vector<std::uint8_t> narrow(url.begin(), url.end());
  narrow.push_back(0);
  std::vector<std::uint8_t> list(url.begin(), url.end());
  for (char c : std::string("\r\n")) list.push_back(static_cast<std::uint8_t>(c));
  list.push_back(0);
  plan->push_back({0, "UniformResourceLocatorW", -1, Block(std::move(wide))});
  plan->push_back({0, "text/uri-list", -1, Block(std::move(list))});
  plan->push_back({0, "UniformResourceLocator", -1, Block(std::move(narrow))});
}

bool SameFormat(const PlannedOffer& p, const std::string& format) {
  std::uint64_t number = 0;
  if (ParseUnsigned(format, &number)) return p.name.empty() && p.standard == number;
  return p.name == format;
}

void ApplyFaults(const Options& o, std::vector<PlannedOffer>* plan) {
  for (const GetDataFault& f : o.getdata_faults) {
    bool found = false;
    for (PlannedOffer& p : *plan) {
      if (SameFormat(p, f.format) && (f.any_index || p.index == f.index)) {
        if (f.die) {
          p.offer.die_on_get_data = true;
        } else {
          p.offer.get_data_result = f.hr;
        }
        found = true;
      }
    }
    if (!found) {
      PlannedOffer p;
      std::uint64_t number = 0;
      if (ParseUnsigned(f.format, &number)) {
        p.standard = static_cast<std::uint16_t>(number);
      } else {
        p.name = f.format;
      }
      p.index = f.index;
      p.offer.get_data_result = f.die ? S_OK : f.hr;
      p.offer.die_on_get_data = f.die;
      plan->push_back(std::move(p));
    }
  }
  auto for_index = [](const std::map<int, std::uint64_t>& m, int index) {
    auto it = m.find(index);
    if (it == m.end()) it = m.find(-1);
    return it == m.end() ? std::optional<std::uint64_t>() : std::optional(it->second);
  };
  for (PlannedOffer& p : *plan) {
    if (p.offer.medium != Offer::Medium::kStream) continue;
    p.offer.fail_after = for_index(o.fail_after, p.index);
    p.offer.fail_result = o.stream_hr;
    p.offer.die_after = for_index(o.die_after, p.index);
    p.offer.last_with_sfalse = o.last_with_sfalse;
    p.offer.chunk_bytes = o.stream_chunk;
    p.offer.chunk_delay = std::chrono::milliseconds(o.slow_stream_ms);
  }
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::string Utf16File(const std::string& utf8_text) {
  return "\xFF\xFE" + platform::ToUtf16LeBytes(FromUtf8(utf8_text));
}

// The paths of one drop's files, all in the private work folder.
struct WorkFiles {
  std::string folder, request, marshal, state, cancel, ready, retry;
};

std::string RequestText(const Options& o, const WorkFiles& w, const std::string& target) {
  const std::pair<const char*, std::string> keys[] = {
      {"Protocol", "2"},
      {"BatchId", o.batch_id},
      {"Adapter", *o.adapter},
      {"TargetPath", target},
      {"TargetSourceId", "velmora-host"},
      {"TargetName", fs::path(target).filename().string()},
      {"MarshalPath", w.marshal},
      {"StatePath", w.state},
      {"CancelPath", w.cancel},
      {"ReadyPath", w.ready},
      {"RetryPath", o.media.retry_path.empty() ? w.retry : o.media.retry_path},
      {"AllowHttp", o.media.allow_http ? "1" : "0"},
      {"MaxConcurrent", std::to_string(o.max_concurrent)},
  };
  std::string text = "[Transfer]\r\n";
  for (const auto& [key, value] : keys) text += std::string(key) + "=" + value + "\r\n";
  return text;
}

std::string MarshalFileBytes(const std::string& kind, const DropServer& server) {
  std::vector<std::uint8_t> packet = server.MarshalBytes();
  if (kind == "empty") return {};
  if (kind == "garbage") return "not a marshal packet";
  if (kind == "wrong-token") {
    auto token = server.token();
    token[0] ^= 0xFF;
    packet = platform::wire::EncodeMarshalPacket({server.socket_path(), token});
  }
  std::string bytes(packet.begin(), packet.end());
  if (kind == "exact16mib") bytes.resize(kMarshalLimit, '\0');
  if (kind == "huge") bytes.resize(kMarshalLimit + 1, '\0');
  return bytes;
}

std::string RandomBatchId() {
  platform::wire::Token bits{};
  platform::NewDataObjectToken(&bits);
  std::string id = "drop-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 6; ++i) {
    id.push_back(kHex[bits[i] >> 4]);
    id.push_back(kHex[bits[i] & 15]);
  }
  return id;
}

// Shows the state file to a person: bars redrawn in place on a terminal
// (host/drop_view.h), or one line per change when the output is a file or a
// pipe.
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  // A line shown under the items from now on (empty: none).
  void SetNote(std::string note) {
    note_ = std::move(note);
    if (!terminal_ && !note_.empty()) {
      std::printf("%s\n", note_.c_str());
      std::fflush(stdout);
    }
  }

  void Show(const StateFile& state) {
    if (!state.present) return;
    if (terminal_) {
      Redraw(state);
    } else {
      Lines(state);
    }
  }

 private:
  void Redraw(const StateFile& state) {
    const int columns = platform::TerminalColumns(1);
    const int rows = platform::TerminalRows(1);
    std::vector<std::string> lines =
        TerminalLines(state, columns, note_.empty() || rows <= 0 ? rows : rows - 1);
    if (!note_.empty()) lines.push_back(FitToColumns(note_, columns - 1));
    if (lines == shown_) return;
    std::string out;
    if (!shown_.empty()) out += "\x1b[" + std::to_string(shown_.size()) + "F";
    for (const auto& l : lines) out += "\x1b[2K" + l + "\n";
    // A block that got shorter leaves no stale lines below it.
    out += "\x1b[J";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    shown_ = std::move(lines);
  }

  void Lines(const StateFile& state) {
    const std::string batch = state.batch.Get("Status") + "|" + state.batch.Get("Error");
    if (batch != last_batch_) {
      std::printf("batch %s: %s%s%s\n", state.batch.Get("BatchId").c_str(),
                  state.batch.Get("Status").c_str(), state.batch.Get("Error").empty() ? "" : "  ",
                  state.batch.Get("Error").c_str());
      last_batch_ = batch;
    }
    last_items_.resize(std::max(last_items_.size(), state.items.size()));
    for (std::size_t i = 0; i < state.items.size(); ++i) {
      const std::string line = ItemLine(state.items[i], 0);
      if (line == last_items_[i]) continue;
      std::printf("item %zu: %s\n", i + 1, line.c_str());
      last_items_[i] = line;
    }
    std::fflush(stdout);
  }

  const bool terminal_;
  std::string note_;
  std::vector<std::string> shown_;
  std::string last_batch_;
  std::vector<std::string> last_items_;
};

nlohmann::json SectionJson(const StateSection& section) {
  static const char* kNumbers[] = {"Protocol", "ItemCount", "Done",     "Total",
                                   "Speed",    "Retryable", "Resumable"};
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : section.keys) {
    const bool number =
        std::find(std::begin(kNumbers), std::end(kNumbers), key) != std::end(kNumbers);
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    if (number && !value.empty() && *end == '\0') {
      j[key] = n;
    } else {
      j[key] = value;
    }
  }
  return j;
}

std::string FormatText(const platform::FormatRequest& f) {
  std::string text = f.name.empty() ? std::to_string(f.standard) : platform::ToUtf8(f.name);
  if (f.index != -1) text += "@" + std::to_string(f.index);
  return text;
}

nlohmann::json SourceJson(const ServerRecord& r) {
  nlohmann::json j;
  j["Connections"] = r.connections;
  j["RefusedConnections"] = r.refused_connections;
  j["GetData"] = nlohmann::json::array();
  for (const auto& f : r.get_data) j["GetData"].push_back(FormatText(f));
  j["GetAsyncModeCalls"] = r.get_async_mode_calls;
  j["SetAsyncMode"] = r.set_async_mode;
  j["StartOperationCalls"] = r.start_operation_calls;
  j["InOperationCalls"] = r.in_operation_calls;
  j["EndOperationCalls"] = r.end_operation_calls;
  j["EndOperationResult"] = r.end_operation_result ? nlohmann::json(HrText(*r.end_operation_result))
                                                   : nlohmann::json(nullptr);
  j["EndOperationEffect"] =
      r.end_operation_effect ? nlohmann::json(*r.end_operation_effect) : nlohmann::json(nullptr);
  j["StreamReleases"] = r.stream_releases;
  j["Died"] = r.died;
  return j;
}

std::string TransferPath(const Options& o) {
  if (!o.transfer.empty()) return o.transfer;
  if (auto env = platform::EnvironmentVariable("VELMORA_TRANSFER"); env && !env->empty()) {
    return *env;
  }
  return platform::ExecutableFolder() + "/velmora-transfer";
}

}  // namespace

int RunDropCommand(int argc, char** argv) {
  Options o;
  const int parsed = ParseOptions(argc, argv, &o);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  // Before the server's threads start, so that they inherit the blocked
  // signals: Ctrl-C then cancels the drop through the cancel file, as a
  // host application would, instead of leaving the helper, the socket and
  // the work folder behind.
  platform::StopRequests stop_requests;
  if (o.batch_id.empty()) o.batch_id = RandomBatchId();
  std::error_code error;
  const std::string target = fs::absolute(o.into, error).lexically_normal().string();
  // The folder first: nothing else matters when the drop has nowhere to land.
  if (std::string problem;
      !CheckTargetFolder(o.into, &problem) || !CheckRetryFile(o.media, &problem)) {
    std::fprintf(stderr, "velmora-host drop: %s\n", problem.c_str());
    return 2;
  }

  std::vector<PlannedOffer> plan;
  if (o.virtual_files) {
    std::string unreadable;
    if (Failed(PlanVirtualFiles(o, &plan, &unreadable))) {
      std::fprintf(stderr, "velmora-host drop: cannot read %s\n", unreadable.c_str());
      return 2;
    }
  }
  PlanSourceUrl(o.source_url, &plan);
  std::vector<MediaOffer> media_offers;
  if (std::string problem; !PlanMediaDrop(o.media, &media_offers, &problem)) {
    std::fprintf(stderr, "velmora-host drop: %s\n", problem.c_str());
    return 2;
  }
  for (MediaOffer& m : media_offers) plan.push_back({m.standard, m.name, -1, std::move(m.offer)});
  if (const std::string note = UrlNote(o.media); !note.empty()) {
    std::fprintf(stderr, "velmora-host drop: note: %s\n", note.c_str());
  }
  ApplyFaults(o, &plan);

  ServerOptions server_options;
  server_options.async_capability = !o.no_async;
  if (o.get_async_mode_hr) server_options.get_async_mode_result = *o.get_async_mode_hr;
  if (o.start_operation_hr) server_options.start_operation_result = *o.start_operation_hr;
  DropServer server(server_options);
  for (PlannedOffer& p : plan) {
    if (p.name.empty()) {
      server.OfferStandard(p.standard, p.index, std::move(p.offer));
    } else {
      server.OfferRegistered(FromUtf8(p.name), p.index, std::move(p.offer));
    }
  }
  // Declared after the server, which it refers to, so it ends first.
  BrowserSource browser(server);
  if (o.file_list.files || !o.file_list.write_late.empty()) {
    std::string problem;
    if (!OfferFileList(o.file_list, target, server, browser, &problem)) {
      std::fprintf(stderr, "velmora-host drop: %s\n", problem.c_str());
      return 2;
    }
  }
  HRESULT hr = server.Start();
  if (Failed(hr)) {
    std::fprintf(stderr, "velmora-host drop: cannot offer the drop (%s)\n", HrText(hr).c_str());
    return 1;
  }

  WorkFiles w;
  hr = platform::CreatePrivateTempFolder("velmora-drop-", &w.folder);
  if (Failed(hr)) {
    std::fprintf(stderr, "velmora-host drop: cannot create a work folder (%s)\n",
                 HrText(hr).c_str());
    return 1;
  }
  w.request = w.folder + "/request.ini";
  w.marshal = w.folder + "/data-object.marshal";
  w.state = w.folder + "/state.ini";
  w.cancel = w.folder + "/cancel.txt";
  w.ready = w.folder + (o.no_ready_folder ? "/no-such-folder/ready" : "/ready");
  w.retry = w.folder + "/retry.credential";
  bool written =
      WriteBytes(w.request, Utf16File(RequestText(o, w, target))) && WriteBytes(w.cancel, "");
  if (o.marshal_kind != "missing") {
    written = written && WriteBytes(w.marshal, MarshalFileBytes(o.marshal_kind, server));
  }
  if (!written) {
    std::fprintf(stderr, "velmora-host drop: cannot write the request files\n");
    fs::remove_all(w.folder, error);
    return 1;
  }

  std::string unwritable;
  if (Failed(browser.Start(&unwritable))) {
    std::fprintf(stderr, "velmora-host drop: the source cannot write %s; check the folder\n",
                 unwritable.c_str());
    if (!o.keep) fs::remove_all(w.folder, error);
    return 1;
  }

  const std::string transfer = TransferPath(o);
  platform::ChildProcess child;
  hr = platform::ChildProcess::Start({transfer, "--request", w.request}, &child,
                                     /*own_process_group=*/true);
  if (Failed(hr)) {
    std::fprintf(stderr,
                 "velmora-host drop: cannot start %s (%s); build it (./scripts/setup) or give "
                 "--transfer the path of velmora-transfer\n",
                 transfer.c_str(), HrText(hr).c_str());
    if (!o.keep) fs::remove_all(w.folder, error);
    return 127;
  }

  ProgressView view(platform::IsTerminal(1));
  const auto started = std::chrono::steady_clock::now();
  bool ready = false;
  bool cancel_written = false;
  bool timed_out = false;
  bool stop_requested = false;
  bool interrupted = false;
  int exit_code = 0;
  // The state file is read only when the helper has replaced it, and while
  // the helper runs only when someone looks at it: the view, or the wait for
  // the item to cancel. So following a large drop costs little beside it.
  StateFollower follower(w.state);
  for (;;) {
    const bool ended = child.TryWait(&exit_code);
    const bool wanted = ended || !o.json || (o.cancel_item && !cancel_written);
    if (wanted && follower.Changed()) {
      follower.Read();
      if (!o.json) view.Show(follower.last());
    }
    if (!ready) ready = fs::exists(w.ready, error);
    if (ended) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (o.timeout_ms && elapsed.count() >= *o.timeout_ms) {
      child.Kill();
      timed_out = true;
      exit_code = kTimedOutExitCode;
      follower.Read();
      break;
    }
    if (stop_requests.Take()) {
      if (stop_requested) {
        child.Kill();
        interrupted = true;
        exit_code = kInterruptedExitCode;
        follower.Read();
        break;
      }
      stop_requested = true;
      cancel_written = WriteBytes(w.cancel, "BATCH") || cancel_written;
      if (!o.json) view.SetNote("cancelling; press Ctrl-C again to stop at once");
    }
    const bool delay_passed = !o.cancel_after_ms || elapsed.count() >= *o.cancel_after_ms;
    if (!cancel_written && delay_passed && (o.cancel_after_ms || o.cancel_item)) {
      const StateFile& state = follower.last();
      if (!o.cancel_item) {
        cancel_written = WriteBytes(w.cancel, "BATCH");
      } else if (state.items.size() >= static_cast<std::size_t>(*o.cancel_item)) {
        const std::string id = state.items[*o.cancel_item - 1].Get("Id");
        if (!id.empty()) cancel_written = WriteBytes(w.cancel, id);
      }
    }
    // Sleeps until the helper ends or Ctrl-C comes, except while something
    // must be looked at on a clock: the view, a cancel still to write, the
    // time limit.
    const bool on_a_clock = !o.json || (!cancel_written && (o.cancel_after_ms || o.cancel_item));
    auto wait = std::chrono::milliseconds(on_a_clock ? 20 : 1000);
    if (o.timeout_ms) wait = std::min(wait, std::chrono::milliseconds(*o.timeout_ms) - elapsed);
    child.WaitForEnd(std::max(wait, std::chrono::milliseconds(1)), stop_requests.descriptor());
  }
  browser.Stop();
  const StateFile& state = follower.Changed() ? follower.Read() : follower.last();
  server.Stop();

  if (o.json) {
    nlohmann::json j = SectionJson(state.batch);
    j["Items"] = nlohmann::json::array();
    for (const auto& item : state.items) j["Items"].push_back(SectionJson(item));
    j["ExitCode"] = exit_code;
    j["StatePresent"] = state.present;
    j["Ready"] = ready || fs::exists(w.ready, error);
    j["RequestFileLeft"] = fs::exists(w.request, error);
    j["MarshalFileLeft"] = fs::exists(w.marshal, error);
    j["CancelWritten"] = cancel_written;
    j["TimedOut"] = timed_out;
    j["Interrupted"] = interrupted;
    j["Source"] = SourceJson(server.record());
    // What following the drop cost, beside what the helper cost.
    const platform::ChildResources& helper = child.resources();
    j["Helper"] = {{"Seconds", helper.elapsed_seconds},
                   {"CpuSeconds", helper.cpu_seconds},
                   {"PeakRssBytes", helper.peak_rss_bytes},
                   {"WrittenBytes", helper.written_bytes}};
    j["HostCpuSeconds"] = platform::ProcessCpuSeconds();
    if (o.keep) j["WorkFolder"] = w.folder;
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    if (timed_out) std::printf("velmora-transfer did not end in time and was killed\n");
    if (interrupted) std::printf("velmora-transfer was stopped before it ended\n");
    if (platform::IsTerminal(1)) std::putchar('\n');
    for (const std::string& line : SummaryLines(state, exit_code)) std::puts(line.c_str());
    if (o.keep) std::printf("work folder kept: %s\n", w.folder.c_str());
  }
  if (const std::string note = RefusedRetryNote(o.media, state); !note.empty()) {
    std::fprintf(stderr, "velmora-host drop: note: %s\n", note.c_str());
  }
  if (!o.keep) fs::remove_all(w.folder, error);
  return exit_code;
}

}  // namespace velmora::host
