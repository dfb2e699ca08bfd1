/*
 * Runs one download from address to saved file, reporting each stage through the item it adds
 * first. ExtractUrl carries one HRESULT, hr, through sending, checking the response, receiving and
 * finalising; once it fails, receiving and finalising are skipped and a shared ending turns it
 * into the item's last state. Problems before the request is sent return early with their own
 * message. The helpers turn the split URL into request text, header bytes into UTF-16 and the
 * length into a number. The host slot is held until ExtractUrl returns.
 */
#include "transfer/adapters/url/url_download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "net/http_client.h"
#include "platform/text.h"
#include "transfer/adapters/item_updates.h"
#include "transfer/adapters/url/response_name.h"
#include "transfer/adapters/url/retry_credential.h"
#include "transfer/adapters/url/source_url.h"
#include "transfer/adapters/url/url_policy.h"
#include "transfer/landing/file_names.h"
#include "transfer/landing/part_file.h"
#include "transfer/landing/zone_mark.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

constexpr HRESULT kHrInvalidServerResponse =
    HResultFromWin32(win32::kHttpInvalidServerResponse);               // 0x80072F78
constexpr HRESULT kHrHandleEof = HResultFromWin32(win32::kHandleEof);  // 0x80070026

void Update(StateWriter& writer, std::size_t index, const std::function<void(ItemState&)>& edit) {
  writer.UpdateItem(index, edit, true);
}

void Fail(StateWriter& writer, std::size_t index, const Outcome& outcome, std::int32_t& failed) {
  FailItem(writer, index, outcome, u"", failed);
}

// Only the low four bits count, so a caller can pass a whole byte for its second digit: 0xC3 gives
// 3.
char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// The URL as it goes on the wire: the split host and port, the path (or "/")
// and its query; bytes that a request line cannot carry (controls, blanks,
// non-ASCII) percent-escaped, everything else exactly as written.
std::string WireUrl(const UrlParts& parts) {
  std::string url = parts.Scheme == UrlScheme::kHttps ? "https://" : "http://";
  url += platform::ToUtf8(parts.Host);
  url += ":" + std::to_string(parts.Port);
  const std::string target =
      platform::ToUtf8((parts.Path.empty() ? std::u16string(u"/") : parts.Path) + parts.Extra);
  for (unsigned char c : target) {
    // A % is 0x25 and passes through, so escapes already in the URL are not escaped twice; a blank
    // becomes %20 and é, two UTF-8 bytes, %C3%A9.
    if (c <= 0x20 || c >= 0x7F) {
      url += '%';
      url += HexDigit(c >> 4);
      url += HexDigit(c);
    } else {
      url += static_cast<char>(c);
    }
  }
  return url;
}

std::u16string QueryHeaderText(const net::HttpClient& client, std::string_view name) {
  std::string bytes;
  if (!client.Header(name, &bytes)) return {};
  return HeaderText(bytes);
}

// The body into the part file through one 1 MiB buffer, with progress and
// the cancel check after every piece.
HRESULT ReceiveBody(net::HttpClient& client, PartFile& part, Progress& progress) {
  std::vector<std::uint8_t> buffer(kCopyChunkBytes);
  for (;;) {
    std::size_t read = 0;
    const HRESULT hr = client.Read(buffer.data(), buffer.size(), &read);
    if (Failed(hr)) return hr;
    // An empty read ends the body without telling whether it was complete; ExtractUrl compares the
    // byte count afterwards.
    if (read == 0) return S_OK;
    const HRESULT written = WriteWithProgress(part.Handle, buffer.data(), read, progress);
    if (Failed(written)) return written;
  }
}

}  // namespace

