#include "host/preview/preview_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/cli/numbers.h"
#include "host/preview/png_file.h"
#include "host/preview/preview_options.h"
#include "host/serving/host_paths.h"
#include "host/serving/preview_client.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/open_watch.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

constexpr char kCommand[] = "velmora-host preview";
constexpr std::uint32_t kMinBoxSide = 1;
constexpr std::uint32_t kMaxBoxSide = 1024;
// A superseded request and an empty Path get no answer; a short wait shows
// that none comes, while the next request still has the whole --timeout.
constexpr std::chrono::milliseconds kNoAnswerWait{3000};
constexpr std::chrono::seconds kShutdownGrace{10};

std::string ReasonOf(HRESULT hr) {
  const std::string text = platform::ToUtf8(platform::SystemMessageText(hr));
  return text.empty() ? cli::HResultHex(hr) : text;
}

std::string HelperPath(const PreviewOptions& o) {
  return o.helper.empty() ? ProgramBesideThisOne("velmora-preview") : o.helper;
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

// Where the picture of the `index`-th file goes.
std::string PngPath(const std::string& out_dir, std::size_t index, const std::string& file) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%02zu-", index + 1);
  return (fs::path(out_dir) / (prefix + fs::path(file).filename().string() + ".png")).string();
}

// Whether a file can be created in `folder`: tried for real, since neither
// the mode bits (root ignores them) nor access(2) (blind to read-only and
// immutable folders) tell. Leaves nothing behind.
HRESULT ProbeWritable(const std::string& folder) {
  const std::string probe =
      (fs::path(folder) / (".velmora-host-probe-" + std::to_string(::getpid()))).string();
  platform::File file;
  const HRESULT hr = platform::CreateNewFile(platform::FromUtf8(probe), &file);
  if (Failed(hr)) return hr;
  file.Close();
  platform::RemoveFile(platform::FromUtf8(probe));
  return S_OK;
}

// What would make the run fail only after the helper started is said
// first, in one line with what to do about it; the output folder is made
// (or chosen) here. Empty when the run can go ahead.
std::string CheckBeforeStart(PreviewOptions* o) {
  const std::string helper = HelperPath(*o);
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec) || ::access(helper.c_str(), X_OK) != 0) {
    return "cannot run the helper " + helper +
           "; build it (./scripts/setup) or give --helper the path of velmora-preview";
  }
  if (!o->sheet.empty() && !o->overwrite && fs::exists(fs::symlink_status(o->sheet, ec))) {
    return o->sheet + " is there already; give another --sheet, or --overwrite to replace it";
  }
  if (o->fill) return {};  // a cache fill writes no picture of its own
  if (o->out_dir.empty()) {
    // A folder of its own for each run, outside the working tree: nothing of
    // an earlier run is overwritten and nothing litters the project.
    std::string made;
    const HRESULT hr = CreatePrivateTempFolder("velmora-previews-", &made);
    if (Failed(hr)) {
      return "cannot create a folder for the previews in the temporary folder (" + ReasonOf(hr) +
             "); give --out a folder you can write";
    }
    o->out_dir = made;
    o->out_dir_made = true;
    return {};
  }
  if (!fs::create_directories(o->out_dir, ec) && !fs::is_directory(o->out_dir, ec)) {
    return "cannot create the output folder " + o->out_dir + "; give --out a folder you can write";
  }
  if (const HRESULT hr = ProbeWritable(o->out_dir); Failed(hr)) {
    return "cannot write into the output folder " + o->out_dir + " (" + ReasonOf(hr) +
           "); give --out a folder you can write";
  }
  if (!o->overwrite) {
    for (std::size_t i = 0; i < o->files.size(); ++i) {
      const std::string png = PngPath(o->out_dir, i, o->files[i]);
      if (fs::exists(fs::symlink_status(png, ec))) {
        return png + " is there from an earlier run; give another --out, or --overwrite to " +
               "replace earlier previews";
      }
    }
  }
  return {};
}

// The box as the helper will serve it, with a note when it differs.
void ClampBox(PreviewOptions* o) {
  const std::uint32_t w = std::clamp(o->box_width, kMinBoxSide, kMaxBoxSide);
  const std::uint32_t h = std::clamp(o->box_height, kMinBoxSide, kMaxBoxSide);
  if (w != o->box_width || h != o->box_height) {
    if (o->verbosity >= 0) {
      std::fprintf(stderr,
                   "%s: note: --box %ux%u is clamped to %ux%u: each side is %u to %u pixels\n",
                   kCommand, o->box_width, o->box_height, w, h, kMinBoxSide, kMaxBoxSide);
    }
    o->box_width = w;
    o->box_height = h;
  }
}

class PreviewHost {
 public:
  PreviewHost(const PreviewOptions& options, SheetWriter sheet) : o_(options), sheet_(sheet) {}

  int Run();

