#include "transfer/adapters/filelist/file_list.h"

namespace velmora::transfer {

HRESULT ExtractHDrop(const Request&, platform::DataObject&, StateWriter&, std::int32_t&,
                     std::int32_t&, ImageReconcileContext&) {
  return E_NOTIMPL;
}

}  // namespace velmora::transfer