std::int64_t ParseContentLength(std::u16string_view text) {
  const std::u16string trimmed = TrimWhitespace(text);
  if (trimmed.empty()) return -1;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = 9223372036854775807ull;
  for (char16_t c : trimmed) {
    if (c < u'0' || c > u'9') return -1;
    const std::uint64_t digit = c - u'0';
    // Tested before multiplying, so value never passes kMax: after 922337203685477580 a 7 is
    // accepted and gives 2^63 - 1, while an 8 is refused.
    if (value > (kMax - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return static_cast<std::int64_t>(value);
}

std::u16string HeaderText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  if (platform::IsValidUtf8(bytes)) return platform::FromUtf8(bytes);
  std::u16string text;
  // The unsigned type matters: byte 0xE9 becomes U+00E9, where a signed char would widen to
  // 0xFFE9.
  for (unsigned char c : bytes) text.push_back(static_cast<char16_t>(c));
  return text;
}

HRESULT ExtractUrl(const Request& request, dataobject::DataObject* data,
                   const std::u16string& url_in, StateWriter& writer, std::int32_t& saved,
                   std::int32_t& failed) {
  const std::u16string url = url_in.empty() && data != nullptr ? ReadSourceUrl(*data) : url_in;

  ItemState item;
  item.Id = NewItemId();
  item.Name = kFetchingName;
  item.Source = kSourcePublicUrl;
  item.Retryable = true;
  // Added before the first check, so every refusal below has an item to show it on.
  const std::size_t index = writer.AddItem(item);

  if (url.empty()) {
    Fail(writer, index, kMissingUrl, failed);
    return kHrInvalidData;
  }
  // Stored before the policy judges it, so that a retry meets the same refusal.
  if (!request.RetryPath.empty()) WriteRetryCredential(url, request.RetryPath);

  UrlParts parts;
  if (!CheckUrlPolicy(url, request.AllowHttp, &parts)) {
    Fail(writer, index, kUnsafeUrl, failed);
    return E_INVALIDARG;
  }

  // Destroying the semaphore gives the slot back on every path below.
  const std::unique_ptr<platform::Semaphore> slot = AcquireHostSlot(parts.Host, request);
  if (!slot) {
    if (IsCancelled(request, u"")) {
      CancelItem(writer, index);
      return kHrCancelled;
    }
    Fail(writer, index, kHostQueueFailed, failed);
    return kHrNotEnoughMemory;
  }
  Update(writer, index, [&](ItemState& s) {
    s.Status = kStatusConnecting;
    s.Source = parts.Host;
  });

  net::HttpSettings settings;
  settings.user_agent = kDownloadUserAgent;
  settings.max_redirects = kMaxRedirects;
  std::unique_ptr<net::HttpClient> client;
  HRESULT hr = net::HttpClient::Open(settings, &client);
  if (Failed(hr)) {
    FailItem(writer, index, kClientOpenFailed, HResultText(hr), failed);
    return hr;
  }

  hr = client->Send(WireUrl(parts));
  // Without a response there are no headers to read.
  const bool responded = Succeeded(hr);
  if (Succeeded(hr)) {
    int status = 0;
    // A redirect answer still left at this point is outside 200 to 299 and fails too.
    if (!client->StatusCode(&status) || status < 200 || status > 299) {
      hr = kHrInvalidServerResponse;
    }
  }
  // After a failed send every header reads as empty, so the name falls back to the URL path and
  // the length to -1.
  const auto header = [&](std::string_view name) {
    return responded ? QueryHeaderText(*client, name) : std::u16string();
  };
  const std::u16string content_type = header("Content-Type");
  const std::u16string disposition = header("Content-Disposition");
  if (Succeeded(hr)) {
    const std::u16string type = ToLowerCase(content_type);
    const bool page = type.find(u"text/html") != std::u16string::npos ||
                      type.find(u"application/xhtml") != std::u16string::npos;
    // A web page sent with a success status in place of the file is refused here, unless the
    // server announces it as an attachment. The text is set at once because the ending keeps one
    // that is already there.
    if (page && ToLowerCase(disposition).find(u"attachment") == std::u16string::npos) {
      hr = kHrInvalidData;
      Update(writer, index, [](ItemState& s) { s.Error = kWebPage; });
    }
  }

  // Done even when hr has failed, so a failed item still shows its name.
  const std::u16string name = ChooseDownloadName(disposition, parts.Path);
  const std::int64_t length = ParseContentLength(header("Content-Length"));
  Update(writer, index, [&](ItemState& s) {
    s.Name = name;
    s.Total = length;
    if (Succeeded(hr)) s.Status = kStatusReceiving;
  });

  PartFile part;
  std::uint64_t written = 0;
  std::uint64_t speed = 0;
  if (Succeeded(hr)) {
    hr = CreatePartFile(request, name, &part);
    Progress progress(request, writer, index, item.Id);
    if (Succeeded(hr)) hr = ReceiveBody(*client, part, progress);
    written = progress.Done();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - progress.Start())
                             .count();
    // Bytes per second: 1,000,000 bytes in 250 ms give 4,000,000. At least 1 ms is assumed, so a
    // very quick download cannot divide by zero.
    speed = written == 0
                ? 0
                : written * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1));
  }
  // A known length must match exactly: 900 bytes against a Content-Length of 1000 fail here,
  // before the part file takes its final name. With -1 there is nothing to compare.
  if (Succeeded(hr) && length >= 0 && static_cast<std::uint64_t>(length) != written) {
    hr = kHrHandleEof;
  }

  // Marked while still a part file: the mark moves with the rename, so the
  // file never shows under its name unmarked, not even to a helper killed
  // right after the rename.
  HRESULT mark = S_OK;
  if (Succeeded(hr)) {
    Update(writer, index, [](ItemState& s) { s.Status = kStatusFinalizing; });
    // A failed mark is kept apart from hr, so the file is still finalised.
    mark = MarkFromInternet(part.PartPath, url);
    hr = FinalizePartFile(&part);
  }
  // Landed tells whether the file has its final name: a failure before that ends the item unsaved,
  // one after it leaves a saved file.
  if (Failed(hr) && !part.Landed) {
    ++failed;
    Update(writer, index, [&](ItemState& s) {
      const bool cancelled = IsCancellation(hr);
      s.Status = cancelled ? kStatusCancelled : kStatusFailed;
      s.ErrorCode = cancelled ? kCancelledCode : kDownloadFailed.code;
      if (s.Error.empty()) s.Error = std::u16string(kDownloadFailed.message) + HResultText(hr);
    });
    return hr;
  }

  ++saved;
  // Such a file counts in both totals: one with a failed mark adds 1 to saved and 1 to failed.
  if (Failed(hr) || Failed(mark)) ++failed;
  if (Failed(hr)) {
    CompleteUnflushedItem(writer, index, kDownloadFailed, hr, part.FinalPath, written, speed);
  } else {
    CompleteItem(writer, index, part.FinalPath, written, speed, mark);
  }
  return S_OK;
}

}  // namespace velmora::transfer
