/*
 * Checks what the command line names on disk and the form of its link, then turns the options into
 * one list of offers. DropRun::Check runs the three checks first, and each of them answers with a
 * bool and, when false, a ready sentence in `*problem`. DropRun::Prepare then calls
 * PlanDropOffers, which appends the offers of each source to one shared vector. ApplyFaults comes
 * last, because it searches and alters the offers already in that vector. RefusedRetryNote belongs
 * after the helper's run, since it reads an item's final state.
 */
#include "host/drop/drop_offers.h"

#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "host/cli/numbers.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::host {
namespace fs = std::filesystem;

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Some codes have no system text; the hex form then keeps the message from ending in empty
// brackets.
std::string ReasonOf(HRESULT hr) {
  const std::string text = platform::ToUtf8(platform::SystemMessageText(hr));
  return text.empty() ? cli::HResultHex(hr) : text;
}

// What a file that is not a PNG looks like, by its first bytes.
std::string KindOf(const std::vector<std::uint8_t>& b) {
  auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
  };
  if (starts({0xFF, 0xD8, 0xFF})) return "a JPEG picture";
  if (starts({'G', 'I', 'F', '8'})) return "a GIF picture";
  if (starts({'B', 'M'})) return "a BMP picture";
  // RIFF is a container that WAV and AVI files use too, so the kind at bytes 8 to 11 decides. The
  // length test must come first, or a short file would be read past its end.
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && b[8] == 'W' && b[9] == 'E' &&
      b[10] == 'B' && b[11] == 'P') {
    return "a WebP picture";
  }
  // "empty" fits the caller's "(it is ...)" as it stands. An unknown kind gives an empty string,
  // and PlanPicture then leaves the brackets out.
  if (b.empty()) return "empty";
  return {};
}

// `sizes` must run parallel to o.virtual_paths, one entry for each path, as it is indexed without
// a check. Descriptor faults are looked up by the same 0-based position, so a fault for an index
// past the last path has no effect.
std::vector<std::uint8_t> DescriptorBlock(const DropOptions& o,
                                          const std::vector<std::uint64_t>& sizes) {
  std::vector<DescriptorRecord> records;
  records.reserve(o.virtual_paths.size());
  for (std::size_t i = 0; i < o.virtual_paths.size(); ++i) {
    DescriptorRecord r;
    r.name = platform::FromUtf8(fs::path(o.virtual_paths[i]).filename().string());
    r.size = sizes[i];
    const auto it = o.faults.descriptors.find(static_cast<int>(i));
    if (it != o.faults.descriptors.end()) {
      // Replaces the file's real size in the descriptor only; the content still comes from the
      // file.
      if (it->second.declared) r.size = *it->second.declared;
      r.folder = it->second.folder;
      r.unterminated_name = it->second.unterminated;
    }
    records.push_back(std::move(r));
  }
  std::vector<std::uint8_t> block = FileGroupDescriptorBlock(records, o.faults.descriptor_count);
  // Cut after the block is complete, so that the count and all earlier bytes stay as they were and
  // just the last byte is gone.
  if (o.faults.descriptor_short && !block.empty()) block.pop_back();
  return block;
}

// Fails with the first path that is not a readable file, which would
// otherwise show up only as a descriptor of an absurd size.
bool PlanVirtualFiles(const DropOptions& o, std::vector<FormatOffer>* offers,
                      std::string* problem) {
  // One look at each file: a drop may name thousands.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(o.virtual_paths.size());
  // Sizes are gathered for all paths before any offer is made, so a failure here leaves `*offers`
  // as it was.
  for (const std::string& path : o.virtual_paths) {
    std::uint64_t size = 0;
    if (Failed(platform::CheckReadableFile(platform::FromUtf8(path), &size))) {
      *problem = "cannot read " + path;
      return false;
    }
    sizes.push_back(size);
  }
  for (FormatOffer& offer :
       VirtualFileOffers(DescriptorBlock(o, sizes), o.virtual_paths, o.virtual_medium)) {
    offers->push_back(std::move(offer));
  }
  return true;
}

