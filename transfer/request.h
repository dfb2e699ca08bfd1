// The transfer request: what the host wants done, read once from the request
// file and read-only from then on. Every part of the transfer-helper takes it
// by const reference.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::transfer {

struct Request {
  std::u16string RequestPath;
  std::int32_t Protocol = 0;
  std::u16string BatchId;
  std::u16string Adapter;
  std::u16string TargetPath;
  std::u16string TargetSourceId;
  std::u16string TargetName;
  std::u16string MarshalPath;
  std::u16string StatePath;
  std::u16string CancelPath;
  std::u16string ReadyPath;
  std::u16string RetryPath;
  bool AllowHttp = false;
  std::int32_t MaxConcurrent = 3;
};

// Reads the [Transfer] section of the request file at `path`. Never fails: a
// missing file or key yields the defaults above.
Request ReadRequest(const std::u16string& path);

}  // namespace velmora::transfer
