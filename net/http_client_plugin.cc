// HttpClient::Open for programs that load the client on first use, from the
// module beside the executable (http_client_module.h).
#include "net/http_client.h"
#include "net/http_client_module.h"
#include "platform/shared_library.h"

namespace velmora::net {

HRESULT HttpClient::Open(const HttpSettings& settings, std::unique_ptr<HttpClient>* client) {
  client->reset();
  // libcurl's global state is set up once per process, with the module.
  const HttpClientTable* table = platform::KeptModuleTable<HttpClientTable>(
      kHttpClientModule, kHttpClientEntry, kHttpClientTableVersion);
  if (table == nullptr) return HResultFromWin32(win32::kHttpInternalError);
  return table->open(settings, client);
}

}  // namespace velmora::net
