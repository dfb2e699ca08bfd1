/*
 * Turns the command line of `velmora-host drop` into a DropOptions. The tables name each option
 * and its help text, and cli::ParseOrAnswer uses them to split the command line into arguments.
 * ParseDropOptions feeds these in order to a Parser, which writes each into the shared DropOptions
 * and stops at the first bad value. Parser::Apply handles the everyday options and passes the rest
 * to ApplyBrowser or ApplyFault by their id. Rules that need the whole command line, such as the
 * required folder and the default Adapter key, are settled after the last argument.
 */
#include "host/drop/drop_options.h"

#include <algorithm>
#include <cstdio>

#include "host/cli/numbers.h"

namespace velmora::host {
namespace {

// The order matters in one place: Parser::Apply sends the ids from kViaTemp to kWriteLate to
// ApplyBrowser as a range. A new browser option belongs between those two, and other ids must stay
// outside them.
enum Id {
  kInto,
  kVirtual,
  kVirtualMedium,
  kFiles,
  kFilesFrom,
  kSourceUrl,
  kUrl,
  kRetry,
  kAllowHttp,
  kPng,
  kDib,
  kDibV5,
  kAdapter,
  kBatchId,
  kMaxConcurrent,
  kTransfer,
  kCancelAfter,
  kCancelItem,
  kKeep,
  kTimeout,
  kJson,
  kViaTemp,
  kVanish,
  kWriteSlowly,
  kWriteIntoTarget,
  kListTargetWrites,
  kWriteLate,
  kFaultGetData,
  kFaultStreamFailAfter,
  kFaultStreamHr,
  kStreamLastWithSFalse,
  kStreamChunk,
  kSlowStream,
  kDieAfter,
  kDieOnGetData,
  kNoAsync,
  kFaultGetAsyncMode,
  kFaultStartOperation,
  kDescriptorCount,
  kDescriptorShort,
  kNameUnterminated,
  kDeclaredSize,
  kFolderDescriptor,
  kNoReadyFolder,
  kMarshalFile,
  kUnchecked,
};

// The values follow the order of kSections, which carries no ids of its own, so a section added or
// moved in one must be changed in the other.
enum Section { kWhat, kRequest, kControl, kBrowser, kFaults };

constexpr cli::SectionDef kSections[] = {
    {"what to drop", true},
    {"offers and the request", false},
    {"control and output", true},
    {"a browser-like source of --files (for tests)", false},
    {"faults of the source (for tests)", false},
};

using cli::Arity;

// The defaults and limits in these help texts are plain words: the values in force are set by the
// parser and DropOptions, so a change there has to be repeated here. An example is the 500 ms of
// --write-late, held by kDefaultLateMs.
constexpr cli::OptionDef kOptions[] = {
    {kInto, "--into", Arity::kValue, "DIR", "the folder to land the drop in (required)", kWhat},
    {kVirtual, "--virtual", Arity::kList, "PATH...",
     "virtual files: names and sizes in a file-group\ndescriptor, content read from the files",
     kWhat},
    {kFiles, "--files", Arity::kList, "PATH...",
     "a file list (CF_HDROP) of the paths, as a browser\nor file manager drops them", kWhat},
    {kFilesFrom, "--files-from", Arity::kValue, "FILE",
     "add the paths in FILE (one a line) to the file list", kWhat},
    {kUrl, "--url", Arity::kValue, "URL",
     "a link to download: https://, or http:// with\n--allow-http", kWhat},
    {kRetry, "--retry", Arity::kValue, "FILE",
     "the retry credential; without --url a retry of the\nlink an earlier --url --retry FILE "
     "stored",
     kWhat},
    {kAllowHttp, "--allow-http", Arity::kFlag, "", "let plain http links through", kWhat},
    {kPng, "--png", Arity::kValue, "FILE", "the file's bytes as dropped PNG data", kWhat},
    {kDib, "--dib", Arity::kValue, "FILE",
     "a bitmap as CF_DIB: the DIB part of a .bmp file,\nor raw packed DIB bytes", kWhat},
    {kDibV5, "--dibv5", Arity::kValue, "FILE", "the same as CF_DIBV5", kWhat},
    {kVirtualMedium, "--virtual-medium", Arity::kValue, "M",
     "how virtual files are offered: hglobal | stream\n(default) | storage", kRequest},
    {kSourceUrl, "--source-url", Arity::kValue, "URL",
     "also offer the page the files came from (the URL\nformats)", kRequest},
    {kAdapter, "--adapter", Arity::kValue, "WORD",
     "the Adapter key (default VirtualFiles for --virtual,\nHDrop for --files, Url, UrlRetry, Png, "
     "Dib, DibV5)",
     kRequest},
    {kBatchId, "--batch-id", Arity::kValue, "ID", "the BatchId key (default a random id)",
     kRequest},
    {kMaxConcurrent, "--max-concurrent", Arity::kValue, "N",
     "the MaxConcurrent key (default 3; the helper\nclamps it to 1..6)", kRequest},
    {kTransfer, "--transfer", Arity::kValue, "PATH",
     "the helper to start (default $VELMORA_TRANSFER,\nelse velmora-transfer beside velmora-host)",
     kRequest},
    {kJson, "--json", Arity::kFlag, "",
     "print the final state as one JSON object: the batch keys, \"Items\", \"ExitCode\" (the "
     "helper's), \"HostExitCode\", \"Source\" (what the source was told), \"Helper\" (its run "
     "time, CPU seconds, peak RSS and bytes written), \"HostCpuSeconds\", "
     "\"HostPeakRssBytes\" and file checks; times in ISO 8601",
     kControl},
    {kCancelAfter, "--cancel-after", Arity::kValue, "MS",
     "cancel the drop (\"BATCH\" into the cancel file)\nafter MS ms", kControl},
    {kCancelItem, "--cancel-item", Arity::kValue, "N",
     "cancel the N-th item (1-based) once it appears\n(after --cancel-after MS when both are "
     "given)",
     kControl},
    {kTimeout, "--timeout", Arity::kValue, "MS",
     "kill a helper that runs longer than MS ms\n(exit code 124)", kControl},
    {kKeep, "--keep", Arity::kFlag, "", "keep the work folder and print its path", kControl},
    {kViaTemp, "--via-temp", Arity::kFlag, "",
     "the source lists copies of the files in a\ntemporary folder of its own", kBrowser},
    {kVanish, "--vanish", Arity::kValue, "I",
     "the source deletes its copy of listed file I\n(0-based; needs --via-temp) before the helper\n"
     "reads it",
     kBrowser},
    {kWriteSlowly, "--write-slowly", Arity::kValue, "I=MS",
     "the source rewrites its copy of listed file I\nover MS ms, holding it open for writing\n"
     "meanwhile (needs --via-temp)",
     kBrowser},
    {kWriteIntoTarget, "--write-into-target", Arity::kValue, "PATH[=MS]",
     "during the drop the source writes a copy of\nPATH into DIR, over MS ms (default 0)",
     kBrowser},
    {kListTargetWrites, "--list-target-writes", Arity::kFlag, "",
     "also list those copies after the --files paths", kBrowser},
    {kWriteLate, "--write-late", Arity::kValue, "PATH[=MS]",
     "MS ms (default 500) after the helper ended\nthe drop, the source writes a copy of PATH\n"
     "into DIR (with any kind of drop), named as a\nbrowser names another copy (cat (3).jpg\n"
     "after cat (2).jpg) when the name is taken",
     kBrowser},
    {kFaultGetData, "--fault-getdata", Arity::kValue, "F[@I]=HR",
     "GetData of format F (a name or a number), index\nI, fails with HR (hex 0x... or decimal)",
     kFaults},
    {kFaultStreamFailAfter, "--fault-stream-fail-after", Arity::kValue, "[I=]BYTES",
     "content streams fail after BYTES bytes", kFaults},
    {kFaultStreamHr, "--fault-stream-hr", Arity::kValue, "HR",
     "the failure of those reads (default 0x80004005)", kFaults},
    {kStreamLastWithSFalse, "--stream-last-with-sfalse", Arity::kFlag, "",
     "the last bytes come with S_FALSE (default: with\nS_OK, then an empty S_FALSE read)", kFaults},
    {kStreamChunk, "--stream-chunk", Arity::kValue, "BYTES", "at most BYTES per stream read",
     kFaults},
    {kSlowStream, "--slow-stream", Arity::kValue, "MS",
     "wait MS ms before each stream read's answer", kFaults},
    {kDieAfter, "--die-after", Arity::kValue, "[I=]BYTES",
     "the source dies after serving BYTES bytes", kFaults},
    {kDieOnGetData, "--die-on-getdata", Arity::kValue, "F[@I]",
     "the source dies when asked for format F", kFaults},
    {kNoAsync, "--no-async", Arity::kFlag, "", "no asynchronous-operation capability", kFaults},
    {kFaultGetAsyncMode, "--fault-get-async-mode", Arity::kValue, "HR",
     "GetAsyncMode fails with HR", kFaults},
    {kFaultStartOperation, "--fault-start-operation", Arity::kValue, "HR",
     "StartOperation fails with HR", kFaults},
    {kDescriptorCount, "--descriptor-count", Arity::kValue, "N",
     "write N as the descriptor's item count", kFaults},
    {kDescriptorShort, "--descriptor-short", Arity::kFlag, "",
     "make the descriptor block one byte short", kFaults},
    {kNameUnterminated, "--name-unterminated", Arity::kValue, "I",
     "descriptor I's name has no terminating NUL", kFaults},
    {kDeclaredSize, "--declared-size", Arity::kValue, "I=N|none",
     "descriptor I declares N bytes, or no size", kFaults},
    {kFolderDescriptor, "--folder-descriptor", Arity::kValue, "I", "descriptor I marks a folder",
     kFaults},
    {kNoReadyFolder, "--no-ready-folder", Arity::kFlag, "",
     "ReadyPath lies in a folder that does not exist", kFaults},
    {kMarshalFile, "--marshal-file", Arity::kValue, "KIND",
     "empty | huge | exact16mib | missing |\nwrong-token | garbage", kFaults},
    {kUnchecked, "--unchecked", Arity::kFlag, "",
     "offer --url and --png as given, without the checks\nthat refuse them before the helper "
     "starts, so that\nthe helper's own refusals can be seen",
     kFaults},
};

// The exit status text is written by hand and has to be kept in step with the codes that DropRun
// returns.
constexpr cli::CommandDef kCommand = {
    "drop",
    "velmora-host drop --into DIR [options] WHAT...",
    "offer a drop and land it with velmora-transfer",
    "Offers a drop as a desktop application would and lands it into DIR with\n"
    "velmora-transfer, showing the progress of every item, then a line per item\n"
    "(for a failed one also why, in English, beside the helper's own text).\n"
    "Ctrl-C (or SIGTERM) cancels the drop through the cancel file; a second one\n"
    "kills the helper.",
    kSections,
    kOptions,
    "exit status:\n"
    "  0    every item was saved\n"
    "  1    some items were saved and some not, or saved with a warning\n"
    "  2    refused before the helper started: the command line or a check of it\n"
    "  3    the helper could not take over the drop\n"
    "  4    nothing was saved (every item failed, or the drop was cancelled)\n"
    "  5    the helper could not write its ready marker\n"
    "  6    velmora-host could not set up the drop (socket, work folder)\n"
    "  124  --timeout passed and the helper was killed\n"
    "  127  the helper could not be started\n"
    "  130  interrupted by Ctrl-C or SIGTERM (what was saved stays)\n",
};

// The "PATH" or "PATH=MS" of the browser's writes.
bool ParsePathAndMs(const std::string& text, int default_ms, std::pair<std::string, int>* out) {
  // The last '=' divides, so a path may contain others: "a=b.jpg=200" gives "a=b.jpg" and 200.
  // Such a path needs its MS written out, because in "a=b.jpg" alone the text after '=' is taken
  // for the time and refused.
  const std::size_t eq = text.rfind('=');
  out->first = text;
  out->second = default_ms;
  if (eq == std::string::npos) return !text.empty();
  out->first = text.substr(0, eq);
  return !out->first.empty() && cli::ParseCount(text.substr(eq + 1), 1'000'000'000, &out->second);
}

constexpr int kDefaultLateMs = 500;
// One ceiling for times, indexes and counts alike. It fits an int with room to spare and, as a
// time, is about eleven and a half days.
constexpr int kMaxMs = 1'000'000'000;

// Writes through a borrowed DropOptions that must outlive it. A single-valued option given twice
// keeps the last value, while options that collect (paths, writes, faults) add to what is there.
class Parser {
 public:
  explicit Parser(DropOptions* o) : o_(o) {}

  // Applies one argument; an empty text, or the problem.
  std::string Apply(const cli::Argument& a);

 private:
  std::string Bad(const cli::Argument& a) const {
    return "bad value for " + a.option + ": " + a.value;
  }
  std::string ApplyFault(const cli::Argument& a);
  std::string ApplyBrowser(const cli::Argument& a);

  DropOptions* o_;
};

// An option that only fills a default leaves a value set earlier alone, whereas an explicit one
// overwrites it; that is how --adapter wins wherever it stands on the command line.
std::string Parser::Apply(const cli::Argument& a) {
  const std::string& v = a.value;
  int n = 0;
  switch (a.id) {
    case cli::kPlain:
      return "unexpected argument " + v + "; list files after --virtual or --files";
    case kInto:
      o_->into = v;
      return {};
    case kVirtual:
      o_->virtual_files = true;
      // The first of --virtual and --files names the adapter: "--files a --virtual b" keeps HDrop,
      // though both kinds are offered.
      if (!o_->adapter) o_->adapter = "VirtualFiles";
      // A list option first arrives as a start marker that carries no path. It still switches the
      // kind of drop on, but must not be stored as an empty path.
      if (!a.list_start) o_->virtual_paths.push_back(v);
      return {};
    case kFiles:
      o_->file_list.files = true;
      if (!o_->adapter) o_->adapter = "HDrop";
      if (!a.list_start) o_->file_list.paths.push_back(v);
      return {};
    case kFilesFrom:
      // Only the name of the list file is kept here; reading it is left to the step that offers
      // the file list.
      o_->file_list.files = true;
      if (!o_->adapter) o_->adapter = "HDrop";
      o_->file_list.paths_file = v;
      return {};
    case kVirtualMedium:
      if (v == "hglobal") {
        o_->virtual_medium = Offer::Medium::kHGlobal;
      } else if (v == "stream") {
        o_->virtual_medium = Offer::Medium::kStream;
      } else if (v == "storage") {
        o_->virtual_medium = Offer::Medium::kStorage;
      } else {
        return Bad(a);
      }
      return {};
    case kSourceUrl:
      o_->source_url = v;
      return {};
    case kUrl:
    case kRetry:
    case kPng:
    case kDib:
    case kDibV5:
      // MediaDrop uses an empty string for "not given", so an empty value would silently drop the
      // option.
      if (v.empty()) return "empty value for " + a.option;
      if (a.id == kUrl) {
        o_->media.url = v;
      } else if (a.id == kRetry) {
        o_->media.retry_path = v;
      } else {
        // There is a single picture and path to hold, so a second picture is refused rather than
        // replacing the first, even when it is of the same kind.
        if (o_->media.picture) return "give one picture only (--png, --dib or --dibv5)";
        o_->media.picture = a.id == kPng   ? PictureFormat::kPng
                            : a.id == kDib ? PictureFormat::kDib
                                           : PictureFormat::kDibV5;
        o_->media.picture_path = v;
      }
      return {};
    case kAllowHttp:
      o_->media.allow_http = true;
      return {};
    case kAdapter:
      o_->adapter = v;
      return {};
    case kBatchId:
      o_->batch_id = v;
      return {};
    case kMaxConcurrent:
      // Any integer, negative included: the helper clamps it.
      if (!cli::ParseSigned(v, &o_->max_concurrent)) return Bad(a);
      return {};
    case kTransfer:
      o_->transfer = v;
      return {};
    case kCancelAfter:
      // 0 is allowed: DropRun::Follow then writes the cancel file in its first round, unless the
      // helper has already ended.
      if (!cli::ParseCount(v, kMaxMs, &n)) return Bad(a);
      o_->cancel_after_ms = n;
      return {};
    case kCancelItem:
      // Items count from 1, as DropRun::CancelAsAsked raises its counter before comparing; 0 would
      // name no item.
      if (!cli::ParseCount(v, kMaxMs, &n) || n < 1) return Bad(a);
      o_->cancel_item = n;
      return {};
    case kTimeout:
      // 0 is refused, since the elapsed time is at least 0 from the start and the helper would be
      // killed in the first round.
      if (!cli::ParseCount(v, kMaxMs, &n) || n < 1) return Bad(a);
      o_->timeout_ms = n;
      return {};
    case kKeep:
      o_->keep = true;
      return {};
    case kJson:
      o_->json = true;
      return {};
    default:
      break;
  }
  // Relies on the browser ids standing together in Id. What is left is taken for a fault option.
  if (a.id >= kViaTemp && a.id <= kWriteLate) return ApplyBrowser(a);
  return ApplyFault(a);
}

// Indexes are checked for form only, not against the file list, because later arguments may still
// add paths and the --files-from file has not been read.
std::string Parser::ApplyBrowser(const cli::Argument& a) {
  FileListOptions& f = o_->file_list;
  const std::string& v = a.value;
  int n = 0;
  switch (a.id) {
    case kViaTemp:
      f.via_temp = true;
      break;
    case kListTargetWrites:
      f.list_target_writes = true;
      break;
    case kVanish:
      if (!cli::ParseCount(v, kMaxMs, &n)) return Bad(a);
      f.vanish.push_back(n);
      break;
    case kWriteSlowly: {
      // Both halves must be counts: "2=1500" means listed file 2, rewritten over 1500 ms. A
      // missing '=' is refused, as there is no default time.
      const std::size_t eq = v.find('=');
      int ms = 0;
      if (eq == std::string::npos || !cli::ParseCount(v.substr(0, eq), kMaxMs, &n) ||
          !cli::ParseCount(v.substr(eq + 1), kMaxMs, &ms)) {
        return Bad(a);
      }
      f.write_slowly.emplace_back(n, ms);
      break;
    }
    case kWriteIntoTarget:
    case kWriteLate: {
      // The two options differ in their default time and in the list they fill: "cat.jpg" alone
      // means 500 ms for --write-late and 0 for --write-into-target.
      const bool late = a.id == kWriteLate;
      std::pair<std::string, int> write;
      if (!ParsePathAndMs(v, late ? kDefaultLateMs : 0, &write)) return Bad(a);
      (late ? f.write_late : f.write_into_target).push_back(std::move(write));
      break;
    }
    default:
      break;
  }
  return {};
}

// Stores the faults without judging whether they fit the drop; PlanDropOffers, the server options
// and the request files pick them up later. Pairs of options with the same syntax share a case and
// choose their field by id.
std::string Parser::ApplyFault(const cli::Argument& a) {
  SourceFaults& f = o_->faults;
  const std::string& v = a.value;
  int n = 0;
  std::uint64_t u = 0;
  HRESULT hr = S_OK;
  switch (a.id) {
    case kFaultGetData:
    case kDieOnGetData: {
      GetDataFault fault;
      // --die-on-getdata takes no result code, so its whole value is the format with an optional
      // index.
      fault.die = a.id == kDieOnGetData;
      fault.format = v;
      if (!fault.die) {
        // The result is cut off before the index is looked for. "Name@2=0x80004005" first gives
        // the code 0x80004005 and "Name@2", then the index 2 and "Name". Searching from the end
        // lets a format name contain '=' itself.
        const std::size_t eq = v.rfind('=');
        if (eq == std::string::npos || !cli::ParseHResult(v.substr(eq + 1), &hr)) return Bad(a);
        fault.format = v.substr(0, eq);
        fault.hr = hr;
      }
      // Without '@' the fault keeps any_index as GetDataFault sets it. With it, the text behind
      // the last '@' must be a count, so "Name@x" is refused instead of being taken as a name.
      const std::size_t at = fault.format.rfind('@');
      if (at != std::string::npos) {
        if (!cli::ParseCount(fault.format.substr(at + 1), kMaxMs, &n)) return Bad(a);
        fault.index = n;
        fault.any_index = false;
        fault.format.resize(at);
      }
      // Catches values such as "@2" or "=0x80004005", which have an index or a result but no
      // format to match.
      if (fault.format.empty()) return Bad(a);
      f.getdata.push_back(fault);
      break;
    }
    case kFaultStreamFailAfter:
    case kDieAfter: {
      std::string bytes;
      // The limits are kept by index, so a second value for the same index replaces the first.
      // ApplyFaults looks for an offer's own index and then for the key -1.
      if (!cli::SplitIndexed(v, &n, &bytes) || !cli::ParseUnsigned(bytes, &u)) return Bad(a);
      (a.id == kDieAfter ? f.die_after : f.fail_after)[n] = u;
      break;
    }
    case kFaultStreamHr:
      if (!cli::ParseHResult(v, &f.stream_hr)) return Bad(a);
      break;
    case kStreamLastWithSFalse:
      f.last_with_sfalse = true;
      break;
    case kStreamChunk:
      // At least 1, because reads of at most 0 bytes would never deliver any content.
      if (!cli::ParseCount(v, kMaxMs, &n) || n < 1) return Bad(a);
      f.stream_chunk = static_cast<std::uint32_t>(n);
      break;
    case kSlowStream:
      if (!cli::ParseCount(v, kMaxMs, &f.slow_stream_ms)) return Bad(a);
      break;
    case kNoAsync:
      f.no_async = true;
      break;
    case kFaultGetAsyncMode:
    case kFaultStartOperation:
      if (!cli::ParseHResult(v, &hr)) return Bad(a);
      (a.id == kFaultStartOperation ? f.start_operation_hr : f.get_async_mode_hr) = hr;
      break;
    case kDescriptorCount:
      // Tested while still 64 bits wide; the cast alone would turn 4294967296 into 0.
      if (!cli::ParseUnsigned(v, &u) || u > 0xFFFFFFFFu) return Bad(a);
      f.descriptor_count = static_cast<std::uint32_t>(u);
      break;
    case kDescriptorShort:
      f.descriptor_short = true;
      break;
    case kNameUnterminated:
    case kFolderDescriptor:
      if (!cli::ParseCount(v, kMaxMs, &n)) return Bad(a);
      (a.id == kFolderDescriptor ? f.descriptors[n].folder : f.descriptors[n].unterminated) = true;
      break;
    case kDeclaredSize: {
      std::string size;
      // Unlike the stream limits, a declared size has to name its descriptor; a negative index,
      // meaning all of them, is refused.
      if (!cli::SplitIndexed(v, &n, &size) || n < 0) return Bad(a);
      if (size == "none") {
        // "1=none" and "1=0" differ: the first makes descriptor 1 declare no size at all, the
        // second a size of zero bytes.
        f.descriptors[n].declared = std::optional<std::uint64_t>();
      } else if (cli::ParseUnsigned(size, &u)) {
        f.descriptors[n].declared = std::optional<std::uint64_t>(u);
      } else {
        return Bad(a);
      }
      break;
    }
    case kNoReadyFolder:
      f.no_ready_folder = true;
      break;
    case kMarshalFile: {
      static const char* kKinds[] = {"empty",   "huge",        "exact16mib",
                                     "missing", "wrong-token", "garbage"};
      // Refused here because the kind travels on as plain text, and a misspelt one would otherwise
      // surface only when the request files are written. A new kind must be added to this list and
      // to the help text.
      if (std::find(std::begin(kKinds), std::end(kKinds), v) == std::end(kKinds)) return Bad(a);
      f.marshal_kind = v;
      break;
    }
    case kUnchecked:
      f.unchecked = true;
      break;
    // An option that is in kOptions but has no case anywhere ends up here and is accepted without
    // any effect.
    default:
      break;
  }
  return {};
}

}  // namespace

// The order decides when several are given. The link comes before the credential, because --url
// with --retry is a link drop that stores one; only --retry without a link or picture is a retry.
// An empty result means that none of the three was given.
std::string MediaDrop::Adapter() const {
  if (!url.empty()) return "Url";
  if (picture) {
    switch (*picture) {
      case PictureFormat::kPng:
        return "Png";
      case PictureFormat::kDib:
        return "Dib";
      case PictureFormat::kDibV5:
        return "DibV5";
    }
  }
  if (!retry_path.empty()) return "UrlRetry";
  return {};
}

const cli::CommandDef& DropCommandDef() { return kCommand; }

// Returns kRun only with a folder and an adapter set; `*problem` is then empty. On kRefused the
// options may be half filled and must not be used.
cli::ParseResult ParseDropOptions(int argc, char** argv, DropOptions* o, std::string* problem) {
  cli::ParsedCommand parsed;
  if (const cli::ParseResult r = cli::ParseOrAnswer(kCommand, argc, argv, &parsed, problem);
      r != cli::ParseResult::kRun) {
    return r;
  }
  o->verbosity = parsed.verbosity;
  Parser parser(o);
  for (const cli::Argument& a : parsed.arguments) {
    *problem = parser.Apply(a);
    // An empty text means the argument was taken. The first problem ends the loop, so the user is
    // told of one slip at a time.
    if (!problem->empty()) return cli::ParseResult::kRefused;
  }
  if (o->into.empty()) {
    *problem = "--into DIR is required";
    return cli::ParseResult::kRefused;
  }
  // Done after the loop, so --virtual, --files and --adapter take precedence over the media
  // options in any order: "--url U --files a" still gets HDrop.
  if (!o->adapter && !o->media.Adapter().empty()) o->adapter = o->media.Adapter();
  // Options that only accompany a drop, such as --source-url or --write-late, set no adapter, so
  // on their own they are refused here.
  if (!o->adapter) {
    *problem =
        "say what to drop (--virtual PATH..., --files PATH..., --url URL, --retry FILE, "
        "--png/--dib/--dibv5 FILE)";
    return cli::ParseResult::kRefused;
  }
  return cli::ParseResult::kRun;
}

}  // namespace velmora::host
