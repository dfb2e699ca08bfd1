#include "transfer/adapters/images/image_drop.h"

namespace velmora::transfer {

HRESULT ExtractImage(const Request&, platform::DataObject&, StateWriter&, std::int32_t&,
                     std::int32_t&) {
  return E_NOTIMPL;
}

}  // namespace velmora::transfer
