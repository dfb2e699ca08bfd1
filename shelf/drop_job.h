// One drop of the shelf, landing: the data object served for it (a
// host::DropServer with the plan's offers), its private work folder with the
// request, marshal and cancel files, the velmora-transfer process that lands
// it, and the state file that process reports through.
//
// The job owns all of it: destroying a job that still runs cancels the
// transfer (and kills the helper if it does not end within a few seconds),
// stops serving, and removes the work folder and any staging folder of a
// direct save. No display involved; the shelf polls Poll() from its main
// loop. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/serving/drop_server.h"
#include "host/serving/state_file.h"
#include "platform/process/child_process.h"
#include "shelf/drop_resolver.h"

namespace velmora::shelf {

struct JobSettings {
  std::string target_folder;
  std::string transfer_program;  // velmora-transfer
  bool allow_http = false;
  int max_concurrent = 3;
};

class DropJob {
 public:
  // Serves the plan and starts the helper; on failure `*problem` says what
  // went wrong in one line and nothing is left behind.
  static std::unique_ptr<DropJob> Start(DropPlan plan, const JobSettings& settings,
                                        std::string* problem);
  ~DropJob();
  DropJob(const DropJob&) = delete;
  DropJob& operator=(const DropJob&) = delete;

  // Looks at the helper and the state file; true when something changed
  // since the last call. Once the helper has ended, its last state is kept
  // and the work folder and any staging folder are removed.
  bool Poll();

  const host::StateFile& state() const { return follower_->last(); }
  bool ended() const { return exit_code_.has_value(); }
  std::optional<int> exit_code() const { return exit_code_; }
  const DropPlan& plan() const { return plan_; }
  const std::string& batch_id() const { return batch_id_; }

  // Asks the helper to stop the whole drop, or one item (its Id). The
  // cancel file holds one line, so a later request replaces an earlier one
  // that the helper has not read yet; a whole-drop cancel is never replaced.
  void CancelBatch();
  void CancelItem(const std::string& item_id);

 private:
  DropJob() = default;
  bool WriteCancel(const std::string& line);

  DropPlan plan_;
  std::string batch_id_;
  std::string work_folder_;
  std::string cancel_path_;
  std::unique_ptr<host::DropServer> server_;
  platform::ChildProcess helper_;
  std::unique_ptr<host::StateFollower> follower_;
  std::optional<int> exit_code_;
  bool batch_cancelled_ = false;
  bool cleaned_up_ = false;
};

// velmora-transfer beside this program, or $VELMORA_TRANSFER.
std::string DefaultTransferProgram();

}  // namespace velmora::shelf
