#include "transfer/batch.h"

#include <string_view>

#include "dataobject/client.h"
#include "platform/files.h"
#include "platform/named/semaphore.h"
#include "transfer/adapters/filelist/file_list.h"
#include "transfer/adapters/images/image_drop.h"
#include "transfer/adapters/images/reconcile_records.h"
#include "transfer/adapters/url/retry_credential.h"
#include "transfer/adapters/url/url_download.h"
#include "transfer/adapters/virtual/virtual_files.h"
#include "transfer/landing/file_names.h"
#include "transfer/messages.h"
#include "transfer/reconcile.h"
#include "transfer/state/progress.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {
namespace {

constexpr std::u16string_view kUrlRetry = u"UrlRetry";
constexpr int kQueuePollMs = 200;
constexpr char kReadyMarker[] = {'R', 'E', 'A', 'D', 'Y'};

// The source's asynchronous operation. Once started it is ended exactly
// once: by an explicit End with the outcome, or with E_ABORT on any other
// way out of the batch run.
class AsyncOperation {
 public:
  AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
  ~AsyncOperation() { End(E_ABORT, dataobject::kDropEffectNone); }

  void Start(dataobject::DataObject* data) {
    if (data == nullptr || !data->HasAsyncCapability()) return;
    bool is_async = false;
    if (Failed(data->GetAsyncMode(&is_async))) return;
    if (!is_async) data->SetAsyncMode(true);  // its result does not matter
    if (Succeeded(data->StartOperation())) {
      data_ = data;
      in_operation_ = true;
    }
  }

  void End(HRESULT result, std::uint32_t effect) {
    if (!in_operation_) return;
    // Cleared before the call, so the End in the destructor does nothing after an explicit one.
    in_operation_ = false;
    data_->EndOperation(result, effect);
  }

 private:
  dataobject::DataObject* data_ = nullptr;
  bool in_operation_ = false;
};

bool WriteReadyMarker(const std::u16string& path) {
  platform::File file;
  if (Failed(platform::CreateOrTruncateFile(path, &file))) return false;
  std::size_t written = 0;
  const HRESULT hr = file.Write(kReadyMarker, sizeof kReadyMarker, &written);
  // A short write counts as a failure, so success means that all five bytes were written.
  return Succeeded(hr) && written == sizeof kReadyMarker;
}

HRESULT RunAdapter(const Request& request, dataobject::DataObject* data,
                   const std::u16string& retry_url, StateWriter& writer,
                   ImageReconcileContext& context, std::int32_t& saved, std::int32_t& failed) {
  const std::u16string_view adapter = request.Adapter;
  // Every adapter but the retry one has a data object: the take-over made it.
  if (adapter == u"VirtualFiles") return ExtractVirtual(request, *data, writer, saved, failed);
  if (adapter == u"HDrop") return ExtractHDrop(request, *data, writer, saved, failed, context);
  if (adapter == u"Png" || adapter == u"DibV5" || adapter == u"Dib") {
    return ExtractImage(request, *data, writer, saved, failed);
  }
  if (adapter == u"Url" || adapter == kUrlRetry) {
    return ExtractUrl(request, data, retry_url, writer, saved, failed);
  }
  return DV_E_FORMATETC;
}

}  // namespace

int TransferSlotCount(std::int32_t max_concurrent) {
  // Values outside the range are moved to its nearest end: 0 becomes 1 and 9 becomes 6.
  if (max_concurrent < 1) return 1;
  if (max_concurrent > 6) return 6;
  return max_concurrent;
}

bool ReadFileBytes(const std::u16string& path, std::vector<std::uint8_t>* bytes) {
  return Succeeded(platform::ReadWholeFile(path, kMaxReadFileBytes, bytes)) && !bytes->empty();
}

HRESULT TakeOverDataObject(const Request& request,
                           std::unique_ptr<dataobject::DataObject>* object) {
  object->reset();
  std::vector<std::uint8_t> packet;
  if (!ReadFileBytes(request.MarshalPath, &packet)) return kHrInvalidData;
  return dataobject::ConnectDataObject(packet, object);
}

