#include "transfer/adapters/filelist/file_copy.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmora::transfer {
namespace {

struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

HRESULT ReadAndWrite(platform::File& source, platform::File& target, Progress& progress) {
  std::unique_ptr<std::uint8_t, AlignedFree> buffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(32, kCopyChunkBytes)));
  if (!buffer) return E_OUTOFMEMORY;
  for (;;) {
    std::size_t got = 0;
    const HRESULT hr = source.Read(buffer.get(), kCopyChunkBytes, &got);
    if (Failed(hr)) return hr;
    if (got == 0) return S_OK;
    const HRESULT written = WriteWithProgress(target, buffer.get(), got, progress);
    if (Failed(written)) return written;
    target.StartWriteback();
  }
}

}  // namespace

HRESULT CopyFileWithProgress(platform::File& source, platform::File& target, Progress& progress,
                             std::uint64_t expected_size) {
  // The kernel copies without the bytes crossing into this process, which
  // halves the memory traffic of a large file. Some files (those of /proc,
  // for one) report nothing to such a copy although they have content, so a
  // first copy that ends at once is read the ordinary way to be sure.
  // Each piece but the last is sent on to the disk at once rather than when
  // the kernel gets round to it: the part file's final fsync then waits for
  // little more than the last piece (a 1 GiB drop about 15% faster), and
  // starts that one itself. A failure to start only costs speed; the fsync
  // reports what matters.
  std::uint64_t done = 0;
  for (bool first = true;; first = false) {
    // One byte more than the expected rest: an answer short of it then
    // shows the end of the file, and a small file takes a single call.
    const std::uint64_t rest = expected_size > done ? expected_size - done : 0;
    const std::size_t want =
        rest == 0 ? kCopyChunkBytes
                  : static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, rest + 1));
    std::size_t copied = 0;
    const HRESULT hr = target.CopyFrom(source, want, &copied);
    if (hr == S_FALSE || (first && copied == 0 && Succeeded(hr))) {
      return ReadAndWrite(source, target, progress);
    }
    if (Failed(hr)) return hr;
    if (copied == 0) return S_OK;
    done += copied;
    if (!progress.Add(copied)) return kHrCancelled;
    if (rest != 0 && done == expected_size && copied < want) return S_OK;
    target.StartWriteback();
  }
}

HRESULT SourceUnchangedDuringCopy(const platform::FileAttributes& opened,
                                  const platform::FileAttributes& now) {
  if (now.size < opened.size) return HResultFromWin32(win32::kHandleEof);
  if (now.size != opened.size || now.last_write_time != opened.last_write_time) {
    return HResultFromWin32(win32::kSharingViolation);
  }
  return S_OK;
}

}  // namespace velmora::transfer
