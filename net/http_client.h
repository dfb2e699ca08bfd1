// One anonymous HTTP(S) GET, as the URL adapter needs it: send the request,
// learn the status code and the headers of the final response, then pull
// the body piece by piece. Redirects are followed inside (at most the
// settings' limit, never from https to http nor to an address with a user
// name or password); a redirect that is not
// followed arrives as the response itself.
//
// Nothing of the user's is sent: no cookies, no stored credentials, no
// netrc, no authentication. The standard proxy variables (http_proxy,
// https_proxy, no_proxy) apply, and certificates are checked against the
// system's CA store. Failures are the Windows HTTP error numbers the host
// reads (12002 time-out, 12007 name not resolved, 12029 cannot connect,
// 12152 invalid response, 12156 redirect failed, 12175 secure failure, ...)
// as HRESULTs.
//
// Ownership: an HttpClient owns its library handles and is used by one
// thread. At most one body piece of about 1 MiB is held in memory: the
// transfer waits while the caller has not taken it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace velmora::net {

struct HttpSettings {
  std::string user_agent;
  int resolve_timeout_ms = 15000;
  int connect_timeout_ms = 15000;
  int send_timeout_ms = 30000;
  int receive_timeout_ms = 30000;
  int max_redirects = 10;
};

class HttpClient {
 public:
  // E_OUTOFMEMORY (as the Win32 code) when the library cannot give a handle.
  // In a program linked with velmora_net_plugin the first call opens the
  // client module beside the executable (http_client_module.h); without it
  // the answer is ERROR_WINHTTP_INTERNAL_ERROR.
  static HRESULT Open(const HttpSettings& settings, std::unique_ptr<HttpClient>* client);

  virtual ~HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the GET for `url` (an absolute http or https URL in ASCII, escapes
  // as the caller wants them on the wire) and returns once the final
  // response's headers are in, or the transfer ended. Call once.
  virtual HRESULT Send(const std::string& url) = 0;

  // The final response's status code; false when there was none.
  virtual bool StatusCode(int* code) const = 0;

  // The first value of the header `name` (letter case ignored) of the final
  // response, without the blanks around it; false when it is absent.
  virtual bool Header(std::string_view name, std::string* value) const = 0;

  // Up to `size` bytes of the body; `*read` is 0 once the body is complete,
  // as its framing says: its Content-Length, the last chunk, or the server's
  // close when it has neither. A body that stops before that (short of its
  // Content-Length, a chunk cut short, no last chunk) fails with
  // ERROR_HANDLE_EOF after the bytes that came; any other failure is the
  // transfer's error. No content coding is asked for, so the bytes are the
  // resource as the server sent it.
  virtual HRESULT Read(void* buffer, std::size_t size, std::size_t* read) = 0;

 protected:
  HttpClient() = default;
};

// The Windows HTTP error number (as an HRESULT) of a libcurl result code.
HRESULT HttpErrorFromCurl(int curl_code);

}  // namespace velmora::net
