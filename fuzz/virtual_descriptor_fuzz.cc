// Fuzzes the file-group descriptor parser with blocks as a hostile source
// would send them: every record it returns must lie inside the block and
// carry a name no longer than the record's name field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transfer/adapters/virtual/file_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transfer;
  std::vector<FileDescriptorRecord> records;
  const velmora::HRESULT hr = ParseFileGroupDescriptor(data, size, &records);
  if (velmora::Failed(hr)) {
    if (!records.empty()) std::abort();
    return 0;
  }
  if (records.empty() || records.size() > kMaxDescriptorCount ||
      4 + records.size() * kFileDescriptorBytes > size) {
    std::abort();
  }
  for (const FileDescriptorRecord& r : records) {
    if (r.Name.size() >= kDescriptorNameUnits) std::abort();
    if (!r.NameTerminated && !r.Name.empty()) std::abort();
    const std::int64_t declared = DeclaredSize(r);
    if (declared < -2) std::abort();
  }
  return 0;
}
