/*
 * Polls a file until it opens for reading with no writer left, and can mirror its growth on a
 * transfer item. WaitForReadableFile holds the loop and sorts each failure into one worth another
 * attempt or one that ends the wait. WaitForSourceReady adds only a callback that turns each
 * reported size into an item update, so both share the same results and limits.
 */
#include "transfer/adapters/filelist/source_wait.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/file_readiness.h"
#include "platform/files.h"

namespace velmora::transfer {
namespace {

constexpr std::uint32_t kLockViolation = 33;                       // ERROR_LOCK_VIOLATION
constexpr HRESULT kHrTimeout = HResultFromWin32(win32::kTimeout);  // 0x800705B4

bool KeepsWaiting(HRESULT hr) {
  // The low word is compared only under the 0x8007 prefix. 0x80070021 carries 33 and keeps the
  // wait going, while 0x80040021 has the same low word but ends it.
  const std::uint32_t code = static_cast<std::uint32_t>(hr) & 0xFFFFu;
  const bool from_win32 = (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
  return from_win32 && (code == win32::kFileNotFound || code == win32::kPathNotFound ||
                        code == win32::kSharingViolation || code == kLockViolation);
}

}  // namespace

HRESULT WaitForReadableFile(const Request& request, std::u16string_view path,
                            std::u16string_view item_id, std::uint64_t* size,
                            const SourceSizeReport& on_size, std::uint32_t limit_ms) {
  *size = 0;
  const std::u16string file(path);
  const std::uint32_t start = platform::TickCount();
  for (;;) {
    if (IsCancelled(request, item_id)) return kHrCancelled;
    const HRESULT hr = platform::ReadableFileSize(file, size);
    if (Succeeded(hr)) return S_OK;
    if (!KeepsWaiting(hr)) return hr;
    // Tested after the attempt, so even a limit of 0 tries the file once.
    if (platform::TickCount() - start >= limit_ms) return kHrTimeout;
    if (on_size) {
      platform::FileAttributes attributes;
      // A failed attribute read is reported as size 0 and does not end the wait.
      on_size(Succeeded(platform::ReadAttributes(file, &attributes)) ? attributes.size : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSourceWaitPollMs));
  }
}

HRESULT WaitForSourceReady(const Request& request, std::u16string_view path, StateWriter& writer,
                           std::size_t index, std::u16string_view item_id, std::uint64_t* size,
                           std::uint32_t limit_ms) {
  return WaitForReadableFile(
      request, path, item_id, size,
      [&](std::uint64_t current) {
        // Runs only between attempts; a file that is ready at once leaves the item untouched.
        writer.UpdateItem(
            index,
            [&](ItemState& item) {
              item.Status = kStatusReceiving;
              item.Done = current;
              item.Total = -1;
              item.Source = kSourceWritingDirectly;
            },
            false);
      },
      limit_ms);
}

}  // namespace velmora::transfer
