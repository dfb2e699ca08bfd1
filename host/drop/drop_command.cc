// `velmora-host drop`: plays the host application's side of one drop. It
// checks what it was given, offers the drop through a DropServer, writes the
// request, marshal and cancel files into a private work folder, starts
// velmora-transfer, shows the state file as it changes and ends with the
// exit code of its table (host/drop/drop_report.h).
#include "host/drop/drop_command.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/cli/numbers.h"
#include "host/drop/drop_offers.h"
#include "host/drop/drop_options.h"
#include "host/drop/drop_report.h"
#include "host/drop/file_list_offers.h"
#include "host/drop/progress_view.h"
#include "host/drop/request_files.h"
#include "host/serving/browser_source.h"
#include "host/serving/drop_server.h"
#include "host/serving/host_paths.h"
#include "host/serving/offers.h"
#include "host/serving/state_file.h"
#include "platform/errors.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kCommand[] = "velmora-host drop";

int Refuse(const std::string& problem, int code = kDropRefused) {
  std::fprintf(stderr, "%s: %s\n", kCommand, problem.c_str());
  return code;
}

std::string TransferPath(const DropOptions& o) {
  if (!o.transfer.empty()) return o.transfer;
  if (auto env = platform::EnvironmentVariable("VELMORA_TRANSFER"); env && !env->empty()) {
    return *env;
  }
  return ProgramBesideThisOne("velmora-transfer");
}

// One drop from its checks to its report.
class DropRun {
 public:
  explicit DropRun(DropOptions& options) : o_(options) {}
  ~DropRun() {
    if (!o_.keep) work_.Remove();
  }
  DropRun(const DropRun&) = delete;
  DropRun& operator=(const DropRun&) = delete;

  int Run();

 private:
  // Everything that can refuse the drop before a helper starts.
  int Check();
  // The offers on the server, the server started, the request files written.
  int Prepare();
  int StartHelper();
  // Follows the helper until it ends (or is ended).
  void Follow();
  // Writes the cancel file when --cancel-after / --cancel-item say so.
  void CancelAsAsked(milliseconds elapsed);
  int Report();

  DropOptions& o_;
  std::string target_;
  platform::StopRequests* stop_ = nullptr;
  std::unique_ptr<DropServer> server_;
  std::unique_ptr<BrowserSource> browser_;
  WorkFiles work_;
  platform::ChildProcess child_;
  DropEnd end_;
};

int DropRun::Check() {
  // The folder first: nothing else matters when the drop has nowhere to land.
  std::string problem;
  if (!CheckTargetFolder(o_.into, &problem) || !CheckRetryFile(o_.media, &problem) ||
      (!o_.faults.unchecked && !CheckUrl(o_.media, &problem))) {
    return Refuse(problem);
  }
  std::error_code error;
  target_ = fs::absolute(o_.into, error).lexically_normal().string();
  if (o_.batch_id.empty()) o_.batch_id = RandomBatchId();
  return 0;
}

int DropRun::Prepare() {
  std::vector<FormatOffer> offers;
  if (std::string problem; !PlanDropOffers(o_, &offers, &problem)) return Refuse(problem);
  ServerOptions server_options;
  server_options.async_capability = !o_.faults.no_async;
  if (o_.faults.get_async_mode_hr)
    server_options.get_async_mode_result = *o_.faults.get_async_mode_hr;
  if (o_.faults.start_operation_hr) {
    server_options.start_operation_result = *o_.faults.start_operation_hr;
  }
  server_ = std::make_unique<DropServer>(server_options);
  OfferAll(std::move(offers), server_.get());
  browser_ = std::make_unique<BrowserSource>(*server_);
  if (o_.file_list.files || !o_.file_list.write_late.empty()) {
    std::string problem;
    if (!OfferFileList(o_.file_list, target_, *server_, *browser_, &problem)) {
      return Refuse(problem);
    }
  }
  if (const HRESULT hr = server_->Start(); Failed(hr)) {
    return Refuse("cannot offer the drop (" + cli::HResultHex(hr) + ")", kDropSetupFailed);
  }
  std::string problem;
  if (!work_.Create(o_.faults.no_ready_folder, &problem)) return Refuse(problem, kDropSetupFailed);
  if (!WriteRequestFiles(o_, work_, target_, *server_)) {
    return Refuse("cannot write the request files in " + work_.folder, kDropSetupFailed);
  }
  std::string unwritable;
  if (Failed(browser_->Start(&unwritable))) {
    return Refuse("the source cannot write " + unwritable + "; check the folder", kDropSetupFailed);
  }
  return 0;
}

int DropRun::StartHelper() {
  const std::string transfer = TransferPath(o_);
  if (o_.verbosity > 0) {
    std::fprintf(stderr, "%s: %s --request %s (work folder %s)\n", kCommand, transfer.c_str(),
                 work_.request.c_str(), work_.folder.c_str());
  }
  const HRESULT hr = platform::ChildProcess::Start({transfer, "--request", work_.request}, &child_,
                                                   /*own_process_group=*/true);
  if (Failed(hr)) {
    return Refuse("cannot start " + transfer + " (" +
                      platform::ToUtf8(platform::SystemMessageText(hr)) +
                      "); build it (./scripts/setup) or give --transfer the path of "
                      "velmora-transfer",
                  kDropNotStarted);
  }
  return 0;
}

