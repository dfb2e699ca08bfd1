// The two guards between a dropped URL and the network: the policy that
// decides whether a URL may be fetched at all (anonymous https, or plain http
// when the request allows it), and the per-host queue that lets at most two
// downloads of the user's session run against one host name at a time.
//
// The splitter is our own and decodes nothing: every component comes back
// exactly as written in the URL, and a component longer than its capacity
// makes the split fail. All functions but AcquireHostSlot are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/named/semaphore.h"
#include "transfer/request.h"

namespace velmora::transfer {

// Capacities in UTF-16 units, the terminator included: a component may hold
// one unit less.
inline constexpr std::size_t kUrlSchemeCapacity = 16;
inline constexpr std::size_t kUrlHostCapacity = 2048;
inline constexpr std::size_t kUrlUserCapacity = 1024;
inline constexpr std::size_t kUrlPasswordCapacity = 1024;
inline constexpr std::size_t kUrlPathCapacity = 32768;
inline constexpr std::size_t kUrlExtraCapacity = 32768;

inline constexpr std::uint64_t kHostKeyBasis = 0x14650FB0739D0383ull;
inline constexpr std::uint64_t kHostKeyPrime = 0x100000001B3ull;
inline constexpr int kHostSlots = 2;
inline constexpr int kHostSlotPollMs = 200;

enum class UrlScheme { kOther, kHttp, kHttps };

struct UrlParts {
  std::u16string SchemeText;
  UrlScheme Scheme = UrlScheme::kOther;
  std::u16string Host;     // an IPv6 literal keeps its brackets
  std::uint16_t Port = 0;  // the scheme's default (80, 443) when none is given
  std::u16string User;
  std::u16string Password;
  std::u16string Path;   // from the first "/" after the host up to "?" or "#"
  std::u16string Extra;  // "?query#fragment" as written
};

// Splits "scheme://[user[:password]@]host[:port][path][?query][#fragment]".
// False when the form is not that, the port is not a number up to 65535, or
// a component exceeds its capacity.
bool SplitUrl(std::u16string_view url, UrlParts* parts);

// True when the URL splits, names a host, carries no user name or password,
// and is https, or http with `allow_http`. `parts` holds the split either way
// when the split succeeded.
bool CheckUrlPolicy(std::u16string_view url, bool allow_http, UrlParts* parts);

// FNV-1a over the UTF-16 units of the ASCII-lower-cased host, from
// kHostKeyBasis.
std::uint64_t HostKey(std::u16string_view host);

// "Local\Velmora.TransferHost.%016llX" of HostKey(host).
std::u16string HostSemaphoreName(std::u16string_view host);

// Waits for one of the two slots of `host`, looking at the cancel file every
// 200 ms. The semaphore holding the slot, or null when it cannot be opened,
// a wait fails, or the whole batch is cancelled meanwhile. Destroying the
// semaphore gives the slot back, as does the death of the process.
std::unique_ptr<platform::Semaphore> AcquireHostSlot(std::u16string_view host,
                                                     const Request& request);

}  // namespace velmora::transfer
