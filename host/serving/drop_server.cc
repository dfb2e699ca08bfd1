#include "host/serving/drop_server.h"

#include <algorithm>
#include <climits>
#include <map>
#include <span>

#include "dataobject/channel.h"
#include "dataobject/client.h"
#include "dataobject/token.h"
#include "platform/files.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace wire = dataobject::wire;
using dataobject::FormatRequest;
using wire::MessageType;

// Requests from a client are small; anything larger is an attack.
constexpr std::uint32_t kMaxRequestFrameBytes = 64 * 1024;

constexpr HRESULT kRpcVersionMismatch = MakeHResult(0x80010110u);

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

std::uint32_t TymedOf(Offer::Medium medium) {
  switch (medium) {
    case Offer::Medium::kHGlobal:
      return dataobject::kTymedHGlobal;
    case Offer::Medium::kStream:
      return dataobject::kTymedIStream;
    case Offer::Medium::kStorage:
      return dataobject::kTymedIStorage;
    case Offer::Medium::kNull:
      break;
  }
  return dataobject::kTymedNull;
}

std::string HexName(const wire::Token& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// One stream handed out by GetData: its pipe and the thread that fills it.
struct DropServer::Stream {
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (filler.joinable()) filler.join();
  }

  std::shared_ptr<const Offer> offer;
  std::uint64_t size = 0;
  platform::File source;  // when the content comes from a file
  platform::File pipe;    // the write end, the filler's alone while it runs
  std::thread filler;
  // Guarded by the server's mutex.
  bool released = false;
  bool done = false;
  HRESULT end = S_FALSE;
  std::uint64_t sent = 0;
  // Its entry in ServerRecord::stream_spans; none for an answer ahead the
  // client has not taken.
  std::optional<std::size_t> span;
  // An answer ahead not taken yet: the request it answers.
  std::optional<FormatRequest> ahead_of;
};

struct DropServer::Ahead {
  std::uint32_t id = 0;
  std::int32_t index = 0;
  platform::File read_end;
};

struct DropServer::Connection {
  platform::UnixSocket socket;
  std::thread thread;
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams;
  std::uint32_t next_stream_id = 1;
  int answers_ahead_untaken = 0;
};

DropServer::DropServer(ServerOptions options) : options_(std::move(options)) {
  async_mode_ = options_.initially_async;
}

DropServer::~DropServer() { Stop(); }

void DropServer::OfferStandard(std::uint16_t format, std::int32_t index, Offer offer) {
  Entry e;
  e.standard = format;
  e.index = index;
  e.offer = std::make_shared<const Offer>(std::move(offer));
  entries_.push_back(std::move(e));
}

void DropServer::OfferRegistered(std::u16string name, std::int32_t index, Offer offer) {
  Entry e;
  e.name = std::move(name);
  e.index = index;
  e.offer = std::make_shared<const Offer>(std::move(offer));
  entries_.push_back(std::move(e));
}

HRESULT DropServer::Start() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    index_.emplace(KeyOf(e.standard, e.name, e.index), i);
    if (e.offer->medium != Offer::Medium::kHGlobal) continue;
    auto block = std::make_shared<platform::File>();
    e.block_size = e.offer->bytes.size();
    e.block_result =
        e.offer->content_path.empty()
            ? dataobject::NewSealedBlock(e.offer->bytes, block.get())
            : dataobject::NewSealedBlockFromFile(e.offer->content_path, block.get(), &e.block_size);
    if (Succeeded(e.block_result)) e.block = std::move(block);
  }
  HRESULT hr = dataobject::NewDataObjectToken(&token_);
  if (Failed(hr)) return hr;
  // The socket's name is random too, but separate from the token: the name
  // is visible in the folder listing, the token only in the marshal file.
  wire::Token name_bits{};
  hr = dataobject::NewDataObjectToken(&name_bits);
  if (Failed(hr)) return hr;
  const std::string name = "Velmora.DataObject." + HexName(name_bits).substr(0, 16);
  std::u16string socket_path;
  hr = platform::NamedObjectPath(platform::FromUtf8(name), &socket_path);
  if (Failed(hr)) return hr;
  socket_path_ = platform::ToUtf8(socket_path);  // as the marshal packet carries it
  hr = platform::UnixListener::Listen(socket_path, &listener_);
  if (Failed(hr)) return hr;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return S_OK;
}

