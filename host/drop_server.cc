/*
 * Serves a fixed list of offers over a Unix socket to clients of the same user that know a random
 * token. Start opens the socket and runs the accept loop on a thread; each connection then gets
 * its own thread, which does the handshake and answers one frame at a time. Offers are added
 * without a lock, so add them before Start. mutex_ guards what the threads share: the record, the
 * async state, the stop flag and the connection list. A connection's streams are touched by its
 * own thread alone and need no lock.
 */
#include "host/drop_server.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/data_object_channel.h"
#include "platform/data_object_client.h"
#include "platform/data_object_token.h"
#include "platform/named_objects.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace wire = platform::wire;
using platform::FormatRequest;
using wire::MessageType;

// Requests from a client are small; anything larger is an attack.
constexpr std::uint32_t kMaxRequestFrameBytes = 64 * 1024;

constexpr HRESULT kRpcVersionMismatch = MakeHResult(0x80010110u);

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// Registered format names are matched as the system's format registry
// matches them: ignoring ASCII letter case.
bool SameFormatName(const std::u16string& a, const std::u16string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto x, auto y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::uint32_t TymedOf(Offer::Medium medium) {
  switch (medium) {
    case Offer::Medium::kHGlobal:
      return platform::kTymedHGlobal;
    case Offer::Medium::kStream:
      return platform::kTymedIStream;
    case Offer::Medium::kStorage:
      return platform::kTymedIStorage;
    // Leaves the switch instead of returning, so that a value outside the enum also ends as
    // kTymedNull.
    case Offer::Medium::kNull:
      break;
  }
  return platform::kTymedNull;
}

std::string HexName(const wire::Token& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// One stream handed out by GetData: a read position over an offer's content.
struct DropServer::Stream {
  // Shared with the entry, so the content stays alive as long as the stream does.
  std::shared_ptr<const Offer> offer;
  // Moves on only after a read that succeeded, so a failed read can be asked for again at the same
  // place.
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::ifstream file;    // when the content comes from a file
  std::size_t span = 0;  // its entry in ServerRecord::stream_spans
};

// Held by unique_ptr in connections_, so the raw pointer its thread works with stays valid when
// the vector grows. Other threads may only shut the socket down, under mutex_, to wake a blocked
// receive.
struct DropServer::Connection {
  platform::UnixSocket socket;
  std::thread thread;
  std::map<std::uint32_t, Stream> streams;
  std::uint32_t next_stream_id = 1;
};

DropServer::DropServer(ServerOptions options) : options_(std::move(options)) {
  async_mode_ = options_.initially_async;
}

DropServer::~DropServer() { Stop(); }

// The empty name is what marks an entry as a standard format; Find relies on it.
void DropServer::OfferStandard(std::uint16_t format, std::int32_t index, Offer offer) {
  entries_.push_back({format, {}, index, std::make_shared<const Offer>(std::move(offer))});
}

void DropServer::OfferRegistered(std::u16string name, std::int32_t index, Offer offer) {
  entries_.push_back({0, std::move(name), index, std::make_shared<const Offer>(std::move(offer))});
}

HRESULT DropServer::Start() {
  HRESULT hr = platform::NewDataObjectToken(&token_);
  if (Failed(hr)) return hr;
  // The socket's name is random too, but separate from the token: the name
  // is visible in the folder listing, the token only in the marshal file.
  wire::Token name_bits{};
  hr = platform::NewDataObjectToken(&name_bits);
  if (Failed(hr)) return hr;
  // 16 hex digits are the first 8 random bytes.
  const std::string name = "Velmora.DataObject." + HexName(name_bits).substr(0, 16);
  hr = platform::NamedObjectPath(platform::FromUtf8(name), &socket_path_);
  if (Failed(hr)) return hr;
  hr = platform::UnixListener::Listen(socket_path_, &listener_);
  if (Failed(hr)) return hr;
  // Started last: the loop and the handshakes it leads to read listener_ and token_ without a
  // lock, so both must be final by now.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return S_OK;
}

// Has the real path and token only after Start has succeeded.
std::vector<std::uint8_t> DropServer::MarshalBytes() const {
  return wire::EncodeMarshalPacket({socket_path_, token_});
}

// Returns a copy taken under the lock, so the caller sees one consistent moment while the
// connections go on counting.
ServerRecord DropServer::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// Returns true at once when an end call has already been counted. Stopping the server does not cut
// the wait short: the condition looks only at the count.
bool DropServer::WaitForEndOperation(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return record_.end_operation_calls > 0; });
}