 private:
  bool Omitted(const char* object) const {
    return std::find(o_.omit.begin(), o_.omit.end(), object) != o_.omit.end();
  }
  std::vector<std::string> HelperArgv() const;
  void WriteRequest(const std::string& file);
  void Serve(std::size_t index);
  void ReadAnswer(std::size_t index);
  void FlipTokenWhileServing(platform::OpenWatch& opened);
  void DumpBlock() const;

  const PreviewOptions& o_;
  const SheetWriter sheet_;
  PreviewClient client_;
  PreviewRun run_;
};

std::vector<std::string> PreviewHost::HelperArgv() const {
  std::vector<std::string> argv = {HelperPath(o_)};
  if (!o_.helper_args) {
    argv.insert(argv.end(), {"--shared", client_.name()});
    return argv;
  }
  for (std::string arg : *o_.helper_args) {
    if (const std::size_t at = arg.find("{name}"); at != std::string::npos) {
      arg.replace(at, 6, client_.name());
    }
    argv.push_back(arg);
  }
  return argv;
}

void PreviewHost::WriteRequest(const std::string& file) {
  PreviewRequest request;
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec).lexically_normal();
  // An empty FILE argument sends an empty Path, which gets no answer at all.
  request.path = file.empty() ? "" : (ec ? file : absolute.string());
  request.cache_fill = o_.fill;
  request.width = o_.box_width;
  request.height = o_.box_height;
  request.dpi = o_.dpi;
  request.use_cache = o_.use_cache;
  request.cache_directory = o_.cache_dir.empty() ? DefaultCacheDir() : o_.cache_dir;
  client_.WriteRequest(request);
  for (const auto& [offset, value] : o_.raw_fields) {
    if (offset != preview::kMagicOffset && offset != preview::kVersionOffset) {
      client_.Store(offset, value);
    }
  }
  if (o_.prefill) {
    std::fill_n(client_.block() + preview::kPixelsOffset, preview::kPixelsBytes, *o_.prefill);
  }
}

// Changes the token once the helper has the file open: it opens the file
// only after it copied the request out of the block.
void PreviewHost::FlipTokenWhileServing(platform::OpenWatch& opened) {
  // The helper opens the file only after it has read the request, so its
  // first open marks a request being served. The kernel keeps that event
  // however briefly the file stays open and however late this thread runs.
  opened.WaitForOpen(std::chrono::seconds(o_.timeout_seconds));
  client_.block()[preview::kRequestTokenOffset + 31] ^= 0x5A;
}

void PreviewHost::ReadAnswer(std::size_t index) {
  PreviewOutcome& out = run_.outcomes[index];
  const PreviewAnswer answer = client_.Answer(o_.fill);
  out.status = answer.status;
  out.source = answer.source;
  out.width = answer.width;
  out.height = answer.height;
  out.stride = answer.stride;
  if (answer.pixels == nullptr) return;
  if (sheet_ != nullptr && !o_.sheet.empty()) {
    out.pixels.assign(answer.pixels,
                      answer.pixels + static_cast<std::size_t>(answer.stride) * answer.height);
  }
  const std::string png = PngPath(run_.out_dir, index, out.file);
  const HRESULT hr =
      WritePngFile(png, EncodePng(answer.pixels, answer.width, answer.height), o_.overwrite);
  if (Succeeded(hr)) {
    out.png = png;
  } else {
    out.png_error = "cannot write " + png + ": " + ReasonOf(hr);
  }
}

void PreviewHost::Serve(std::size_t index) {
  PreviewOutcome& out = run_.outcomes[index];
  if (!client_.CanSend() || client_.HelperExited()) {
    out.note = "not sent: the helper is not serving";
    return;
  }
  WriteRequest(out.file);
  const bool change_token = o_.change_token && index == 0;
  platform::OpenWatch opened;
  if (change_token) {
    std::error_code ec;
    opened.Start(platform::FromUtf8(fs::weakly_canonical(fs::absolute(out.file, ec), ec).string()));
  }
  out.sent = true;
  client_.Send();
  if (change_token) FlipTokenWhileServing(opened);
  const bool no_answer_expected = change_token || out.file.empty();
  out.answered = client_.WaitForAnswer(
      no_answer_expected ? kNoAnswerWait : std::chrono::milliseconds(o_.timeout_seconds * 1000LL));
  if (!out.answered) {
    out.note = change_token       ? "superseded: token changed while serving"
               : out.file.empty() ? "no answer: an empty path is never answered"
                                  : "no answer within " + std::to_string(o_.timeout_seconds) + " s";
    return;
  }
  if (!run_.helper_nice) run_.helper_nice = client_.HelperNice();
  ReadAnswer(index);
}

void PreviewHost::DumpBlock() const {
  if (o_.dump_block.empty() || client_.block() == nullptr) return;
  std::ofstream dump(o_.dump_block, std::ios::binary);
  dump.write(reinterpret_cast<const char*>(client_.block()),
             static_cast<std::streamsize>(client_.block_size()));
}

