/*
 * Turns the targets offered by one drag or paste into a single plan, or into a one-line refusal.
 * Next is a state machine that hands out one step at a time: first the URI list, then the link
 * targets, then the ranked table rows. The caller carries out each step and answers through Read
 * or DirectSaved, which either fill the plan and set landed_ or record a problem. They return
 * nothing, so the outcome shows in the following call to Next. A link found on the way is kept in
 * link_ and added to whatever lands as its source address.
 */
#include "shelf/drop_resolver.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "host/serving/browser_source.h"
#include "host/serving/offers.h"
#include "platform/text.h"
#include "shelf/drag_data.h"

namespace velmora::shelf {
namespace {

namespace fs = std::filesystem;

// How many refused entries a note names before it only counts them.
constexpr std::size_t kNamedProblems = 3;

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Why a local path cannot land as a file of a file list; empty when it can.
std::string LocalFileProblem(const std::string& path) {
  // The error_code overload does not throw. status follows symbolic links, so a link to a regular
  // file passes and a dangling one counts as missing.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Other lookup errors, such as a parent folder that may not be searched, are reported as missing
  // too.
  if (error || status.type() == fs::file_type::not_found) return "missing";
  switch (status.type()) {
    case fs::file_type::regular:
    case fs::file_type::directory:
      return {};
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device, not a file";
    case fs::file_type::fifo:
      return "a pipe, not a file";
    case fs::file_type::socket:
      return "a socket, not a file";
    default:
      return "not a file";
  }
}

// "3 of 100000 entries were left out: x (missing), y (a device, not a file),
// and 1 more".
std::string LeftOutLine(const std::vector<std::string>& problems, std::size_t total,
                        const std::string& what) {
  std::string line = std::to_string(problems.size()) + " of the " + std::to_string(total) + " " +
                     what + " were left out: ";
  for (std::size_t i = 0; i < problems.size() && i < kNamedProblems; ++i) {
    if (i > 0) line += ", ";
    line += problems[i];
  }
  // With five problems the line names three and ends in "and 2 more".
  if (problems.size() > kNamedProblems) {
    line += " and " + std::to_string(problems.size() - kNamedProblems) + " more";
  }
  return line;
}

std::string Shorten(const std::string& text, std::size_t at_most = 80) {
  if (text.size() <= at_most) return text;
  // The limit counts bytes, so the cut may fall inside a UTF-8 character. Stepping back over
  // continuation bytes (10xxxxxx) avoids half a character: if a three-byte character fills bytes
  // 79 to 81 and the limit is 80, the cut moves to 79. The ellipsis comes on top of the limit.
  std::size_t cut = at_most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace

DropResolver::DropResolver(std::vector<std::string> offered, ResolverContext context)
    : offered_(std::move(offered)), context_(std::move(context)) {
  // Ranks the member, not the parameter, which has been moved from by now.
  choices_ = RankOffer(offered_);
}

// Hands back the source's own spelling, since that is the name the caller has to ask for.
// `spelled` is left alone when nothing matches.
bool DropResolver::Offered(const std::string& target, std::string* spelled) const {
  for (const std::string& t : offered_) {
    if (t.size() == target.size() &&
        std::equal(t.begin(), t.end(), target.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      *spelled = t;
      return true;
    }
  }
  return false;
}

DropResolver::Step DropResolver::Next() {
  // Both outcomes are final: once the drop has landed or been refused, further calls repeat the
  // same answer. A file list that landed is noticed here, before any link target is read.
  if (landed_) return {StepKind::kLand, {}};
  if (!refusal_.empty()) return {StepKind::kRefuse, {}};
  std::string spelled;
  if (phase_ == Phase::kUriList) {
    // The phase moves on before the read is answered, so the next call continues with the links
    // whether the list was usable or not.
    phase_ = Phase::kLinks;
    for (const char* link : {"text/x-moz-url", "_NETSCAPE_URL"}) {
      if (Offered(link, &spelled)) pending_links_.push_back(spelled);
    }
    if (Offered("text/uri-list", &spelled)) {
      reading_ = spelled;
      reading_kind_ = ReadKind::kUriList;
      return {StepKind::kRead, reading_};
    }
  }
  if (phase_ == Phase::kLinks) {
    // The link is read first even when something local wins: it names the
    // address the landed file came from.
    if (link_.empty() && !pending_links_.empty()) {
      // Each link target is taken off the queue as it is handed out. As soon as one yields an
      // address, or the URI list already did, the rest are skipped.
      reading_ = pending_links_.front();
      pending_links_.erase(pending_links_.begin());
      reading_kind_ = ReadKind::kLink;
      return {StepKind::kRead, reading_};
    }
    phase_ = Phase::kTable;
  }
  while (phase_ == Phase::kTable && next_choice_ < choices_.size()) {
    // The index advances before the answer is known, so a row is tried once and a failed read
    // falls through to the next best row.
    const TargetChoice& choice = choices_[next_choice_++];
    switch (choice.landing) {
      case Landing::kFileList:
        continue;  // read above
      case Landing::kDirectSave:
        // A paste has no drag source to write the file, so the row is passed over.
        if (!context_.can_direct_save) continue;
        reading_ = choice.target;
        return {StepKind::kDirectSave, choice.target};
      case Landing::kLink:
        // This row needs no read of its own: the address was collected in the earlier phases, and
        // without one there is nothing to download.
        if (link_.empty()) continue;
        plan_.adapter = "Url";
        plan_.title = "link " + Shorten(link_);
        plan_.source_url = link_;
        // The helper downloads the address the data object names.
        AddSourceUrlOffers();
        return Land();
      case Landing::kOriginalBytes:
      case Landing::kPng:
      case Landing::kDib:
      case Landing::kData:
        reading_ = choice.target;
        // Read gets only bytes from the caller, so the row they belong to is remembered here.
        reading_choice_ = choice;
        reading_kind_ = ReadKind::kChoice;
        return {StepKind::kRead, reading_};
    }
  }
  phase_ = Phase::kDone;
  // A concrete failure tells the user more than the general line, which is used when no target was
  // tried and failed.
  if (!first_problem_.empty()) return Refuse(first_problem_);
  return Refuse(NothingToLandLine(offered_));
}

// Answers the step that Next handed out last, using reading_ and reading_kind_ as it left them. A
// failure is only noted; the following Next goes on with another target.
void DropResolver::Read(std::optional<std::string> bytes, const std::string& why) {
  const std::string target = reading_;
  if (!bytes) {
    Problem("the source did not hand over " + target + ": " + why);
    return;
  }
  // Exactly the limit still passes. The shift turns bytes into whole MiB, rounding down:
  // 300,000,000 bytes are shown as 286 MiB.
  if (bytes->size() > context_.max_bytes) {
    Problem(target + " carries " + std::to_string(bytes->size() >> 20) + " MiB, more than the " +
            std::to_string(context_.max_bytes >> 20) +
            " MiB a drop may hold in memory; save it to a file and drop the file");
    return;
  }
  switch (reading_kind_) {
    case ReadKind::kUriList:
      TakeUriList(*bytes);
      break;
    case ReadKind::kLink:
      TakeLink(target, *bytes);
      break;
    case ReadKind::kChoice:
      TakeTableRead(reading_choice_, *bytes);
      break;
  }
}

// Sorts the entries into web addresses, usable local paths and problems. One usable path is enough
// to land the list as files; the others become a note in the plan.
bool DropResolver::TakeUriList(const std::string& bytes) {
  const std::vector<std::string> entries = UriListEntries(bytes);
  std::vector<std::string> paths;
  std::vector<std::string> problems;
  std::size_t web = 0;
  for (const std::string& entry : entries) {
    std::string path, why;
    if (IsWebUrl(entry)) {
      // The first web address wins. It is the link to download if no file lands, and the origin
      // address if one does.
      if (link_.empty()) link_ = entry;
      ++web;
      continue;
    }
    if (!FilePathFromUri(entry, context_.hostname, &path, &why)) {
      problems.push_back("\"" + Shorten(entry, 40) + "\" (" + why + ")");
      continue;
    }
    if (const std::string problem = LocalFileProblem(path); !problem.empty()) {
      problems.push_back(Shorten(path, 60) + " (" + problem + ")");
      continue;
    }
    paths.push_back(path);
  }
  if (paths.empty()) {
    // A list that names a web address is not a failure even though no file landed, because the
    // link row of the table can still use it.
    if (web == 0 && !entries.empty()) {
      Problem("none of the " + std::to_string(entries.size()) +
              " entries of the dropped list can land: " +
              LeftOutLine(problems, entries.size(), "entries"));
    } else if (entries.empty() && web == 0) {
      Problem("the dropped list of files is empty");
    }
    return false;
  }
  // The total counts web addresses as well: two files, one web address and one missing path give
  // "1 of the 4 entries were left out".
  if (!problems.empty()) plan_.notes.push_back(LeftOutLine(problems, entries.size(), "entries"));
  const std::string title = paths.size() == 1 ? fs::path(paths[0]).filename().string()
                                              : std::to_string(paths.size()) + " files";
  LandFiles(paths, title);
  return true;
}

void DropResolver::TakeLink(const std::string& target, const std::string& bytes) {
  const std::string link =
      target == "_NETSCAPE_URL" ? LinkFromNetscapeUrl(bytes) : LinkFromMozUrl(bytes);
  // Data without a usable address leaves link_ empty, which makes Next try the next pending link
  // target.
  if (!link.empty()) link_ = link;
}

bool DropResolver::TakeTableRead(const TargetChoice& choice, const std::string& bytes) {
  // Empty data counts as a failure, so that a lower row gets its chance instead of an empty file
  // landing.
  if (bytes.empty()) {
    Problem("the source handed over " + choice.target + " with nothing in it");
    return false;
  }
  switch (choice.landing) {
    case Landing::kOriginalBytes: {
      // Names are tried in order: the one suggested in an earlier direct save, even if that save
      // failed, then one from the link, then one made from the type and the time stamp.
      std::string name = suggested_name_;
      if (name.empty()) name = NameFromUrl(link_);
      if (name.empty()) name = VirtualNameForType(choice.target, context_.stamp);
      LandVirtual(name, bytes);
      return true;
    }
    case Landing::kPng:
      LandPicture("Png", host::PictureOffer(host::PictureFormat::kPng, Bytes(bytes)));
      return true;
    case Landing::kDib:
      LandPicture("Dib", host::PictureOffer(host::PictureFormat::kDib, Bytes(bytes)));
      return true;
    case Landing::kData:
      LandVirtual(VirtualNameForType(choice.target, context_.stamp), bytes);
      return true;
    // Not reached from Next, which asks for a table read just for the four landings above.
    default:
      return false;
  }
}

void DropResolver::DirectSaved(char reply, const std::string& suggested_name,
                               const std::string& staging_folder, std::vector<std::string> files,
                               const std::string& why) {
  // Kept whatever the reply was, because a later row with the file's bytes can still use the name.
  suggested_name_ = SafeDirectSaveName(suggested_name);
  if (reply == 'S' && !files.empty()) {
    // The files to land lie in this folder, so it has to outlive the transfer; DropJob removes it
    // with the job's other leftovers.
    plan_.staging_folder = staging_folder;
    const std::string title = files.size() == 1 ? fs::path(files[0]).filename().string()
                                                : std::to_string(files.size()) + " files";
    LandFiles(files, title);
    return;
  }
  // Reached only with an empty file list, since a successful save has returned above.
  if (reply == 'S') {
    Problem("the source said it saved " +
            (suggested_name_.empty() ? std::string("the file") : suggested_name_) +
            " but wrote nothing");
  } else if (reply == 'F') {
    Problem("the source could not save the file itself (direct save answered F)");
  } else if (reply == 'E') {
    Problem("the source failed to save the file (direct save answered E)");
  } else {
    Problem("the source did not answer the direct save: " + why);
  }
}

void DropResolver::LandFiles(const std::vector<std::string>& paths, const std::string& title) {
  plan_.adapter = "HDrop";
  plan_.title = title;
  // Standard format number 15 without a registered name; index -1 answers every index.
  plan_.offers.push_back({15, {}, -1, host::BlockOffer(host::DropFilesBlock(paths))});
  AddSourceUrlOffers();
  landed_ = true;
}

void DropResolver::LandVirtual(const std::string& name, std::string bytes) {
  plan_.adapter = "VirtualFiles";
  plan_.title = name;
  // The descriptor lists one file with its name and size. Its size must match the content offered
  // below, so both are taken from the same string.
  plan_.offers.push_back({0, "FileGroupDescriptorW", -1,
                          host::BlockOffer(host::FileGroupDescriptorBlock(
                              {{platform::FromUtf8(name), bytes.size()}}))});
  // The bytes are in memory already: served from there, as a stream.
  host::Offer content;
  content.medium = host::Offer::Medium::kStream;
  content.bytes = Bytes(bytes);
  // Index 0 ties this content to the first and only entry of the descriptor.
  plan_.offers.push_back({0, "FileContents", 0, std::move(content)});
  AddSourceUrlOffers();
  landed_ = true;
}

void DropResolver::LandPicture(const std::string& adapter, PlannedOffer offer) {
  plan_.adapter = adapter;
  plan_.title = adapter == "Png" ? "PNG picture" : "bitmap picture";
  plan_.offers.push_back(std::move(offer));
  AddSourceUrlOffers();
  landed_ = true;
}

// The address the drag names, in the formats the helper reads it from: the
// origin mark of what lands, or the link a Url drop downloads.
void DropResolver::AddSourceUrlOffers() {
  if (link_.empty()) return;
  plan_.source_url = link_;
  for (PlannedOffer& offer : host::UrlOffers(link_, /*narrow_too=*/false)) {
    plan_.offers.push_back(std::move(offer));
  }
}

// The first problem is the one of the best row; later rows only failed
// after it.
void DropResolver::Problem(std::string line) {
  if (first_problem_.empty()) first_problem_ = std::move(line);
}

DropResolver::Step DropResolver::Land() {
  landed_ = true;
  return {StepKind::kLand, {}};
}

DropResolver::Step DropResolver::Refuse(std::string line) {
  // The text doubles as the flag that Next checks, so it must not be empty.
  refusal_ = std::move(line);
  return {StepKind::kRefuse, {}};
}

}  // namespace velmora::shelf