int RunBatch(const Request& request) {
  StateWriter writer(request);
  writer.SetBatchStatus(kStatusPreparing, u"");

  ImageReconcileContext context;
  context.Snapshot = SnapshotFolder(request.TargetPath);

  std::unique_ptr<dataobject::DataObject> data;
  std::u16string retry_url;
  if (request.Adapter != kUrlRetry) {
    HRESULT hr = TakeOverDataObject(request, &data);
    if (Succeeded(hr) && !data) hr = E_NOINTERFACE;
    if (Failed(hr)) {
      writer.SetBatchStatus(kStatusFailed, std::u16string(kTakeOverFailed) + HResultText(hr));
      return kExitNoTakeOver;
    }
    platform::RemoveFile(request.MarshalPath);
  } else {
    retry_url = ReadRetryCredential(request);
    if (retry_url.empty()) {
      writer.SetBatchStatus(kStatusFailed, kRetryCredentialInvalid);
      return kExitNoTakeOver;
    }
  }

  // Declared after the data object so that it ends the operation (with
  // E_ABORT if nothing else did) before the object goes away.
  AsyncOperation operation;
  operation.Start(data.get());

  if (!WriteReadyMarker(request.ReadyPath)) return kExitNoReadyMarker;

  writer.SetBatchStatus(kStatusQueued, u"");
  std::unique_ptr<platform::Semaphore> slots;
  bool acquired = false;
  if (Succeeded(platform::Semaphore::Open(kTransferSlotsName,
                                          TransferSlotCount(request.MaxConcurrent), &slots))) {
    for (;;) {
      if (Failed(slots->Wait(kQueuePollMs, &acquired)) || acquired) break;
      if (IsCancelled(request, u"")) break;
    }
  }
  if (acquired && IsCancelled(request, u"")) {
    slots.reset();  // gives the slot back
    writer.SetBatchStatus(kStatusCancelled, kCancelledWhileQueued);
    operation.End(kHrCancelled, dataobject::kDropEffectNone);
    platform::RemoveFile(request.RequestPath);
    return kExitNothingSaved;
  }
  if (!acquired) {
    slots.reset();
    if (IsCancelled(request, u"")) {
      writer.SetBatchStatus(kStatusCancelled, kCancelledWhileQueued);
      operation.End(kHrCancelled, dataobject::kDropEffectNone);
    } else {
      writer.SetBatchStatus(kStatusFailed, kQueueUnavailable);
      operation.End(kHrNotEnoughMemory, dataobject::kDropEffectNone);
    }
    platform::RemoveFile(request.RequestPath);
    return kExitNothingSaved;
  }

  writer.SetBatchStatus(kStatusPreparing, u"");
  std::int32_t saved = 0;
  std::int32_t failed = 0;
  const HRESULT result = RunAdapter(request, data.get(), retry_url, writer, context, saved, failed);

  bool reconcile = false;
  if (saved > 0) {
    CollectReconcilePlans(writer, context);
    reconcile = !context.Plans.empty();
  }
  // The slot is held only while the adapter runs; the rest runs without it.
  slots.reset();

  if (IsCancelled(request, u"")) {
    writer.SetBatchStatus(kStatusCancelled, kUserCancelled);
    operation.End(kHrCancelled, dataobject::kDropEffectNone);
  } else if (saved > 0) {
    if (reconcile) writer.SetBatchStatus(kStatusFinalizing, u"");
    // The source must learn that the drop is over before reconciliation
    // starts: some write their better copy of a picture only then.
    operation.End(failed > 0 ? S_FALSE : S_OK, dataobject::kDropEffectCopy);
    if (reconcile) ReconcileDelayedImages(request, writer, context, failed);
    if (failed > 0) {
      writer.SetBatchStatus(kStatusNeedsAttention, kSomeFailed);
    } else {
      writer.SetBatchStatus(kStatusCompleted, u"");
    }
  } else {
    writer.SetBatchStatus(kStatusFailed,
                          failed > 0 ? std::u16string(kAllFailed) : HResultText(result));
    operation.End(Failed(result) ? result : E_FAIL, dataobject::kDropEffectNone);
  }

  platform::RemoveFile(request.RequestPath);
  return saved > 0 ? kExitSaved : kExitNothingSaved;
}

}  // namespace velmora::transfer