std::vector<std::uint8_t> DropServer::MarshalBytes() const {
  return wire::EncodeMarshalPacket({socket_path_, token_});
}

ServerRecord DropServer::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool DropServer::WaitForEndOperation(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return record_.end_operation_calls > 0; });
}

void DropServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_) c->socket.Shutdown();
  }
  changed_.notify_all();
  stop_signal_.Fire();
  listener_.Shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connection can appear now; join the ones there are.
  for (auto& c : connections_) {
    if (c->thread.joinable()) c->thread.join();
  }
  connections_.clear();
}

void DropServer::Die() {
  {
    std::lock_guard lock(mutex_);
    record_.died = true;
  }
  if (options_.die) {
    options_.die();
    return;
  }
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& c : connections_) c->socket.Shutdown();
  listener_.Shutdown();
  changed_.notify_all();
  stop_signal_.Fire();
}

bool DropServer::Pause(std::chrono::milliseconds delay, const Stream* stream) {
  std::unique_lock lock(mutex_);
  const auto over = [&] { return stopping_ || (stream != nullptr && stream->released); };
  if (delay.count() > 0) changed_.wait_for(lock, delay, over);
  return !over();
}

void DropServer::AcceptLoop() {
  for (;;) {
    platform::UnixSocket socket;
    if (Failed(listener_.Accept(&socket))) return;
    std::lock_guard lock(mutex_);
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
  bool ok =
      Succeeded(c->socket.PeerUid(&uid)) && uid == platform::CurrentUid() &&
      Succeeded(dataobject::ReceiveFrame(c->socket, kMaxRequestFrameBytes,
                                         dataobject::kDataObjectHandshakeTimeoutMs, &frame)) &&
      frame.type == MessageType::kHello && wire::DecodeHello(frame.payload, &hello);
  HRESULT answer = S_OK;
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
  if (!ok) return false;
  wire::HelloReply reply{answer, options_.async_capability ? wire::kHelloFlagAsyncCapability : 0u};
  const auto bytes = wire::EncodeHelloReply(reply);
  return Succeeded(c->socket.SendAll(bytes.data(), bytes.size())) && accepted;
}

void DropServer::Serve(Connection* c) {
  if (!Handshake(c)) {
    c->socket.Shutdown();
    return;
  }
  dataobject::FrameReader requests(c->socket, kMaxRequestFrameBytes);
  for (;;) {
    wire::Frame frame;
    if (Failed(requests.Next(platform::kNoTimeout, &frame))) break;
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
      case MessageType::kStreamEnd: {
        std::uint32_t id = 0;
        hr = wire::DecodeStreamEnd(frame.payload, &id) ? HandleStreamEnd(c, id) : E_FAIL;
        break;
      }
      case MessageType::kTookAhead: {
        std::uint32_t id = 0;
        hr = wire::DecodeTookAhead(frame.payload, &id) ? HandleTookAhead(c, id) : E_FAIL;
        break;
      }
      case MessageType::kStreamRelease: {
        std::uint32_t id = 0;
        if (!wire::DecodeStreamRelease(frame.payload, &id)) {
          hr = E_FAIL;
          break;
        }
        // An answer ahead given back untaken was never handed out, and an id
        // this connection does not hold (never handed out, or released
        // before) releases nothing: neither is counted.
        bool handed_out = false;
        auto it = c->streams.find(id);
        if (it != c->streams.end()) {
          handed_out = !it->second->ahead_of;
          if (!handed_out) --c->answers_ahead_untaken;
          {
            std::lock_guard lock(mutex_);
            it->second->released = true;
          }
          changed_.notify_all();
          c->streams.erase(it);  // joins its filler, which the release has woken
        }
        std::lock_guard lock(mutex_);
        if (handed_out) ++record_.stream_releases;
        break;
      }
      case MessageType::kGetAsyncMode:
      case MessageType::kSetAsyncMode:
      case MessageType::kStartOperation:
      case MessageType::kInOperation:
      case MessageType::kEndOperation: {
        wire::CallReply answer{E_NOINTERFACE, 0};
        bool mode = false;
        wire::EndOperation end;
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
                if (Succeeded(answer.hr)) in_operation_ = true;
                break;
              case MessageType::kInOperation:
                ++record_.in_operation_calls;
                answer.value = in_operation_ ? 1 : 0;
                break;
              default:
                ++record_.end_operation_calls;
                record_.end_operation_result = end.result;
                record_.end_operation_effect = end.effect;
                in_operation_ = false;
                break;
            }
          }
        }
        changed_.notify_all();
        reply = wire::EncodeCallReply(answer);
        break;
      }
      default:
        hr = E_FAIL;  // a message only a server sends
        break;
    }
    if (Succeeded(hr) && !reply.empty()) hr = c->socket.SendAll(reply.data(), reply.size());
    if (Failed(hr)) break;
  }
  c->socket.Shutdown();
}

