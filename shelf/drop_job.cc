/*
 * Carries out one drop by handing a finished plan to a separate helper process. Start serves the
 * plan's offers, writes a request, a marshal file and an empty cancel file into a private work
 * folder, then launches the helper on that request. From there the two sides talk through files:
 * Poll reads the state file the helper reports in, and a cancel writes a line into the cancel
 * file. Cleanup happens in Poll once the helper has exited, or in the destructor when the job goes
 * away first or Start gave up halfway.
 */
#include "shelf/drop_job.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dataobject/token.h"
#include "host/serving/host_paths.h"
#include "platform/text.h"

namespace velmora::shelf {
namespace {

namespace fs = std::filesystem;

// How long a helper asked to cancel may take before it is killed, when the
// shelf goes away with the drop unfinished.
constexpr auto kCancelGrace = std::chrono::seconds(3);

// The flush pushes buffered bytes out before the result is taken, so a failed write is reported
// here just like a failed open.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::string HrText(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<std::uint32_t>(hr));
  return buffer;
}

// Six token bytes give twelve hex digits, high half first: a byte of 0x3F adds "3f".
std::string NewBatchId() {
  dataobject::wire::Token bits{};
  dataobject::NewDataObjectToken(&bits);
  std::string id = "shelf-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 6; ++i) {
    id.push_back(kHex[bits[i] >> 4]);
    id.push_back(kHex[bits[i] & 15]);
  }
  return id;
}

}  // namespace

std::string DefaultTransferProgram() {
  // An empty variable counts as unset.
  if (auto env = platform::EnvironmentVariable("VELMORA_TRANSFER"); env && !env->empty()) {
    return *env;
  }
  return host::ProgramBesideThisOne("velmora-transfer");
}

// Each early return destroys the half-built job, and the destructor removes what exists by then. A
// new step must therefore leave the members in a state the destructor can handle.
std::unique_ptr<DropJob> DropJob::Start(DropPlan plan, const JobSettings& settings,
                                        std::string* problem) {
  std::unique_ptr<DropJob> job(new DropJob);
  job->plan_ = std::move(plan);
  job->batch_id_ = NewBatchId();
  job->server_ = std::make_unique<host::DropServer>();
  // The bytes now live in the server; the plan keeps only what rows show.
  host::OfferAll(std::move(job->plan_.offers), job->server_.get());
  job->plan_.offers.clear();
  if (const HRESULT hr = job->server_->Start(); Failed(hr)) {
    *problem = "cannot offer the drop to the helper (" + HrText(hr) + ")";
    return nullptr;
  }
  if (const HRESULT hr = host::CreatePrivateTempFolder("velmora-shelf-drop-", &job->work_folder_);
      Failed(hr)) {
    *problem = "cannot create a work folder in the temporary folder (" + HrText(hr) + ")";
    return nullptr;
  }
  const std::string& w = job->work_folder_;
  job->cancel_path_ = w + "/cancel.txt";
  const std::pair<const char*, std::string> keys[] = {
      {"Protocol", "2"},
      {"BatchId", job->batch_id_},
      {"Adapter", job->plan_.adapter},
      {"TargetPath", settings.target_folder},
      {"TargetSourceId", "velmora-shelf"},
      {"TargetName", fs::path(settings.target_folder).filename().string()},
      {"MarshalPath", w + "/data-object.marshal"},
      {"StatePath", w + "/state.ini"},
      {"CancelPath", job->cancel_path_},
      {"ReadyPath", w + "/ready"},
      {"RetryPath", w + "/retry.credential"},
      {"AllowHttp", settings.allow_http ? "1" : "0"},
      {"MaxConcurrent", std::to_string(settings.max_concurrent)},
  };
  std::string text = "[Transfer]\r\n";
  for (const auto& [key, value] : keys) text += std::string(key) + "=" + value + "\r\n";
  // UTF-16 with a byte-order mark, so that non-ASCII paths read as such.
  const std::string request = "\xFF\xFE" + platform::ToUtf16LeBytes(platform::FromUtf8(text));
  const std::vector<std::uint8_t> marshal = job->server_->MarshalBytes();
  // These are written before the helper starts, so the paths named in the request already have
  // their content. The empty cancel file means that nothing has been cancelled yet.
  if (!WriteBytes(w + "/request.ini", request) ||
      !WriteBytes(w + "/data-object.marshal", std::string(marshal.begin(), marshal.end())) ||
      !WriteBytes(job->cancel_path_, "")) {
    *problem = "cannot write the drop's request files into " + w;
    return nullptr;
  }
  // This must be the same path as StatePath above. Poll and state() use the follower without a
  // null check, which holds because Start returns no job without one.
  job->follower_ = std::make_unique<host::StateFollower>(w + "/state.ini");
  const HRESULT hr = platform::ChildProcess::Start(
      {settings.transfer_program, "--request", w + "/request.ini"}, &job->helper_);
  if (Failed(hr)) {
    *problem = "cannot start " + settings.transfer_program + " (" + HrText(hr) +
               "); build it (./scripts/setup) or set VELMORA_TRANSFER to its path";
    return nullptr;
  }
  return job;
}

DropJob::~DropJob() {
  if (helper_.running() && !exit_code_) {
    WriteCancel("BATCH");
    const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
    int code = 0;
    // Ends as soon as the helper has exited, or once the grace period is over; only then is it
    // killed.
    while (helper_.TryWait(&code) != S_OK && std::chrono::steady_clock::now() < deadline) {
      helper_.WaitForEnd(std::chrono::milliseconds(50));
    }
    if (helper_.running()) helper_.Kill();
  }
  // Serving stops after the helper is dealt with, because it may fetch data until then. The null
  // and empty checks cover a job that Start abandoned early.
  if (server_) server_->Stop();
  std::error_code ignored;
  if (!work_folder_.empty()) fs::remove_all(work_folder_, ignored);
  if (!plan_.staging_folder.empty()) fs::remove_all(plan_.staging_folder, ignored);
}

bool DropJob::Poll() {
  if (cleaned_up_) return false;
  bool changed = false;
  if (follower_->Changed()) {
    follower_->Read();
    changed = true;
  }
  int code = 0;
  if (!exit_code_ && helper_.TryWait(&code) == S_OK) {
    exit_code_ = code;
    changed = true;
    // The helper's last word is in the file by now: read it once more, then
    // nothing asks for the data or writes the work files any longer.
    if (follower_->Changed()) follower_->Read();
    server_->Stop();
    std::error_code ignored;
    fs::remove_all(work_folder_, ignored);
    if (!plan_.staging_folder.empty()) fs::remove_all(plan_.staging_folder, ignored);
    // Later calls return false at once, while the follower still holds the last state for state().
    cleaned_up_ = true;
  }
  return changed;
}

bool DropJob::WriteCancel(const std::string& line) {
  // No path means that Start never got as far as a work folder.
  if (cancel_path_.empty()) return false;
  return WriteBytes(cancel_path_, line);
}

void DropJob::CancelBatch() {
  if (ended()) return;
  // A repeated cancel whose write fails must not clear the flag set by an earlier one, since
  // CancelItem relies on it.
  batch_cancelled_ = WriteCancel("BATCH") || batch_cancelled_;
}

void DropJob::CancelItem(const std::string& item_id) {
  // An empty id would truncate the cancel file and wipe out a request the helper may not have read
  // yet.
  if (ended() || batch_cancelled_ || item_id.empty()) return;
  WriteCancel(item_id);
}

}  // namespace velmora::shelf
