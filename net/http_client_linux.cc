#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "net/http_client.h"

namespace velmora::net {
namespace {

// The body is held back from the network once this much waits for the
// caller, so a fast server never fills memory.
constexpr std::size_t kPendingLimit = 1 << 20;
constexpr int kPollMs = 1000;
// libcurl's receive buffer: its default of 16 KiB costs a read and a poll
// for every 16 KiB of a fast download.
constexpr long kReceiveBufferBytes = 256 * 1024;

void InitializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a Location names a user or password ("http://user:pw@host/",
// "//user@host/"): libcurl would follow it and send them as Basic
// credentials, which an anonymous download never does.
bool CarriesCredentials(std::string_view location) {
  std::size_t start = 0;
  if (location.starts_with("//")) {
    start = 2;
  } else {
    const std::size_t scheme_end = location.find("://");
    if (scheme_end == std::string_view::npos ||
        location.substr(0, scheme_end).find_first_of("/?#") != std::string_view::npos) {
      return false;  // a path: the same server, no authority of its own
    }
    start = scheme_end + 3;
  }
  const std::size_t end = location.find_first_of("/?#", start);
  return location.substr(start, end == std::string_view::npos ? end : end - start).find('@') !=
         std::string_view::npos;
}

}  // namespace

// The client as libcurl gives it: one easy handle driven by a multi handle,
// so that a body can be held back from the network while the caller has not
// taken what came.
class CurlHttpClient final : public HttpClient {
 public:
  struct State;
  explicit CurlHttpClient(std::unique_ptr<State> state);
  ~CurlHttpClient() override;

  HRESULT Send(const std::string& url) override;
  bool StatusCode(int* code) const override;
  bool Header(std::string_view name, std::string* value) const override;
  HRESULT Read(void* buffer, std::size_t size, std::size_t* read) override;

 private:
  HRESULT Pump();
  // Whether the transfer stopped at a redirect it must not follow, which
  // then stands as the response.
  bool EndedAtRedirect() const;

