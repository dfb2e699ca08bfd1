#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dataobject/channel.h"
#include "dataobject/client.h"
#include "dataobject/media.h"
#include "dataobject/wire.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace velmora::dataobject {
namespace {

using wire::Frame;
using wire::MessageType;

// The one socket to the serving side, shared by the object and its streams.
// After the first failure the socket is shut and every later call fails at
// once, so nothing waits on a peer that is known to be gone.
class Connection {
 public:
  explicit Connection(platform::UnixSocket socket) : socket_(std::move(socket)) {}
  ~Connection() {
    auto lock = Lock();
    Flush();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set once, from the handshake, before the connection is shared.
  void set_has_async(bool has_async) { has_async_ = has_async; }
  bool has_async() const { return has_async_; }

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

  // REQUIRES: Lock() held. Sends `frame` after any notes held back for it.
  HRESULT Send(const std::vector<std::uint8_t>& frame) {
    if (dead_) return RPC_E_DISCONNECTED;
    const std::vector<std::uint8_t>* bytes = &frame;
    if (!held_.empty()) {
      held_.insert(held_.end(), frame.begin(), frame.end());
      bytes = &held_;
    }
    const HRESULT hr = socket_.SendAll(bytes->data(), bytes->size());
    held_.clear();
    if (Failed(hr)) Break();
    // A peer that closed while we sent is simply gone.
    return Failed(hr) ? RPC_E_DISCONNECTED : S_OK;
  }

  // REQUIRES: Lock() held. Receives the next frame, which must be `type`,
  // and the descriptor that came with it, if any. Without `descriptor` the
  // frame is one that never carries one, and a descriptor beside it is a
  // protocol violation like any other.
  HRESULT Receive(MessageType type, Frame* frame, int timeout_ms = kDataObjectCallTimeoutMs,
                  platform::File* descriptor = nullptr) {
    if (dead_) return RPC_E_DISCONNECTED;
    platform::File stray;
    const HRESULT hr = ReceiveFrame(socket_, wire::kMaxFrameBytes, timeout_ms, frame,
                                    descriptor != nullptr ? descriptor : &stray);
    if (Failed(hr)) return BreakWith(hr);
    if (frame->type != type || stray.Descriptor() >= 0) return BreakWith(kHrInvalidData);
    return S_OK;
  }

  // REQUIRES: Lock() held. Ends the connection after a protocol violation.
  HRESULT BreakWith(HRESULT hr) {
    Break();
    return hr;
  }

  // One request and its single-frame reply.
  HRESULT Call(const std::vector<std::uint8_t>& request, MessageType reply_type, Frame* reply) {
    auto lock = Lock();
    const HRESULT hr = Send(request);
    if (Failed(hr)) return hr;
    return Receive(reply_type, reply);
  }

  // A request without reply; failures only mark the connection dead.
  void Post(const std::vector<std::uint8_t>& request) {
    auto lock = Lock();
    Send(request);
  }

  // A request without reply that the server needs for nothing but its
  // bookkeeping: it goes out with the next request, or when the connection
  // ends, so a drop of many small files wakes the server once per file, not
  // twice.
  void PostLater(const std::vector<std::uint8_t>& request) {
    auto lock = Lock();
    Hold(request);
  }

  // REQUIRES: Lock() held. PostLater's work.
  void Hold(const std::vector<std::uint8_t>& request) {
    if (dead_) return;
    held_.insert(held_.end(), request.begin(), request.end());
    if (held_.size() >= kMaxHeldBytes) Flush();
  }

 private:
  static constexpr std::size_t kMaxHeldBytes = 4096;

  void Break() {
    dead_ = true;
    held_.clear();
    socket_.Shutdown();
  }

  // REQUIRES: Lock() held.
  void Flush() {
    if (dead_ || held_.empty()) return;
    if (Failed(socket_.SendAll(held_.data(), held_.size()))) Break();
    held_.clear();
  }

  std::mutex mutex_;
  platform::UnixSocket socket_;
  bool has_async_ = false;
  bool dead_ = false;
  std::vector<std::uint8_t> held_;  // frames that wait for the next send
};

// A stream's bytes come through a pipe the server fills ahead; the control
// socket only tells how the stream ended once the pipe has run dry. So a
// copy is one splice per step, and a slow source still shows its progress
// piece by piece.
class ClientStream : public platform::ByteStream {
 public:
  ClientStream(std::shared_ptr<Connection> connection, std::uint32_t id, platform::File pipe,
               std::optional<wire::StreamEndReply> known_end)
      : connection_(std::move(connection)),
        id_(id),
        pipe_(std::move(pipe)),
        known_end_(known_end) {}
  ~ClientStream() override {
    // Closed first, so a server still filling the pipe stops at once. One
    // that has ended has nothing left to stop: its release can wait.
    pipe_ = platform::File();
    const auto release = wire::EncodeStreamRelease(id_);
    ended_ ? connection_->PostLater(release) : connection_->Post(release);
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    *read = 0;
    if (ended_) return end_;
    if (size == 0) return S_OK;
    std::uint32_t got = 0;
    const HRESULT hr = ReadPipe(pipe_.Descriptor(), buffer, std::min(size, wire::kMaxChunkBytes),
                                kDataObjectCallTimeoutMs, &got);
    return Took(hr, got, read);
  }

