#include "transfer/adapters/url/url_download.h"

namespace velmora::transfer {

HRESULT ExtractUrl(const Request&, platform::DataObject*, const std::u16string&, StateWriter&,
                   std::int32_t&, std::int32_t&) {
  return E_NOTIMPL;
}

}  // namespace velmora::transfer
