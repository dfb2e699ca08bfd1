#include "transfer/adapters/virtual/virtual_files.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "transfer/adapters/item_updates.h"
#include "transfer/adapters/url/source_url.h"
#include "transfer/adapters/virtual/file_descriptor.h"
#include "transfer/landing/file_names.h"
#include "transfer/landing/grouped_finalizer.h"
#include "transfer/landing/zone_mark.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

constexpr std::uint32_t kAllContentMedia =
    dataobject::kTymedHGlobal | dataobject::kTymedIStream | dataobject::kTymedIStorage;
constexpr HRESULT kHrNotSupported = HResultFromWin32(win32::kNotSupported);

struct Descriptor {
  FileDescriptorRecord record;
  std::u16string name;
  // Negative values are markers: -1 for no known size, -2 for one above INT64_MAX.
  std::int64_t declared_size = -1;
  bool keep = true;
};

// Among descriptors of one name (letter case ignored) only the largest
// declared size is kept; the earlier wins a tie, and a missing or oversized
// size never wins over a given one.
void DropDuplicateNames(std::vector<Descriptor>& descriptors) {
  std::map<std::u16string, std::size_t> kept;
  for (std::size_t j = 0; j < descriptors.size(); ++j) {
    Descriptor& d = descriptors[j];
    // Unterminated and folder records stay out of the comparison, so each still gets its own item
    // and error.
    if (!d.record.NameTerminated || d.name.empty() || IsDirectoryRecord(d.record)) continue;
    const std::u16string key = ToLowerCase(d.name);
    auto [it, inserted] = kept.emplace(key, j);
    if (inserted) continue;
    Descriptor& k = descriptors[it->second];
    // For sizes 100, 300, 300 the second replaces the first and the third is dropped. When no size
    // is given at all, the first record stays.
    if (d.declared_size < 0) {
      d.keep = false;
    } else if (k.declared_size < 0 || k.declared_size < d.declared_size) {
      k.keep = false;
      it->second = j;
    } else {
      d.keep = false;
    }
  }
}

// The item's ending once its part file was finalised: failed when the file
// never took its name; else saved, needing attention when the folder's
// flush after the rename or the zone mark failed.
void EndLanding(StateWriter& writer, std::size_t index, const FinalizeOutcome& o,
                std::uint64_t written, std::uint64_t speed, HRESULT zone, LandingCounts& counts) {
  if (!o.landed) {
    return FailItem(writer, index, kVirtualWriteFailed, HResultText(o.hr), counts.failed);
  }
  ++counts.saved;
  if (Failed(o.hr) || Failed(zone)) ++counts.failed;  // the file stays saved
  if (Failed(o.hr)) {
    return CompleteUnflushedItem(writer, index, kVirtualWriteFailed, o.hr, o.final_path, written,
                                 speed);
  }
  CompleteItem(writer, index, o.final_path, written, speed, zone);
}

struct Landing {
  const Request& request;
  dataobject::DataObject& data;
  StateWriter& writer;
  const std::u16string& source_url;
  GroupedFinalizer& finalizer;
  LandingCounts& counts;  // what the finalizer's callbacks saved and failed
  std::int32_t& failed;   // the batch's, for the failures found here
};