void DropRun::CancelAsAsked(milliseconds elapsed) {
  if (end_.cancel_written || (!o_.cancel_after_ms && !o_.cancel_item)) return;
  if (o_.cancel_after_ms && elapsed.count() < *o_.cancel_after_ms) return;
  if (!o_.cancel_item) {
    end_.cancel_written = WriteCancel(work_, "BATCH");
    return;
  }
  // The item's id, once its section is there.
  std::string id;
  std::size_t index = 0;
  ForEachStateSection(work_.state, [&](const StateSection& s) {
    if (!s.IsItem()) return true;
    if (++index < static_cast<std::size_t>(*o_.cancel_item)) return true;
    id = s.Get("Id");
    return false;
  });
  if (!id.empty()) end_.cancel_written = WriteCancel(work_, id);
}

void DropRun::Follow() {
  const bool show = !o_.json && o_.verbosity >= 0;
  ProgressView view(platform::IsTerminal(1), target_);
  const auto started = std::chrono::steady_clock::now();
  bool stop_requested = false;
  // The state file is read only when the helper has replaced it, and while
  // the helper runs only when someone looks at it: the view, or the wait for
  // the item to cancel. So following a large drop costs little beside it.
  StateFollower follower(work_.state);
  for (;;) {
    const bool ended = child_.TryWait(&end_.helper_exit) == S_OK;
    const bool wanted = show || (o_.cancel_item && !end_.cancel_written);
    if (wanted && follower.Take()) {
      if (show) view.Show(work_.state);
    }
    if (!end_.ready) end_.ready = fs::exists(work_.ready);
    if (ended) return;
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    if (o_.timeout_ms && elapsed.count() >= *o_.timeout_ms) {
      child_.Kill();
      end_.timed_out = true;
      end_.helper_exit = kDropTimedOut;
      return;
    }
    if (stop_->Take()) {
      end_.interrupted = true;
      if (stop_requested) {
        child_.Kill();
        end_.stopped = true;
        end_.helper_exit = kDropInterrupted;
        return;
      }
      stop_requested = true;
      end_.cancel_written = WriteCancel(work_, "BATCH") || end_.cancel_written;
      if (show) view.SetNote("cancelling; press Ctrl-C again to stop at once");
    }
    CancelAsAsked(elapsed);
    // Sleeps until the helper ends or Ctrl-C comes, except while something
    // must be looked at on a clock: the view, a cancel still to write, the
    // time limit.
    const bool on_a_clock =
        show || (!end_.cancel_written && (o_.cancel_after_ms || o_.cancel_item));
    auto wait = milliseconds(on_a_clock ? 20 : 1000);
    if (o_.timeout_ms) wait = std::min(wait, milliseconds(*o_.timeout_ms) - elapsed);
    child_.WaitForEnd(std::max(wait, milliseconds(1)), stop_->descriptor());
  }
}

int DropRun::Report() {
  browser_->Stop();
  server_->Stop();
  if (!end_.ready) end_.ready = fs::exists(work_.ready);
  const int code = DropExitCode(end_, ReadBatchOutcome(work_.state));
  if (o_.json) {
    const ServerRecord record = server_->record();
    std::error_code error;
    JsonFacts facts{&end_,
                    code,
                    fs::exists(work_.request, error),
                    fs::exists(work_.marshal, error),
                    &record,
                    &child_.resources(),
                    platform::ProcessCpuSeconds(),
                    platform::ProcessPeakRssBytes(),
                    o_.keep ? work_.folder : std::string()};
    PrintDropJson(work_.state, facts);
  } else {
    const bool quiet = o_.verbosity < 0;
    if (end_.timed_out) std::printf("velmora-transfer did not end in time and was killed\n");
    if (end_.stopped) std::printf("velmora-transfer was stopped before it ended\n");
    if (platform::IsTerminal(1) && !quiet) std::putchar('\n');
    PrintDropSummary(work_.state, target_, code, end_.helper_exit, quiet);
    if (o_.keep) std::printf("work folder kept: %s\n", work_.folder.c_str());
  }
  PrintDropNotes(o_, work_.state);
  return code;
}

int DropRun::Run() {
  // Before the server's threads start, so that they inherit the blocked
  // signals: Ctrl-C then cancels the drop through the cancel file, as a
  // host application would, instead of leaving the helper, the socket and
  // the work folder behind.
  platform::StopRequests stop_requests;
  stop_ = &stop_requests;
  if (const int refused = Check(); refused != 0) return refused;
  if (const int failed = Prepare(); failed != 0) return failed;
  if (const int failed = StartHelper(); failed != 0) return failed;
  Follow();
  return Report();
}

}  // namespace

int RunDropCommand(int argc, char** argv) {
  DropOptions options;
  std::string problem;
  switch (ParseDropOptions(argc, argv, &options, &problem)) {
    case cli::ParseResult::kPrinted:
      return 0;
    case cli::ParseResult::kRefused:
      // One line that a terminal cannot scroll away behind the whole help.
      return Refuse(problem + "; see velmora-host drop --help");
    case cli::ParseResult::kRun:
      break;
  }
  DropRun run(options);
  return run.Run();
}

}  // namespace velmora::host