  HRESULT ReadToFile(platform::File& file, std::uint32_t size, std::uint32_t* written) override {
    *written = 0;
    if (ended_) return end_;
    if (size == 0) return S_OK;
    std::uint32_t moved = 0;
    const HRESULT hr =
        MovePipeToFile(pipe_.Descriptor(), file.Descriptor(), std::min(size, wire::kMaxChunkBytes),
                       kDataObjectCallTimeoutMs, &fallback_, &moved);
    return Took(hr, moved, written);
  }

 private:
  // After a piece of `count` bytes (0: the pipe has ended) came with `hr`.
  HRESULT Took(HRESULT hr, std::uint32_t count, std::uint32_t* delivered) {
    if (hr == platform::kHrTimeout) {
      // A source silent for this long is gone, as on a silent socket.
      auto lock = connection_->Lock();
      return Finish(connection_->BreakWith(platform::kHrTimeout));
    }
    if (Failed(hr)) return hr;  // the file's failure: the stream itself is fine
    if (count > 0) {
      received_ += count;
      *delivered = count;
      return S_OK;
    }
    return Finish(AskHowItEnded());
  }

  HRESULT AskHowItEnded() {
    if (known_end_) {
      if (known_end_->bytes == received_) return known_end_->hr;
      auto lock = connection_->Lock();
      return connection_->BreakWith(kHrInvalidData);
    }
    Frame frame;
    const HRESULT hr =
        connection_->Call(wire::EncodeStreamEnd(id_), MessageType::kStreamEndReply, &frame);
    if (Failed(hr)) return hr;
    wire::StreamEndReply reply;
    // The pipe must have carried exactly what the server says it sent.
    if (!wire::DecodeStreamEndReply(frame.payload, &reply) || reply.bytes != received_) {
      auto lock = connection_->Lock();
      return connection_->BreakWith(kHrInvalidData);
    }
    return reply.hr;
  }

  HRESULT Finish(HRESULT end) {
    ended_ = true;
    end_ = end;
    pipe_ = platform::File();
    return end;
  }

