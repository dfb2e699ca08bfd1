// Fuzzes the DROPFILES reader with file lists as a hostile source would send
// them: a refused block yields no path, and every path it returns is
// non-empty, free of NULs and no longer than the block could hold.
// Seeds: fuzz/corpus/drop_files/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer/adapters/filelist/drop_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transfer;
  std::vector<std::u16string> paths;
  const velmora::HRESULT hr = ParseDropFiles(data, size, &paths);
  if (velmora::Failed(hr)) {
    if (!paths.empty()) std::abort();
    return 0;
  }
  if (size < kDropFilesHeaderBytes) std::abort();
  std::size_t units = 0;
  for (const std::u16string& path : paths) {
    if (path.empty() || path.find(u'\0') != std::u16string::npos) std::abort();
    units += path.size() + 1;
  }
  // Each path came with its NUL from inside the block; a narrow byte may
  // decode to at most two units.
  if (units > 2 * (size - kDropFilesHeaderBytes)) std::abort();
  return 0;
}
