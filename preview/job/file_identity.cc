#include "preview/job/file_identity.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "preview/job/file_kind.h"

namespace velmora::preview {
namespace {

constexpr std::uint64_t kProtectionProbeBytes = 1 << 20;
constexpr std::uint8_t kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::string_view kEncryptKey = "/Encrypt";

}  // namespace

bool GetFileIdentity(std::u16string_view path, FileIdentity* identity) {
  *identity = FileIdentity{};
  platform::FileAttributes found;
  if (Failed(platform::ReadAttributes(std::u16string(path), &found, platform::Links::kFollow))) {
    return false;
  }
  // Only plain files are previewed: a FIFO or a terminal would block the
  // service thread on its first read, and a device has no meaningful size.
  if (!found.is_regular) return false;
  identity->Size = found.size;
  identity->LastWrite = found.last_write_time;
  // A device number fits 32 bits for every major below 4096 and minor below
  // 2^20, which covers the devices a file system is mounted from.
  identity->VolumeSerial = static_cast<std::uint32_t>(found.identity.device);
  identity->FileIndex = found.identity.inode;
  return true;
}

bool ReadFilePrefix(std::u16string_view path, std::uint64_t max_bytes,
                    std::vector<std::uint8_t>* bytes, std::uint32_t* error) {
  const HRESULT hr = platform::ReadFileHead(std::u16string(path), max_bytes, bytes);
  // Every failure of platform's reads is an errno in FACILITY_WIN32: its low
  // half is the Win32 number.
  *error = Succeeded(hr) ? 0 : static_cast<std::uint32_t>(hr) & 0xFFFFu;
  return Succeeded(hr);
}

bool IsProtectedDocument(std::u16string_view path) {
  const bool pdf = IsPdf(path);
  if (!pdf && !IsDocx(path)) return false;
  std::vector<std::uint8_t> bytes;
  std::uint32_t error = 0;
  if (!ReadFilePrefix(path, kProtectionProbeBytes, &bytes, &error)) return false;
  if (pdf) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find(kEncryptKey) != std::string_view::npos;
  }
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kCompoundFileSignature, 8) == 0;
}

}  // namespace velmora::preview