  std::shared_ptr<Connection> connection_;
  const std::uint32_t id_;
  platform::File pipe_;
  // How it ends, when the server said so with the stream.
  const std::optional<wire::StreamEndReply> known_end_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  HRESULT end_ = S_FALSE;               // what every read answers once ended
  std::vector<std::uint8_t> fallback_;  // for a file system that takes no splice
};

class ClientDataObject : public DataObject {
 public:
  explicit ClientDataObject(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  ~ClientDataObject() override {
    auto lock = connection_->Lock();
    ReleaseAhead();
  }
  ClientDataObject(const ClientDataObject&) = delete;
  ClientDataObject& operator=(const ClientDataObject&) = delete;

  HRESULT GetData(const FormatRequest& format, Medium* medium) override {
    *medium = Medium{};
    if (format.name.size() > wire::kMaxFormatNameUnits) return DV_E_FORMATETC;
    auto lock = connection_->Lock();
    if (TakeAhead(format, medium)) return S_OK;
    ReleaseAhead();
    HRESULT hr = connection_->Send(wire::EncodeGetData(format));
    Frame frame;
    platform::File descriptor;
    if (Succeeded(hr)) {
      hr = connection_->Receive(MessageType::kGetDataReply, &frame, kDataObjectCallTimeoutMs,
                                &descriptor);
    }
    if (Failed(hr)) return hr;
    wire::GetDataReply reply;
    if (!wire::DecodeGetDataReply(frame.payload, &reply)) {
      return connection_->BreakWith(kHrInvalidData);
    }
    // A block or a stream comes with its descriptor, anything else without.
    const bool needs_descriptor = reply.tymed == kTymedHGlobal || reply.tymed == kTymedIStream;
    if (needs_descriptor != (descriptor.Descriptor() >= 0))
      return connection_->BreakWith(kHrInvalidData);
    hr = ReceiveAhead(format, reply.ahead);
    if (Failed(hr)) return hr;
    if (Failed(reply.hr)) return reply.hr;
    switch (reply.tymed) {
      case kTymedHGlobal:
        if (reply.block_size > wire::kMaxBlockBytes) return connection_->BreakWith(kHrInvalidData);
        hr = MemoryBlock::MapSealed(std::move(descriptor), reply.block_size, &medium->hglobal);
        if (hr == kHrInvalidData) return connection_->BreakWith(hr);
        if (Failed(hr)) return hr;
        break;
      case kTymedIStream:
        if (!IsPipe(descriptor.Descriptor())) return connection_->BreakWith(kHrInvalidData);
        medium->stream = std::make_unique<ClientStream>(connection_, reply.stream_id,
                                                        std::move(descriptor), reply.stream_end);
        break;
      default:
        break;
    }
    medium->tymed = reply.tymed;
    return reply.hr;
  }

  bool HasAsyncCapability() override { return connection_->has_async(); }

  HRESULT GetAsyncMode(bool* is_async) override {
    *is_async = false;
    std::uint32_t value = 0;
    const HRESULT hr = AsyncCall(wire::EncodeEmpty(MessageType::kGetAsyncMode), &value);
    if (Succeeded(hr)) *is_async = value != 0;
    return hr;
  }
  HRESULT SetAsyncMode(bool is_async) override {
    return AsyncCall(wire::EncodeSetAsyncMode(is_async), nullptr);
  }
  HRESULT StartOperation() override {
    return AsyncCall(wire::EncodeEmpty(MessageType::kStartOperation), nullptr);
  }
  HRESULT InOperation(bool* in_operation) override {
    *in_operation = false;
    std::uint32_t value = 0;
    const HRESULT hr = AsyncCall(wire::EncodeEmpty(MessageType::kInOperation), &value);
    if (Succeeded(hr)) *in_operation = value != 0;
    return hr;
  }
  HRESULT EndOperation(HRESULT result, std::uint32_t effect) override {
    return AsyncCall(wire::EncodeEndOperation({result, effect}), nullptr);
  }

 private:
  HRESULT AsyncCall(const std::vector<std::uint8_t>& request, std::uint32_t* value) {
    if (!connection_->has_async()) return E_NOINTERFACE;
    Frame frame;
    const HRESULT hr = connection_->Call(request, MessageType::kCallReply, &frame);
    if (Failed(hr)) return hr;
    wire::CallReply reply;
    if (!wire::DecodeCallReply(frame.payload, &reply)) {
      auto lock = connection_->Lock();
      return connection_->BreakWith(kHrInvalidData);
    }
    if (value != nullptr) *value = reply.value;
    return reply.hr;
  }

  // An answer the server sent ahead: a stream it has put whole into its pipe.
  struct HeldAnswer {
    std::uint32_t stream_id = 0;
    platform::File pipe;
    wire::StreamEndReply end;
  };

  static bool SameButIndex(const FormatRequest& a, const FormatRequest& b) {
    return a.standard == b.standard && a.name == b.name && a.aspect == b.aspect &&
           a.tymed == b.tymed;
  }

  // REQUIRES: connection lock held. Serves `format` from an answer sent
  // ahead, telling the server (with the next request) that it was taken.
  bool TakeAhead(const FormatRequest& format, Medium* medium) {
    if (ahead_.empty() || !SameButIndex(format, ahead_of_)) return false;
    auto it = ahead_.find(format.index);
    if (it == ahead_.end()) return false;
    HeldAnswer held = std::move(it->second);
    ahead_.erase(it);
    connection_->Hold(wire::EncodeTookAhead(held.stream_id));
    medium->stream =
        std::make_unique<ClientStream>(connection_, held.stream_id, std::move(held.pipe), held.end);
    medium->tymed = kTymedIStream;
    return true;
  }

  // REQUIRES: connection lock held. A request the answers ahead do not
  // serve means the caller left their sequence: they are given back.
  void ReleaseAhead() {
    for (auto& [index, held] : ahead_) {
      held.pipe = platform::File();
      connection_->Hold(wire::EncodeStreamRelease(held.stream_id));
    }
    ahead_.clear();
  }

  // REQUIRES: connection lock held. Takes the `count` answers ahead that
  // follow the reply to `format`: later indices in rising order, each with
  // the read end of its pipe.
  // A burst cut short leaves nothing held: what did arrive is whole, but the
  // connection is gone and nothing may be served as if it were not.
  HRESULT ReceiveAhead(const FormatRequest& format, std::uint8_t count) {
    ahead_of_ = format;
    std::int32_t last = format.index;
    for (std::uint8_t i = 0; i < count; ++i) {
      Frame frame;
      platform::File pipe;
      HRESULT hr =
          connection_->Receive(MessageType::kAnswerAhead, &frame, kDataObjectCallTimeoutMs, &pipe);
      wire::AnswerAhead answer;
      if (Succeeded(hr) && (!wire::DecodeAnswerAhead(frame.payload, &answer) ||
                            answer.index <= last || !IsPipe(pipe.Descriptor()))) {
        hr = connection_->BreakWith(kHrInvalidData);
      }
      if (Failed(hr)) {
        ahead_.clear();
        return hr;
      }
      last = answer.index;
      ahead_[answer.index] = HeldAnswer{answer.stream_id, std::move(pipe), answer.end};
    }
    return S_OK;
  }

  std::shared_ptr<Connection> connection_;
  FormatRequest ahead_of_;                    // the request the answers ahead continue
  std::map<std::int32_t, HeldAnswer> ahead_;  // by index
};

// The socket must be a direct entry of our private folder: a packet naming
// any other place could lead us to a socket another user controls.
bool IsInPrivateFolder(const std::u16string& path) {
  std::u16string folder;
  if (Failed(platform::PrivateObjectFolder(&folder))) return false;
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != u'/') {
    return false;
  }
  const std::u16string name = path.substr(folder.size() + 1);
  return name.find(u'/') == std::u16string::npos && name != u"." && name != u"..";
}

}  // namespace

HRESULT ConnectDataObject(const std::vector<std::uint8_t>& marshal_bytes,
                          std::unique_ptr<DataObject>* object) {
  object->reset();
  wire::MarshalPacket packet;
  if (!wire::DecodeMarshalPacket(marshal_bytes, &packet)) return kHrInvalidData;
  const std::u16string socket_path = platform::FromUtf8(packet.socket_path);
  if (!IsInPrivateFolder(socket_path)) return E_ACCESSDENIED;
  platform::UnixSocket socket;
  HRESULT hr = platform::UnixSocket::Connect(socket_path, kDataObjectHandshakeTimeoutMs, &socket);
  if (Failed(hr)) return hr;
  // The token is a secret: it goes only to a server of our own user.
  std::uint32_t uid = 0;
  hr = socket.PeerUid(&uid);
  if (Failed(hr)) return hr;
  if (uid != platform::CurrentUid()) return E_ACCESSDENIED;

  auto connection = std::make_shared<Connection>(std::move(socket));
  wire::HelloReply reply;
  {
    auto lock = connection->Lock();
    hr = connection->Send(wire::EncodeHello({wire::kProtocolVersion, packet.token}));
    Frame frame;
    if (Succeeded(hr)) {
      hr = connection->Receive(MessageType::kHelloReply, &frame, kDataObjectHandshakeTimeoutMs);
    }
    if (Failed(hr)) return hr;
    if (!wire::DecodeHelloReply(frame.payload, &reply)) return kHrInvalidData;
    if (Failed(reply.hr)) return reply.hr;
  }
  connection->set_has_async((reply.flags & wire::kHelloFlagAsyncCapability) != 0);
  *object = std::make_unique<ClientDataObject>(std::move(connection));
  return S_OK;
}

}  // namespace velmora::dataobject
