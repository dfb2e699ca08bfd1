// The HTTP client (http_client.h) as a plug-in module of the project's own,
// for the transfer-helper: only a link drop downloads, and libcurl brings
// about thirty shared libraries (TLS, HTTP/2, IDN, LDAP, SSH, Kerberos)
// that a drop of files or virtual files would otherwise load at every start.
//
// The module `velmora-net-http.so` holds the libcurl client and exports one
// function, kHttpClientEntry, which returns the table below. A program
// linked with velmora_net_plugin opens the module by its full path beside
// its executable at the first HttpClient::Open and keeps it open for the
// rest of the process; a module that is missing, fails to load or was built
// from another tree makes every Open fail with ERROR_WINHTTP_INTERNAL_ERROR.
//
// Module and program are built together from this tree with one compiler
// and standard library, so the client crosses as the C++ object it is.
#pragma once

#include <cstdint>
#include <memory>

#include "net/http_client.h"

namespace velmora::net {

inline constexpr char kHttpClientModule[] = "velmora-net-http.so";
inline constexpr char kHttpClientEntry[] = "VelmoraHttpClientTable";
inline constexpr std::uint32_t kHttpClientTableVersion = 1;

struct HttpClientTable {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(HttpClientTable) where the module was built
  HRESULT (*open)(const HttpSettings& settings, std::unique_ptr<HttpClient>* client);
};

}  // namespace velmora::net