int PreviewHost::Run() {
  PreviewClient::Objects objects;
  objects.map = !Omitted("Map");
  objects.request = !Omitted("Request");
  objects.response = !Omitted("Response");
  objects.shutdown = !Omitted("Shutdown");
  if (o_.block_bytes != 0) objects.block_bytes = o_.block_bytes;
  std::string problem;
  if (!client_.Create(objects, &problem)) {
    std::fprintf(stderr, "%s: %s\n", kCommand, problem.c_str());
    return kPreviewSetupFailed;
  }
  for (const auto& [offset, value] : o_.raw_fields) {
    if (client_.block() != nullptr &&
        (offset == preview::kMagicOffset || offset == preview::kVersionOffset)) {
      client_.Store(offset, value);
    }
  }
  run_.out_dir = o_.out_dir;
  run_.outcomes.resize(o_.files.size());
  for (std::size_t i = 0; i < o_.files.size(); ++i) run_.outcomes[i].file = o_.files[i];

  std::size_t next = 0;
  const bool early = o_.shutdown_with_request && client_.CanSend();
  if (early) {
    WriteRequest(run_.outcomes[0].file);
    client_.shutdown_event().Set();
    client_.Send();
    run_.outcomes[0].sent = true;
    next = 1;
  }
  const std::vector<std::string> argv = HelperArgv();
  if (o_.verbosity > 0) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    std::fprintf(stderr, "%s: starting%s\n", kCommand, line.c_str());
  }
  if (!client_.StartHelper(argv, &problem)) {
    std::fprintf(stderr, "%s: %s; build it (./scripts/setup) or give --helper its path\n", kCommand,
                 problem.c_str());
    return kPreviewSetupFailed;
  }
  if (early) {
    PreviewOutcome& first = run_.outcomes[0];
    first.answered = client_.WaitForAnswer(std::chrono::seconds(o_.timeout_seconds));
    if (first.answered) {
      ReadAnswer(0);
    } else {
      first.note = "no answer: Shutdown was set with the request";
    }
  }
  for (std::size_t i = next; i < run_.outcomes.size(); ++i) Serve(i);
  DumpBlock();
  run_.helper_exit = client_.Shutdown(kShutdownGrace);

  bool sheet_ok = true;
  if (!o_.sheet.empty()) {
    sheet_ok = sheet_(o_.sheet, run_.outcomes, o_.box_width, o_.box_height, o_.fill);
  }
  // A folder of our own that got nothing goes again.
  if (o_.out_dir_made) {
    std::error_code ec;
    if (fs::is_empty(o_.out_dir, ec)) fs::remove(o_.out_dir, ec);
  }
  if (o_.json) {
    PrintPreviewJson(o_, run_);
  } else {
    PrintPreviewText(o_, run_);
  }
  for (const PreviewOutcome& out : run_.outcomes) {
    if (!out.png_error.empty()) std::fprintf(stderr, "%s: %s\n", kCommand, out.png_error.c_str());
  }
  if (!sheet_ok) {
    std::fprintf(stderr, "%s: cannot write the contact sheet %s\n", kCommand, o_.sheet.c_str());
  }
  const int code = PreviewExitCode(run_.outcomes, o_.fill);
  return sheet_ok || code != kPreviewAllShown ? code : kPreviewSomeShown;
}

}  // namespace

int RunPreviewCommand(int argc, char** argv, SheetWriter sheet) {
  PreviewOptions options;
  std::string problem;
  switch (ParsePreviewOptions(argc, argv, &options, &problem)) {
    case cli::ParseResult::kPrinted:
      return 0;
    case cli::ParseResult::kRefused:
      std::fprintf(stderr, "%s: %s; see velmora-host preview --help\n", kCommand, problem.c_str());
      return kPreviewRefused;
    case cli::ParseResult::kRun:
      break;
  }
  if (!options.sheet.empty() && sheet == nullptr) {
    // The contact sheet draws text, and the libraries for that take most of
    // a start: only the program beside this one links them.
    const std::string program = ProgramBesideThisOne("velmora-host-preview");
    std::vector<std::string> args{program};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const HRESULT hr = platform::ReplaceProcess(args);
    std::fprintf(stderr, "%s: cannot run %s (%s); build it (./scripts/setup)\n", kCommand,
                 program.c_str(), ReasonOf(hr).c_str());
    return 127;
  }
  ClampBox(&options);
  if (const std::string refusal = CheckBeforeStart(&options); !refusal.empty()) {
    std::fprintf(stderr, "%s: %s\n", kCommand, refusal.c_str());
    return kPreviewSetupFailed;
  }
  PreviewHost host(options, sheet);
  return host.Run();
}

}  // namespace velmora::host
