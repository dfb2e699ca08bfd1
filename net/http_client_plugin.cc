// HttpClient::Open for programs that load the client on first use, from the
// module beside the executable (http_client_module.h).
#include "net/http_client.h"
#include "net/http_client_module.h"
#include "platform/paths.h"
#include "platform/process/child_process.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace velmora::net {
namespace {

struct Module {
  platform::SharedLibrary library;
  const HttpClientTable* table = nullptr;
};

Module* OpenModule() {
  auto* module = new Module;
  if (Failed(module->library.Open(platform::JoinPath(platform::ExecutableFolder(),
                                                     platform::FromUtf8(kHttpClientModule))))) {
    return module;
  }
  using Entry = const HttpClientTable* (*)();
  const auto entry = reinterpret_cast<Entry>(module->library.Symbol(kHttpClientEntry));
  const HttpClientTable* table = entry != nullptr ? entry() : nullptr;
  if (table != nullptr && table->version == kHttpClientTableVersion &&
      table->size == sizeof(HttpClientTable)) {
    module->table = table;
  }
  return module;
}

}  // namespace

HRESULT HttpClient::Open(const HttpSettings& settings, std::unique_ptr<HttpClient>* client) {
  client->reset();
  // Opened once and kept: a client's code must outlive every client, and
  // libcurl's global state is set up once per process.
  static Module* const module = OpenModule();
  if (module->table == nullptr) return HResultFromWin32(win32::kHttpInternalError);
  return module->table->open(settings, client);
}

}  // namespace velmora::net