void LandOne(Landing& l, const Descriptor& d, std::int32_t descriptor_index) {
  StateWriter& writer = l.writer;
  ItemState item;
  item.Id = NewItemId();
  item.Name = d.record.NameTerminated ? d.name : std::u16string(kInvalidName);
  item.Source = kSourceVirtual;
  item.Total = d.declared_size;
  const std::size_t index = writer.AddItem(item);

  if (!d.record.NameTerminated) {
    return FailItem(writer, index, kInvalidDescriptorName, u"", l.failed);
  }
  if (IsDirectoryRecord(d.record)) return FailItem(writer, index, kVirtualDirectory, u"", l.failed);
  if (d.declared_size == -2 || d.declared_size > kMaxDeclaredSize) {
    return FailItem(writer, index, kDescriptorTooLarge, u"", l.failed);
  }
  if (IsCancelled(l.request, item.Id)) {
    writer.UpdateItem(
        index,
        [](ItemState& s) {
          s.Status = kStatusCancelled;
          s.Error = kUserCancelled;
        },
        true);
    return;
  }

  dataobject::Medium medium;
  HRESULT hr = l.data.GetData(dataobject::FormatRequest::Registered(
                                  kFileContentsFormat, descriptor_index, kAllContentMedia),
                              &medium);
  if (Failed(hr)) return FailItem(writer, index, kFileContentsGetData, HResultText(hr), l.failed);
  if (medium.tymed == dataobject::kTymedIStorage) {
    return FailItem(writer, index, kTymedStorageUnsupported, u"", l.failed);
  }

  // Destroying the part file on the way out deletes whatever was not
  // finalised, so no failure leaves a partial file behind. A name that an
  // earlier item still waiting for its rename has chosen is taken.
  auto part = std::make_unique<PartFile>();
  std::uint64_t written = 0;
  std::uint64_t speed = 0;
  GroupedFinalizer& finalizer = l.finalizer;
  hr = CreatePartFile(
      l.request, item.Name, [&](const std::u16string& path) { return finalizer.IsReserved(path); },
      part.get());
  if (Succeeded(hr)) {
    hr = WriteMedium(l.request, writer, index, item.Id, medium, *part, &written, &speed);
  }
  if (Failed(hr)) {
    if (IsCancellation(hr)) return CancelItem(writer, index);
    return FailItem(writer, index, kVirtualWriteFailed, HResultText(hr), l.failed);
  }
  writer.UpdateItem(
      index, [](ItemState& s) { s.Status = kStatusFinalizing; }, true);
  // Marked while still a part file: the mark moves with the rename, so the
  // file never shows under its name unmarked.
  const HRESULT zone = l.source_url.empty() ? S_OK : MarkFromInternet(part->PartPath, l.source_url);
  // Flushed, renamed and its folder flushed behind this thread, together
  // with the files around it, while the next item's bytes come in.
  LandingCounts& counts = l.counts;
  finalizer.Submit(std::move(part), /*replace=*/false,
                   [&writer, &counts, index, written, speed, zone](const FinalizeOutcome& o) {
                     EndLanding(writer, index, o, written, speed, zone, counts);
                   });
}

}  // namespace

HRESULT WriteMedium(const Request& request, StateWriter& writer, std::size_t index,
                    const std::u16string& item_id, dataobject::Medium& medium, PartFile& part,
                    std::uint64_t* written, std::uint64_t* speed) {
  Progress progress(request, writer, index, item_id);
  HRESULT hr = DV_E_TYMED;
  switch (medium.tymed) {
    case dataobject::kTymedIStream:
      if (medium.stream) hr = CopyStreamWithProgress(*medium.stream, part.Handle, progress);
      break;
    case dataobject::kTymedHGlobal:
      hr = WriteBlockWithProgress(part.Handle, medium.hglobal, progress);
      break;
    case dataobject::kTymedIStorage:
      hr = kHrNotSupported;
      break;
    default:
      break;
  }
  *written = progress.Done();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - progress.Start())
                           .count();
  *speed = *written * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1));
  return hr;
}

HRESULT ExtractVirtual(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                       std::int32_t& saved, std::int32_t& failed) {
  std::vector<FileDescriptorRecord> records;
  {
    dataobject::Medium medium;
    const HRESULT hr =
        data.GetData(dataobject::FormatRequest::Registered(kFileGroupDescriptorFormat), &medium);
    if (Failed(hr)) return hr;
    if (medium.tymed != dataobject::kTymedHGlobal) return DV_E_TYMED;
    const HRESULT parsed =
        ParseFileGroupDescriptor(medium.hglobal.data(), medium.hglobal.size(), &records);
    if (Failed(parsed)) return parsed;
  }

  const std::u16string source_url = ReadSourceUrl(data);

  std::vector<Descriptor> descriptors(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Descriptor& d = descriptors[i];
    d.record = std::move(records[i]);
    if (!d.record.NameTerminated) continue;
    d.name = SanitizeFileName(d.record.Name, kPartFallbackName);
    d.declared_size = DeclaredSize(d.record);
  }
  if (!source_url.empty()) DropDuplicateNames(descriptors);

  LandingCounts counts;  // outlives the finalizer, whose callbacks count here
  GroupedFinalizer finalizer;
  Landing landing{request, data, writer, source_url, finalizer, counts, failed};
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (!descriptors[i].keep) continue;
    LandOne(landing, descriptors[i], static_cast<std::int32_t>(i));
  }
  finalizer.Drain();
  saved += counts.saved;
  failed += counts.failed;
  if (saved > 0) return S_OK;
  return failed > 0 ? E_FAIL : S_FALSE;
}

}  // namespace velmora::transfer