  std::unique_ptr<State> state_;
};

struct CurlHttpClient::State {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool body_started = false;
  bool paused = false;
  bool stopped_at_refused_redirect = false;
  // The headers of the response that will not be redirected are all in:
  // the caller may judge them before the first body byte arrives.
  bool final_headers = false;
  std::string pending;
  std::size_t pending_at = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  ~State() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  // Whether the response now arriving is a redirect that is never taken:
  // from https to a plain http address (a relative Location keeps the
  // scheme), or to an address with credentials.
  bool RedirectIsRefused() const {
    long status = 0;
    const char* current = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &current);
    if (status < 300 || status > 399) return false;
    const bool secure = current != nullptr && strncasecmp(current, "https://", 8) == 0;
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), "Location") == 0) {
        return (secure && strncasecmp(value.c_str(), "http://", 7) == 0) ||
               CarriesCredentials(value);
      }
    }
    return false;
  }

  // Whether the response whose headers just ended is the one the body
  // belongs to: not an interim 1xx, not a 3xx that will be followed.
  bool EndsTheChain() const {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return false;
    if (status < 300 || status > 399) return true;
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), "Location") == 0) return false;
    }
    return true;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    const std::string_view line(data, size * count);
    // Every response of a redirect chain starts anew with its status line.
    if (line.starts_with("HTTP/")) {
      state->headers.clear();
      state->final_headers = false;
    } else if (Trimmed(line).empty()) {
      // The end of a response's headers. A step down from https to http, or
      // to an address with credentials, is never taken, at any hop: that
      // redirect is the final response.
      if (state->RedirectIsRefused()) {
        state->stopped_at_refused_redirect = true;
        return 0;
      }
      state->final_headers = state->EndsTheChain();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      state->headers.emplace_back(std::string(Trimmed(line.substr(0, colon))),
                                  std::string(Trimmed(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    if (state->pending.size() - state->pending_at >= kPendingLimit) {
      state->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (state->pending_at == state->pending.size()) {
      state->pending.clear();
      state->pending_at = 0;
    }
    state->pending.append(data, size * count);
    state->body_started = true;
    return size * count;
  }
};

CurlHttpClient::CurlHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
CurlHttpClient::~CurlHttpClient() = default;

HRESULT HttpClient::Open(const HttpSettings& settings, std::unique_ptr<HttpClient>* client) {
  InitializeLibrary();
  auto state = std::make_unique<CurlHttpClient::State>();
  state->easy.reset(curl_easy_init());
  state->multi.reset(curl_multi_init());
  if (!state->easy || !state->multi) return HResultFromWin32(win32::kNotEnoughMemory);
  CURL* easy = state->easy.get();
  // CURLOPT_NOSIGNAL stays 0: libcurl then keeps SIGPIPE away from the
  // process while it writes to a peer that has gone (its resolver is
  // threaded, so no alarm signal is involved).
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
  // libcurl has one budget for resolving and connecting.
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max(settings.resolve_timeout_ms, settings.connect_timeout_ms)));
  // No byte in either direction for this long ends the transfer, as the
  // send and receive time-outs of a synchronous client do.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      easy, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max(settings.send_timeout_ms, settings.receive_timeout_ms) / 1000));
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT is not the server's response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHttpClient::State::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpClient::State::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  client->reset(new CurlHttpClient(std::move(state)));
  return S_OK;
}

HRESULT CurlHttpClient::Pump() {
  State& s = *state_;
  int running = 0;
  if (curl_multi_perform(s.multi.get(), &running) != CURLM_OK) {
    s.done = true;
    s.result = CURLE_OUT_OF_MEMORY;
    return S_OK;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(s.multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) {
      s.done = true;
      s.result = message->data.result;
    }
  }
  // Wait for the network only when the caller has nothing to take: a paused
  // transfer has no socket in the poll set, so waiting then would sleep the
  // full poll time for every buffer the caller has yet to collect.
  const bool caller_has_bytes = s.pending.size() > s.pending_at;
  if (!s.done && running > 0 && !s.paused && !caller_has_bytes) {
    curl_multi_poll(s.multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  if (!s.done && running == 0 && !s.paused) {
    // Nothing runs and nothing was reported: treat it as ended.
    s.done = true;
  }
  return S_OK;
}

HRESULT CurlHttpClient::Send(const std::string& url) {
  State& s = *state_;
  if (s.added) return E_UNEXPECTED;
  const bool secure = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(s.easy.get(), CURLOPT_URL, url.c_str());
  // Never from https down to http.
  curl_easy_setopt(s.easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (curl_multi_add_handle(s.multi.get(), s.easy.get()) != CURLM_OK) {
    return HResultFromWin32(win32::kNotEnoughMemory);
  }
  s.added = true;
  // The response is in once its headers are, as for a synchronous client;
  // a failure while its body arrives belongs to Read.
  while (!s.done && !s.body_started && !s.final_headers) Pump();
  if (!s.done || s.final_headers || s.result == CURLE_OK || s.result == CURLE_PARTIAL_FILE ||
      EndedAtRedirect()) {
    return S_OK;
  }
  return HttpErrorFromCurl(s.result);
}

bool CurlHttpClient::EndedAtRedirect() const {
  const State& s = *state_;
  int code = 0;
  const bool refused = s.stopped_at_refused_redirect || s.result == CURLE_UNSUPPORTED_PROTOCOL;
  return refused && StatusCode(&code) && code >= 300 && code < 400;
}

bool CurlHttpClient::StatusCode(int* code) const {
  long value = 0;
  if (curl_easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &value) != CURLE_OK ||
      value <= 0) {
    return false;
  }
  *code = static_cast<int>(value);
  return true;
}

bool CurlHttpClient::Header(std::string_view name, std::string* value) const {
  for (const auto& [key, text] : state_->headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      *value = text;
      return true;
    }
  }
  return false;
}

HRESULT CurlHttpClient::Read(void* buffer, std::size_t size, std::size_t* read) {
  State& s = *state_;
  *read = 0;
  for (;;) {
    const std::size_t available = s.pending.size() - s.pending_at;
    if (available > 0) {
      const std::size_t n = std::min(size, available);
      std::memcpy(buffer, s.pending.data() + s.pending_at, n);
      s.pending_at += n;
      *read = n;
      if (s.paused) {
        s.paused = false;
        curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
      }
      return S_OK;
    }
    if (s.done) {
      // CURLE_PARTIAL_FILE is a body that stopped before its framing said it
      // ends (short of its Content-Length, a chunk cut short, no last chunk):
      // a failed receive, never a complete file.
      if (s.result == CURLE_OK || EndedAtRedirect()) return S_OK;
      return HttpErrorFromCurl(s.result);
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
    }
    Pump();
  }
}

HRESULT HttpErrorFromCurl(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return S_OK;
    case CURLE_OPERATION_TIMEDOUT:
      return HResultFromWin32(win32::kHttpTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HResultFromWin32(win32::kHttpNameNotResolved);
    case CURLE_COULDNT_CONNECT:
      return HResultFromWin32(win32::kHttpCannotConnect);
    case CURLE_TOO_MANY_REDIRECTS:
      return HResultFromWin32(win32::kHttpRedirectFailed);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HResultFromWin32(win32::kHttpSecureFailure);
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HResultFromWin32(win32::kHttpInvalidServerResponse);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return HResultFromWin32(win32::kHttpConnectionError);
    case CURLE_PARTIAL_FILE:
      // As a body shorter than its declared length reads.
      return HResultFromWin32(win32::kHandleEof);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HResultFromWin32(win32::kHttpUnrecognizedScheme);
    case CURLE_URL_MALFORMAT:
      return HResultFromWin32(win32::kHttpInvalidUrl);
    case CURLE_OUT_OF_MEMORY:
      return HResultFromWin32(win32::kNotEnoughMemory);
    case CURLE_ABORTED_BY_CALLBACK:
      return HResultFromWin32(win32::kHttpOperationCancelled);
    default:
      return HResultFromWin32(win32::kHttpInternalError);
  }
}

}  // namespace velmora::net