// The flag is set under the lock before the sockets are shut down, so AcceptLoop either has its
// connection in the list by then or sees the flag and drops it. A second call, such as the
// destructor's, finds nothing left to join.
void DropServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) c->socket.Shutdown();
  }
  changed_.notify_all();
  listener_.Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connection can appear now; join the ones there are.
  for (auto& c : connections_) {
    // Joined without holding mutex_, since a connection's thread may need it to finish.
    if (c->thread.joinable()) c->thread.join();
  }
  connections_.clear();
}

// Plays the death of the source. It runs on a connection's own thread, so it must not join
// anything; it only shuts the sockets down and leaves the joining to Stop.
void DropServer::Die() {
  {
    std::lock_guard lock(mutex_);
    record_.died = true;
  }
  // The lock is released by now, so the callback may call methods that take it.
  if (options_.die) {
    options_.die();
    return;
  }
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& c : connections_) c->socket.Shutdown();
  listener_.Shutdown();
  changed_.notify_all();
}

// Sleeps for the delay but wakes early when the server stops, so a slow offer does not hold up
// Stop.
void DropServer::Pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void DropServer::AcceptLoop() {
  for (;;) {
    platform::UnixSocket socket;
    if (Failed(listener_.Accept(&socket))) return;
    std::lock_guard lock(mutex_);
    // Checked under the same lock that guards the list, so no connection is added after the
    // shutdown pass has gone through it.
    if (stopping_) return;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

bool DropServer::Handshake(Connection* c) {
  std::uint32_t uid = 0;
  wire::Frame frame;
  wire::Hello hello;
  // Another user's process never learns whether it guessed well.
  bool ok = Succeeded(c->socket.PeerUid(&uid)) && uid == platform::CurrentUid() &&
            Succeeded(platform::ReceiveFrame(c->socket, kMaxRequestFrameBytes,
                                             platform::kDataObjectHandshakeTimeoutMs, &frame)) &&
            frame.type == MessageType::kHello && wire::DecodeHello(frame.payload, &hello);
  HRESULT answer = S_OK;
  // The version goes first: a client with both a wrong version and a wrong token hears about the
  // version.
  if (ok && hello.version != wire::kProtocolVersion) answer = kRpcVersionMismatch;
  // Compared in constant time before anything is answered, so the timing
  // of the answer says nothing about the token.
  if (ok && Succeeded(answer) && !wire::TokensEqual(hello.token, token_)) answer = E_ACCESSDENIED;
  const bool accepted = ok && Succeeded(answer);
  {
    // Counted before the answer goes out, so a client that has its answer
    // finds it in the record.
    std::lock_guard lock(mutex_);
    accepted ? ++record_.connections : ++record_.refused_connections;
  }
  // Another user, a timeout or a malformed hello gets no reply at all. A wrong version or token
  // does get one, carrying the error, and then the connection ends too.
  if (!ok) return false;
  wire::HelloReply reply{answer, options_.async_capability ? wire::kHelloFlagAsyncCapability : 0u};
  const auto bytes = wire::EncodeHelloReply(reply);
  return Succeeded(c->socket.SendAll(bytes.data(), bytes.size())) && accepted;
}

// In the loop a failed hr means the connection ends, not that the client is told of an error.
// Errors meant for the client travel inside a reply while hr stays a success.
void DropServer::Serve(Connection* c) {
  if (!Handshake(c)) {
    c->socket.Shutdown();
    return;
  }
  for (;;) {
    wire::Frame frame;
    if (Failed(platform::ReceiveFrame(c->socket, kMaxRequestFrameBytes, platform::kNoTimeout,
                                      &frame))) {
      break;
    }
    HRESULT hr = S_OK;
    std::vector<std::uint8_t> reply;
    switch (frame.type) {
      case MessageType::kGetData: {
        FormatRequest format;
        if (!wire::DecodeGetData(frame.payload, &format)) {
          hr = E_FAIL;
          break;
        }
        hr = HandleGetData(c, format);
        break;
      }
      case MessageType::kStreamRead: {
        wire::StreamRead read;
        hr = wire::DecodeStreamRead(frame.payload, &read) ? HandleStreamRead(c, read) : E_FAIL;
        break;
      }
      case MessageType::kStreamRelease: {
        std::uint32_t id = 0;
        if (!wire::DecodeStreamRelease(frame.payload, &id)) {
          hr = E_FAIL;
          break;
        }
        // An unknown id erases nothing but is still counted. A release gets no answer.
        c->streams.erase(id);
        std::lock_guard lock(mutex_);
        ++record_.stream_releases;
        break;
      }
      case MessageType::kGetAsyncMode:
      case MessageType::kSetAsyncMode:
      case MessageType::kStartOperation:
      case MessageType::kInOperation:
      case MessageType::kEndOperation: {
        // Stays E_NOINTERFACE when the async capability is off: the client still gets its reply,
        // but the call is not recorded.
        wire::CallReply answer{E_NOINTERFACE, 0};
        bool mode = false;
        wire::EndOperation end;
        // Payloads are decoded before anything is recorded, so a malformed call changes no state.
        if ((frame.type == MessageType::kSetAsyncMode &&
             !wire::DecodeSetAsyncMode(frame.payload, &mode)) ||
            (frame.type == MessageType::kEndOperation &&
             !wire::DecodeEndOperation(frame.payload, &end))) {
          hr = E_FAIL;
          break;
        }
        {
          std::lock_guard lock(mutex_);
          if (options_.async_capability) {
            answer.hr = S_OK;
            switch (frame.type) {
              case MessageType::kGetAsyncMode:
                ++record_.get_async_mode_calls;
                answer.hr = options_.get_async_mode_result;
                answer.value = async_mode_ ? 1 : 0;
                break;
              case MessageType::kSetAsyncMode:
                record_.set_async_mode.push_back(mode);
                async_mode_ = mode;
                break;
              case MessageType::kStartOperation:
                ++record_.start_operation_calls;
                answer.hr = options_.start_operation_result;
                // A start that is set to fail is counted but does not begin an operation.
                if (Succeeded(answer.hr)) in_operation_ = true;
                break;
              case MessageType::kInOperation:
                ++record_.in_operation_calls;
                answer.value = in_operation_ ? 1 : 0;
                break;
              // Only kEndOperation gets here, as the outer case labels let in no other type.
              default:
                ++record_.end_operation_calls;
                record_.end_operation_result = end.result;
                record_.end_operation_effect = end.effect;
                in_operation_ = false;
                break;
            }
          }
        }
        // Wakes WaitForEndOperation, which checks the count again.
        changed_.notify_all();
        reply = wire::EncodeCallReply(answer);
        break;
      }
      default:
        hr = E_FAIL;  // a message only a server sends
        break;
    }
    // The reply is empty where the handler has sent its own answer or the message has none.
    if (Succeeded(hr) && !reply.empty()) hr = c->socket.SendAll(reply.data(), reply.size());
    if (Failed(hr)) break;
  }
  c->socket.Shutdown();
}

// An entry with the exact index wins; otherwise the first matching entry with index -1 serves for
// any index. With entries at -1 and 0, a request for index 0 gets the second and one for index 3
// the first. Among duplicates the earlier entry wins.
const DropServer::Entry* DropServer::Find(const FormatRequest& format) const {
  const Entry* fallback = nullptr;
  for (const Entry& e : entries_) {
    const bool same = format.name.empty() ? (e.name.empty() && e.standard == format.standard)
                                          : SameFormatName(e.name, format.name);
    if (!same) continue;
    if (e.index == format.index) return &e;
    if (e.index == -1 && fallback == nullptr) fallback = &e;
  }
  return fallback;
}

// Settles the whole reply before sending it. The checks run in order: aspect and format, then the
// result the offer is set to give, then the medium. Returns a failure only when the connection
// should end.
HRESULT DropServer::HandleGetData(Connection* c, const FormatRequest& format) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests that are refused show up too.
    record_.get_data.push_back(format);
  }
  wire::GetDataReply reply;
  const Entry* entry = Find(format);
  std::shared_ptr<const Offer> offer = entry != nullptr ? entry->offer : nullptr;
  if (offer != nullptr && offer->die_on_get_data) {
    Die();
    return E_ABORT;  // no answer: the source is gone
  }
  if (format.aspect != platform::kDvAspectContent || offer == nullptr) {
    reply.hr = DV_E_FORMATETC;
  } else if (Failed(offer->get_data_result)) {
    reply.hr = offer->get_data_result;
  } else if (offer->medium != Offer::Medium::kNull &&
             (format.tymed & TymedOf(offer->medium)) == 0) {
    reply.hr = DV_E_TYMED;
  } else {
    reply.tymed = TymedOf(offer->medium);
  }
  Stream stream;
  if (reply.tymed == platform::kTymedIStream) {
    stream.offer = offer;
    stream.size = offer->bytes.size();
    if (!offer->content_path.empty()) {
      // Opened at its end so that tellg gives the size; the position then goes back to the start.
      stream.file.open(offer->content_path, std::ios::binary | std::ios::ate);
      if (!stream.file) {
        reply = {};
        reply.hr = STG_E_INVALIDFUNCTION;
      } else {
        stream.size = static_cast<std::uint64_t>(stream.file.tellg());
        stream.file.seekg(0);
      }
    }
  }
  // Tested again because a file that did not open has reset the reply. Only a stream that is
  // really handed out takes an id and a span.
  if (reply.tymed == platform::kTymedIStream) {
    reply.stream_id = c->next_stream_id++;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      stream.span = record_.stream_spans.size();
      record_.stream_spans.push_back({now, now});
    }
    c->streams.emplace(reply.stream_id, std::move(stream));
  }
  // A block comes from the offer's bytes alone; content_path counts only for streams.
  if (reply.tymed == platform::kTymedHGlobal) reply.block_size = offer->bytes.size();
  auto bytes = wire::EncodeGetDataReply(reply);
  HRESULT hr = c->socket.SendAll(bytes.data(), bytes.size());
  if (Failed(hr) || reply.tymed != platform::kTymedHGlobal) return hr;
  // The block follows its reply in pieces of at most kMaxChunkBytes, the last one possibly
  // shorter. An empty block sends no piece.
  for (std::size_t at = 0; at < offer->bytes.size(); at += wire::kMaxChunkBytes) {
    const std::size_t n = std::min<std::size_t>(wire::kMaxChunkBytes, offer->bytes.size() - at);
    bytes = wire::EncodeBlockData(std::span(offer->bytes).subspan(at, n));
    hr = c->socket.SendAll(bytes.data(), bytes.size());
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT DropServer::HandleStreamRead(Connection* c, const wire::StreamRead& read) {
  auto it = c->streams.find(read.stream_id);
  std::vector<std::uint8_t> answer;
  HRESULT result = S_OK;
  if (it == c->streams.end()) {
    // The client gets this as an answer and the connection goes on.
    result = STG_E_INVALIDFUNCTION;
  } else {
    Stream& s = it->second;
    const Offer& offer = *s.offer;
    Pause(offer.chunk_delay);
    // The bytes before the die_after point are served first; the read that starts at that point
    // ends the source.
    if (offer.die_after && s.position >= *offer.die_after) {
      Die();
      return E_ABORT;  // no answer: the source is gone
    }
    std::uint64_t limit = s.size;
    if (offer.fail_after) limit = std::min(limit, *offer.fail_after);
    if (offer.die_after) limit = std::min(limit, *offer.die_after);
    // The inner min keeps the unsigned subtraction from wrapping. With size 100, fail_after 60 and
    // chunk_bytes 25, reads of 40 bytes give 25, 25 and 10 bytes, and the fourth gives
    // fail_result.
    std::uint64_t n = std::min<std::uint64_t>(read.size, limit - std::min(limit, s.position));
    if (offer.chunk_bytes != 0) n = std::min<std::uint64_t>(n, offer.chunk_bytes);
    if (n == 0 && offer.fail_after && s.position >= *offer.fail_after) {
      result = offer.fail_result;
    } else {
      answer.resize(n);
      if (s.file.is_open()) {
        s.file.read(reinterpret_cast<char*>(answer.data()), static_cast<std::streamsize>(n));
        // The file yielded less than its size at opening promised, so the client gets an error and
        // none of the partial bytes.
        if (static_cast<std::uint64_t>(s.file.gcount()) != n) {
          answer.clear();
          result = STG_E_INVALIDFUNCTION;
        }
      } else {
        std::copy_n(offer.bytes.begin() + static_cast<std::ptrdiff_t>(s.position), n,
                    answer.begin());
      }
      if (Succeeded(result)) {
        {
          std::lock_guard lock(mutex_);
          record_.stream_spans[s.span].last_served = std::chrono::steady_clock::now();
        }
        s.position += n;
        const bool at_end = s.position >= s.size;
        // S_FALSE marks the end. For 10 bytes read at once, last_with_sfalse sends it along with
        // them; without it they come with S_OK and the next, empty read brings S_FALSE.
        if (at_end && (offer.last_with_sfalse || n == 0)) result = S_FALSE;
      }
    }
  }
  const auto bytes = wire::EncodeStreamReadReply(result, answer);
  // Only a failed send ends the connection; a failed read has already been told to the client in
  // result.
  return c->socket.SendAll(bytes.data(), bytes.size());
}

}  // namespace velmora::host
