#include "transfer/landing/zone_mark.h"

#include "platform/zone_mark.h"

namespace velmora::transfer {

HRESULT MarkFromInternet(std::u16string_view path, std::u16string_view source) {
  return platform::WriteZoneMark(std::u16string(path), source);
}

void CopyZoneMark(std::u16string_view source_path, std::u16string_view target_path) {
  // A source without a mark, or a target that cannot take one, is no error.
  platform::CopyZoneMarkAttributes(std::u16string(source_path), std::u16string(target_path));
}

}  // namespace velmora::transfer
