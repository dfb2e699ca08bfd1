// Works out what one drag (or one paste) lands as: which of its targets to
// read, in the order of the drag-target table (shelf/drag_targets.h), and
// the DropPlan that velmora-transfer is given: the Adapter word and the
// offers of the data object that the shelf serves for it.
//
// The resolver never touches the display: the caller reads each target it
// names (from the X drag or the clipboard), does the direct save it asks
// for, and hands the answers back. So the whole choice is tested with the
// targets real programs offer, without a display.
//
//   DropResolver r(offered, context);
//   for (Step s = r.Next(); s.kind is kRead or kDirectSave; s = r.Next())
//     ... r.Read(bytes) / r.DirectSaved(...)
//   then r.plan() (kLand) or r.refusal() (kRefuse).
//
// Not thread-safe; one resolver per drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/serving/offers.h"
#include "shelf/drag_targets.h"

namespace velmora::shelf {

// One offer of the served data object: a registered name or a standard
// format number, an index (-1: every index), the content.
using PlannedOffer = host::FormatOffer;

struct DropPlan {
  std::string adapter;  // "HDrop", "VirtualFiles", "Png", "Dib" or "Url"
  std::vector<PlannedOffer> offers;
  std::string title;       // what the drop's row is called
  std::string source_url;  // the web address the drag names, empty when none
  // Parts of the drag that were left out, one line each, saying why.
  std::vector<std::string> notes;
  // For a direct save: the staging folder the files lie in.
  std::string staging_folder;
};

struct ResolverContext {
  std::string hostname;                    // this machine's, for file://HOST/ URIs
  std::string stamp;                       // local time YYYYMMDD_hhmmss, for names made up
  std::uint64_t max_bytes = 256ull << 20;  // the most one target may carry
  bool can_direct_save = true;             // a drag, not the clipboard
};

class DropResolver {
 public:
  DropResolver(std::vector<std::string> offered, ResolverContext context);

  enum class StepKind { kRead, kDirectSave, kLand, kRefuse };
  struct Step {
    StepKind kind;
    std::string target;  // kRead: the target to read
  };
  Step Next();

  // The answer to the kRead step: the bytes, or nothing with why.
  void Read(std::optional<std::string> bytes, const std::string& why = {});

  // The answer to the kDirectSave step: the source's reply ('S', 'F', 'E',
  // or 0 when none came), the name it suggested, and the paths it wrote in
  // `staging_folder`.
  void DirectSaved(char reply, const std::string& suggested_name, const std::string& staging_folder,
                   std::vector<std::string> files, const std::string& why);

  const DropPlan& plan() const { return plan_; }
  const std::string& refusal() const { return refusal_; }

 private:
  enum class Phase { kUriList, kLinks, kTable, kDone };
  Step ReadOr(const std::string& target, Phase next);
  bool TakeUriList(const std::string& bytes);
  void TakeLink(const std::string& target, const std::string& bytes);
  bool TakeTableRead(const TargetChoice& choice, const std::string& bytes);
  void LandFiles(const std::vector<std::string>& paths, const std::string& title);
  void LandVirtual(const std::string& name, std::string bytes);
  void LandPicture(const std::string& adapter, PlannedOffer offer);
  void AddSourceUrlOffers();
  bool Offered(const std::string& target, std::string* spelled) const;
  void Problem(std::string line);
  Step Land();
  Step Refuse(std::string line);

  std::vector<std::string> offered_;
  ResolverContext context_;
  std::vector<TargetChoice> choices_;
  std::size_t next_choice_ = 0;
  Phase phase_ = Phase::kUriList;
  std::vector<std::string> pending_links_;  // link targets still to read
  enum class ReadKind { kUriList, kLink, kChoice };
  std::string reading_;  // the target of the pending kRead
  ReadKind reading_kind_ = ReadKind::kUriList;
  TargetChoice reading_choice_{};
  std::string link_;
  std::string suggested_name_;  // from a direct save
  std::string first_problem_;
  bool landed_ = false;
  DropPlan plan_;
  std::string refusal_;
};

}  // namespace velmora::shelf
