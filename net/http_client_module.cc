// The entry of the HTTP client module: the client as http_client_linux.cc
// defines it inside the module, whose other symbols are all hidden.
#include "net/http_client_module.h"

namespace velmora::net {
namespace {

const HttpClientTable kTable = {kHttpClientTableVersion, sizeof(HttpClientTable),
                                &HttpClient::Open};

}  // namespace
}  // namespace velmora::net

extern "C" __attribute__((visibility("default"))) const velmora::net::HttpClientTable*
VelmoraHttpClientTable() {
  return &velmora::net::kTable;
}