DropServer::EntryKey DropServer::KeyOf(std::uint16_t standard, const std::u16string& name,
                                       std::int32_t index) {
  std::u16string lower = name;
  for (char16_t& c : lower) c = AsciiLower(c);
  return {name.empty() ? standard : std::uint16_t{0}, std::move(lower), index};
}

const DropServer::Entry* DropServer::Find(const FormatRequest& format) const {
  // Indexed, since a drop of thousands of files asks for thousands of
  // contents; an offer of its own for the index wins over one for every
  // index, and of equal offers the first made.
  auto it = index_.find(KeyOf(format.standard, format.name, format.index));
  if (it == index_.end()) it = index_.find(KeyOf(format.standard, format.name, -1));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

HRESULT DropServer::HandleGetData(Connection* c, const FormatRequest& format) {
  {
    std::lock_guard lock(mutex_);
    record_.get_data.push_back(format);
  }
  wire::GetDataReply reply;
  const Entry* entry = Find(format);
  std::shared_ptr<const Offer> offer = entry != nullptr ? entry->offer : nullptr;
  if (offer != nullptr && offer->die_on_get_data) {
    Die();
    return E_ABORT;  // no answer: the source is gone
  }
  if (format.aspect != dataobject::kDvAspectContent || offer == nullptr) {
    reply.hr = DV_E_FORMATETC;
  } else if (Failed(offer->get_data_result)) {
    reply.hr = offer->get_data_result;
  } else if (offer->medium != Offer::Medium::kNull &&
             (format.tymed & TymedOf(offer->medium)) == 0) {
    reply.hr = DV_E_TYMED;
  } else {
    reply.tymed = TymedOf(offer->medium);
  }
  // A block travels as a sealed memfd, a stream as the read end of its pipe.
  platform::File descriptor;
  int block = -1;
  std::unique_ptr<Stream> stream;
  if (reply.tymed == dataobject::kTymedHGlobal) {
    if (entry->block) {
      block = entry->block->Descriptor();
      reply.block_size = entry->block_size;
    } else {
      reply = {};
      reply.hr = entry->block_result;
    }
  }
  if (reply.tymed == dataobject::kTymedIStream) {
    const HRESULT made = NewStream(offer, &stream, &descriptor);
    if (Failed(made)) {
      reply = {};
      reply.hr = made;
    } else {
      reply.stream_id = c->next_stream_id++;
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      stream->span = record_.stream_spans.size();
      record_.stream_spans.push_back({now, now});
    }
  }
  // Content that fits an empty pipe at once, from a source without delays
  // or faults, is put there before the answer, which then also tells how
  // the stream ends: a drop of thousands of small files costs no thread and
  // no further question per file.
  Stream* raw = stream.get();
  const bool at_once =
      raw != nullptr && IsPlain(*offer) && raw->size <= dataobject::kNewPipeTakesAtOnce;
  std::vector<Ahead> ahead;
  if (at_once) {
    FillStream(raw, /*new_pipe=*/true);
    {
      std::lock_guard lock(mutex_);
      reply.stream_end = wire::StreamEndReply{raw->end, raw->sent};
    }
    if (raw->end == S_FALSE) ahead = StreamsAhead(c, format);
    reply.ahead = static_cast<std::uint8_t>(ahead.size());
  }
  const auto bytes = wire::EncodeGetDataReply(reply);
  if (descriptor.Descriptor() >= 0) block = descriptor.Descriptor();
  HRESULT hr = block >= 0 ? c->socket.SendAllWithDescriptor(bytes.data(), bytes.size(), block)
                          : c->socket.SendAll(bytes.data(), bytes.size());
  for (const Ahead& a : ahead) {
    if (Failed(hr)) break;
    const Stream& s = *c->streams.at(a.id);
    const auto frame = wire::EncodeAnswerAhead({a.index, a.id, {s.end, s.sent}});
    hr = c->socket.SendAllWithDescriptor(frame.data(), frame.size(), a.read_end.Descriptor());
  }
  if (Failed(hr) || !stream) return hr;
  // Our copy of the read end closes with `descriptor`: only the client reads.
  c->streams.emplace(reply.stream_id, std::move(stream));
  if (!at_once) raw->filler = std::thread([this, raw] { FillStream(raw, /*new_pipe=*/false); });
  return S_OK;
}

bool DropServer::IsPlain(const Offer& offer) {
  return offer.chunk_delay.count() == 0 && !offer.fail_after && !offer.die_after;
}

HRESULT DropServer::NewStream(std::shared_ptr<const Offer> offer, std::unique_ptr<Stream>* stream,
                              platform::File* read_end) {
  auto made = std::make_unique<Stream>();
  made->size = offer->bytes.size();
  if (!offer->content_path.empty()) {
    const HRESULT hr = platform::OpenFileForReading(platform::FromUtf8(offer->content_path),
                                                    &made->source, &made->size);
    if (Failed(hr)) return STG_E_INVALIDFUNCTION;
  }
  made->offer = std::move(offer);
  const HRESULT hr = dataobject::NewStreamPipe(read_end, &made->pipe, made->size);
  if (Failed(hr)) return hr;
  *stream = std::move(made);
  return S_OK;
}

std::vector<DropServer::Ahead> DropServer::StreamsAhead(Connection* c,
                                                        const FormatRequest& format) {
  std::vector<Ahead> ahead;
  // A client that has not given back what it was sent ahead gets no more.
  if (!options_.answers_ahead || c->answers_ahead_untaken > 0 ||
      format.aspect != dataobject::kDvAspectContent ||
      (format.tymed & dataobject::kTymedIStream) == 0) {
    return ahead;
  }
  FormatRequest next = format;
  while (ahead.size() < wire::kMaxAnswersAhead && next.index < INT32_MAX) {
    ++next.index;
    // Only an offer of the index's own: one for every index may be meant
    // for a request nobody will make.
    const auto it = index_.find(KeyOf(next.standard, next.name, next.index));
    if (it == index_.end()) break;
    const std::shared_ptr<const Offer>& offer = entries_[it->second].offer;
    if (offer->medium != Offer::Medium::kStream || offer->die_on_get_data ||
        Failed(offer->get_data_result) || !IsPlain(*offer)) {
      break;
    }
    std::unique_ptr<Stream> stream;
    platform::File read_end;
    if (Failed(NewStream(offer, &stream, &read_end)) ||
        stream->size > dataobject::kNewPipeTakesAtOnce) {
      break;
    }
    FillStream(stream.get(), /*new_pipe=*/true);
    if (stream->end != S_FALSE) break;
    stream->ahead_of = next;
    const std::uint32_t id = c->next_stream_id++;
    c->streams.emplace(id, std::move(stream));
    ++c->answers_ahead_untaken;
    ahead.push_back({id, next.index, std::move(read_end)});
  }
  std::lock_guard lock(mutex_);
  record_.answers_sent_ahead += static_cast<int>(ahead.size());
  return ahead;
}

HRESULT DropServer::HandleTookAhead(Connection* c, std::uint32_t stream_id) {
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end() || !it->second->ahead_of) return E_FAIL;  // not one sent ahead
  Stream& s = *it->second;
  --c->answers_ahead_untaken;
  std::lock_guard lock(mutex_);
  record_.get_data.push_back(*s.ahead_of);
  const auto now = std::chrono::steady_clock::now();
  s.span = record_.stream_spans.size();
  record_.stream_spans.push_back({now, now});
  s.ahead_of.reset();
  return S_OK;
}