// Needs media.picture to be set, which PlanDropOffers tests before the call.
bool PlanPicture(const DropOptions& o, std::vector<FormatOffer>* offers, std::string* problem) {
  const MediaDrop& media = o.media;
  std::vector<std::uint8_t> bytes;
  if (Failed(platform::ReadWholeFile(platform::FromUtf8(media.picture_path), SIZE_MAX, &bytes))) {
    *problem = "cannot read the picture " + media.picture_path + "; give a readable file";
    return false;
  }
  // Only PNG data is judged here; DIB and DIBV5 bytes are passed on as read. With --unchecked a
  // wrong PNG goes through too, so that the helper gets to refuse it.
  if (*media.picture == PictureFormat::kPng && !o.faults.unchecked && !HasPngSignature(bytes)) {
    const std::string kind = KindOf(bytes);
    *problem = fs::path(media.picture_path).filename().string() + " is not a PNG" +
               (kind.empty() ? "" : " (it is " + kind + ")") +
               "; give --png a PNG file, or drop the file with --files";
    return false;
  }
  offers->push_back(PictureOffer(*media.picture, std::move(bytes)));
  return true;
}

// A format text that parses as a number is compared with unnamed offers only: "8" matches the
// standard format 8, never an offer named "8".
bool SameFormat(const FormatOffer& p, const std::string& format) {
  std::uint64_t number = 0;
  if (cli::ParseUnsigned(format, &number)) return p.name.empty() && p.standard == number;
  return p.name == format;
}

// GetData faults go first, as they may add offers; the stream faults then run over the longer
// list. A later GetData fault also finds an offer that an earlier one added, and changes it
// instead of adding a second.
void ApplyFaults(const SourceFaults& faults, std::vector<FormatOffer>* offers) {
  for (const GetDataFault& f : faults.getdata) {
    bool found = false;
    for (FormatOffer& p : *offers) {
      if (SameFormat(p, f.format) && (f.any_index || p.index == f.index)) {
        if (f.die) {
          p.offer.die_on_get_data = true;
        } else {
          p.offer.get_data_result = f.hr;
        }
        found = true;
      }
    }
    // A fault for a format nobody offers gets an offer of its own, or the helper would have
    // nothing to ask for. It is appended only after the inner loop, because push_back can
    // invalidate the references that loop holds.
    if (!found) {
      FormatOffer p;
      std::uint64_t number = 0;
      if (cli::ParseUnsigned(f.format, &number)) {
        p.standard = static_cast<std::uint16_t>(number);
      } else {
        p.name = f.format;
      }
      p.index = f.index;
      p.offer.get_data_result = f.die ? S_OK : f.hr;
      p.offer.die_on_get_data = f.die;
      offers->push_back(std::move(p));
    }
  }
  // An offer's own index wins over the entry at -1, which serves all others. With {-1: 1000, 2:
  // 50}, index 2 gets 50 and index 0 gets 1000; without a -1 entry, index 0 gets no limit.
  auto for_index = [](const std::map<int, std::uint64_t>& m, int index) {
    auto it = m.find(index);
    if (it == m.end()) it = m.find(-1);
    return it == m.end() ? std::optional<std::uint64_t>() : std::optional(it->second);
  };
  for (FormatOffer& p : *offers) {
    if (p.offer.medium != Offer::Medium::kStream) continue;
    p.offer.fail_after = for_index(faults.fail_after, p.index);
    p.offer.fail_result = faults.stream_hr;
    p.offer.die_after = for_index(faults.die_after, p.index);
    p.offer.last_with_sfalse = faults.last_with_sfalse;
    p.offer.chunk_bytes = faults.stream_chunk;
    p.offer.chunk_delay = std::chrono::milliseconds(faults.slow_stream_ms);
  }
}

}  // namespace

