#include "transfer/adapters/filelist/file_copy.h"

#include <cstdlib>
#include <memory>

namespace velmora::transfer {
namespace {

struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

HRESULT CopyFileWithProgress(platform::File& source, platform::File& target, Progress& progress) {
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
  }
}

}  // namespace velmora::transfer