void DropServer::FillStream(Stream* s, bool new_pipe) {
  const Offer& offer = *s->offer;
  std::uint64_t limit = s->size;
  if (offer.fail_after) limit = std::min(limit, *offer.fail_after);
  if (offer.die_after) limit = std::min(limit, *offer.die_after);
  std::uint64_t sent = 0;
  HRESULT hr = S_OK;
  while (sent < limit) {
    if (!Pause(offer.chunk_delay, s)) {
      hr = E_ABORT;
      break;
    }
    std::uint64_t piece = limit - sent;
    if (offer.chunk_bytes != 0) piece = std::min<std::uint64_t>(piece, offer.chunk_bytes);
    if (s->source.IsOpen()) {
      // A new pipe's read end is still ours and it takes the piece at once:
      // nothing to wait for, no reader that can have gone.
      hr = new_pipe ? dataobject::FillNewPipeFromFile(s->pipe.Descriptor(), s->source.Descriptor(),
                                                      static_cast<std::size_t>(piece))
                    : dataobject::FillPipeFromFile(s->pipe.Descriptor(), s->source.Descriptor(),
                                                   piece, stop_signal_.descriptor());
    } else {
      const auto bytes =
          std::span(offer.bytes)
              .subspan(static_cast<std::size_t>(sent), static_cast<std::size_t>(piece));
      hr = new_pipe ? dataobject::FillNewPipe(s->pipe.Descriptor(), bytes)
                    : dataobject::FillPipe(s->pipe.Descriptor(), bytes, stop_signal_.descriptor());
    }
    if (Failed(hr)) break;
    sent += piece;
    // The pipe took the piece, so the client held the stream until now.
    std::lock_guard lock(mutex_);
    if (s->span) record_.stream_spans[*s->span].last_served = std::chrono::steady_clock::now();
  }
  HRESULT end = Failed(hr) ? hr : S_FALSE;
  if (Succeeded(hr) && offer.die_after && sent >= *offer.die_after) {
    // Before the pipe closes: the reader finds the end of the pipe only
    // once the source is gone, as a reader of a crashed source would.
    Die();
    end = RPC_E_DISCONNECTED;
  } else if (Succeeded(hr) && offer.fail_after && sent >= *offer.fail_after) {
    end = offer.fail_result;
  }
  s->pipe = platform::File();
  {
    std::lock_guard lock(mutex_);
    s->sent = sent;
    s->end = end;
    s->done = true;
  }
  changed_.notify_all();
}

HRESULT DropServer::HandleStreamEnd(Connection* c, std::uint32_t stream_id) {
  wire::StreamEndReply reply{STG_E_INVALIDFUNCTION, 0};
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) {
    Stream& s = *it->second;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return s.done || stopping_; });
    if (!s.done) return E_ABORT;  // stopping: no answer
    reply = {s.end, s.sent};
    // A stream cut short by a reader that went away or by stopping has no
    // ending of its own to report.
    if (reply.hr == S_OK || Succeeded(reply.hr)) reply.hr = S_FALSE;
  }
  const auto bytes = wire::EncodeStreamEndReply(reply);
  return c->socket.SendAll(bytes.data(), bytes.size());
}

}  // namespace velmora::host
