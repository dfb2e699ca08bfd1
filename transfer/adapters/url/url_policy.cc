/*
 * Splits a URL into its parts, judges whether it may be fetched, and limits how many downloads use
 * one host at a time. CheckUrlPolicy builds on SplitUrl, which only takes the text apart and
 * refuses what is malformed or too long. AcquireHostSlot works on the host alone: its hash names a
 * semaphore, so separate runs that fetch from one host meet at the same count.
 */
#include "transfer/adapters/url/url_policy.h"

#include <cinttypes>
#include <cstdio>

#include "transfer/landing/file_names.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {
namespace {

// Strictly below the capacity: a text of exactly that many units is refused.
bool Fits(std::u16string_view text, std::size_t capacity) { return text.size() < capacity; }

bool ParsePort(std::u16string_view text, std::uint16_t* port) {
  // At most five digits keep value below 100000, so the 32-bit sum cannot overflow; 65536 to 99999
  // are refused after the loop.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Splits "host[:port]" where host may be a bracketed IPv6 literal.
bool SplitHostPort(std::u16string_view authority, UrlParts* parts) {
  std::u16string_view host = authority;
  std::u16string_view port;
  if (!authority.empty() && authority[0] == u'[') {
    const std::size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) return false;
    // The brackets stay part of the host: "[::1]:8080" gives the host "[::1]" and the port "8080".
    // The colons inside them are never taken for the port separator.
    host = authority.substr(0, close + 1);
    std::u16string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != u':') return false;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(u':'); colon != std::u16string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!Fits(host, kUrlHostCapacity)) return false;
  parts->Host = std::u16string(host);
  // An empty port, as in "host:", keeps the default that SplitUrl stored from the scheme, so the
  // scheme must be handled first.
  if (!port.empty() && !ParsePort(port, &parts->Port)) return false;
  return true;
}

}  // namespace

// A false result can leave the parts partly filled, so they may be used only after true.
bool SplitUrl(std::u16string_view url, UrlParts* parts) {
  *parts = UrlParts{};
  const std::size_t colon = url.find(u"://");
  if (colon == std::u16string_view::npos || colon == 0) return false;
  const std::u16string_view scheme = url.substr(0, colon);
  if (!Fits(scheme, kUrlSchemeCapacity)) return false;
  for (char16_t c : scheme) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    if (!ok) return false;
  }
  parts->SchemeText = std::u16string(scheme);
  const std::u16string lower = ToLowerCase(scheme);
  // Any other scheme is still split, with Scheme and Port left at their defaults; refusing it is
  // left to CheckUrlPolicy.
  if (lower == u"http") {
    parts->Scheme = UrlScheme::kHttp;
    parts->Port = 80;
  } else if (lower == u"https") {
    parts->Scheme = UrlScheme::kHttps;
    parts->Port = 443;
  }

  const std::u16string_view rest = url.substr(colon + 3);
  // The authority is cut off before "@" is looked for, so an "@" in the path or query is not
  // mistaken for the end of credentials.
  const std::size_t authority_end = rest.find_first_of(u"/?#");
  const std::u16string_view authority = rest.substr(0, authority_end);
  const std::u16string_view after = authority_end == std::u16string_view::npos
                                        ? std::u16string_view()
                                        : rest.substr(authority_end);

  std::u16string_view host_port = authority;
  // The last "@" divides: "a@b@host" has the user "a@b" and the host "host".
  if (const std::size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) {
    const std::u16string_view user_info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const std::size_t sep = user_info.find(u':');
    const std::u16string_view user = user_info.substr(0, sep);
    const std::u16string_view password =
        sep == std::u16string_view::npos ? std::u16string_view() : user_info.substr(sep + 1);
    if (!Fits(user, kUrlUserCapacity) || !Fits(password, kUrlPasswordCapacity)) return false;
    parts->User = std::u16string(user);
    parts->Password = std::u16string(password);
  }
  if (!SplitHostPort(host_port, parts)) return false;

  // Query and fragment stay together: "/a?b#c" gives the path "/a" and the extra "?b#c".
  const std::size_t extra_at = after.find_first_of(u"?#");
  const std::u16string_view path = after.substr(0, extra_at);
  const std::u16string_view extra =
      extra_at == std::u16string_view::npos ? std::u16string_view() : after.substr(extra_at);
  if (!Fits(path, kUrlPathCapacity) || !Fits(extra, kUrlExtraCapacity)) return false;
  parts->Path = std::u16string(path);
  parts->Extra = std::u16string(extra);
  return true;
}

bool CheckUrlPolicy(std::u16string_view url, bool allow_http, UrlParts* parts) {
  if (!SplitUrl(url, parts)) return false;
  if (parts->Host.empty()) return false;
  if (!parts->User.empty() || !parts->Password.empty()) return false;
  if (parts->Scheme == UrlScheme::kHttps) return true;
  return parts->Scheme == UrlScheme::kHttp && allow_http;
}

// XOR, then multiply, as FNV-1a does, but over whole UTF-16 units; the product wraps at 64 bits.
// Lower-casing first gives "Example.com" and "example.com" one key.
std::uint64_t HostKey(std::u16string_view host) {
  std::uint64_t key = kHostKeyBasis;
  for (char16_t unit : ToLowerCase(host)) {
    key ^= static_cast<std::uint64_t>(unit);
    key *= kHostKeyPrime;
  }
  return key;
}

std::u16string HostSemaphoreName(std::u16string_view host) {
  // Sixteen hex digits and the NUL.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIX64, HostKey(host));
  std::u16string name = u"Local\\Velmora.TransferHost.";
  for (const char* c = digits; *c != '\0'; ++c) name.push_back(static_cast<char16_t>(*c));
  return name;
}

std::unique_ptr<platform::Semaphore> AcquireHostSlot(std::u16string_view host,
                                                     const Request& request) {
  std::unique_ptr<platform::Semaphore> semaphore;
  if (Failed(platform::Semaphore::Open(HostSemaphoreName(host), kHostSlots, &semaphore))) {
    return nullptr;
  }
  for (;;) {
    bool acquired = false;
    // Waits in short turns, so that a cancellation is noticed while all slots are taken.
    if (Failed(semaphore->Wait(kHostSlotPollMs, &acquired))) return nullptr;
    if (acquired) return semaphore;
    if (IsCancelled(request, u"")) return nullptr;
  }
}

}  // namespace velmora::transfer