bool CheckTargetFolder(const std::string& into, std::string* problem) {
  std::error_code error;
  const fs::file_status status = fs::status(into, error);
  if (!fs::is_directory(status)) {
    if (fs::exists(status)) {
      *problem = "the target " + into + " is not a folder; give a folder to --into";
    } else {
      *problem = "the target folder " + into + " does not exist; create it (mkdir -p " + into +
                 ") or give another --into";
    }
    return false;
  }
  // Tried for real: root passes every mode check, and a read-only or
  // immutable folder refuses only the creation itself. Leaves nothing.
  const std::string probe =
      (fs::path(into) / (".velmora-host-probe-" + std::to_string(::getpid()))).string();
  // The process id in the probe's name keeps two hosts that check the same folder at once from
  // meeting on one file.
  platform::File file;
  const HRESULT hr = platform::CreateNewFile(platform::FromUtf8(probe), &file);
  if (Failed(hr)) {
    *problem = "cannot write into the target folder " + into + " (" + ReasonOf(hr) +
               "); give --into a folder you can write";
    return false;
  }
  file.Close();
  platform::RemoveFile(platform::FromUtf8(probe));
  return true;
}

bool CheckRetryFile(const MediaDrop& media, std::string* problem) {
  // No --retry means there is nothing to check.
  if (media.retry_path.empty()) return true;
  std::error_code error;
  if (!media.url.empty()) {
    // The helper stores the link there and goes on when it cannot, so a
    // path that can never be written would only show at the retry.
    const fs::path folder = fs::path(media.retry_path).parent_path();
    // A bare file name has an empty parent path and means the current folder, so only a non-empty
    // parent is tested. The file itself need not exist yet.
    if (fs::is_directory(media.retry_path, error)) {
      *problem = "the retry credential " + media.retry_path +
                 " is a folder; give --retry the path of a file";
    } else if (!folder.empty() && !fs::is_directory(folder, error)) {
      *problem = "cannot store the retry credential " + media.retry_path + ": the folder " +
                 folder.string() + " does not exist; create it or give another path";
    } else {
      return true;
    }
    return false;
  }
  // The type is tested before the open, since opening a named pipe for reading would block until a
  // writer comes.
  if (fs::is_regular_file(media.retry_path, error) &&
      std::ifstream(media.retry_path, std::ios::binary)) {
    return true;
  }
  *problem = "cannot read the retry credential " + media.retry_path +
             "; give the file an earlier drop with --url URL --retry FILE wrote";
  return false;
}

bool CheckUrl(const MediaDrop& media, std::string* problem) {
  // An empty link passes, as the drop may consist of something else.
  if (media.url.empty() || StartsWithNoCase(media.url, "https://")) return true;
  if (StartsWithNoCase(media.url, "http://")) {
    if (media.allow_http) return true;
    *problem = media.url + " is plain http, which the helper refuses; add --allow-http to " +
               "download it";
    return false;
  }
  *problem = media.url +
             " is not an http:// or https:// address; give an https:// URL (or http:// with "
             "--allow-http)";
  return false;
}

// On false the vector may already hold the offers of earlier steps, so the caller must give up the
// drop, as DropRun::Prepare does.
bool PlanDropOffers(const DropOptions& o, std::vector<FormatOffer>* offers, std::string* problem) {
  if (o.virtual_files && !PlanVirtualFiles(o, offers, problem)) return false;
  if (!o.source_url.empty()) {
    for (FormatOffer& offer : UrlOffers(o.source_url, /*narrow_too=*/true)) {
      offers->push_back(std::move(offer));
    }
  }
  if (!o.media.url.empty()) {
    for (FormatOffer& offer : UrlOffers(o.media.url, /*narrow_too=*/false)) {
      offers->push_back(std::move(offer));
    }
  }
  if (o.media.picture && !PlanPicture(o, offers, problem)) return false;
  ApplyFaults(o.faults, offers);
  return true;
}

std::string RefusedRetryNote(const MediaDrop& media, const StateSection& item) {
  // Asks the media options, not the --adapter word, so an overridden Adapter key does not hide the
  // note.
  if (media.Adapter() != "UrlRetry" || media.allow_http) return {};
  if (item.Get("ErrorCode") != "UnsafeUrl") return {};
  return "the helper refused the stored link; if it is plain http, add --allow-http";
}

}  // namespace velmora::host
