#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/data_object_channel.h"
#include "platform/data_object_client.h"
#include "platform/data_object_wire.h"
#include "platform/named_objects.h"
#include "platform/unix_socket.h"

namespace velmora::platform {
namespace {

using wire::Frame;
using wire::MessageType;

// The one socket to the serving side, shared by the object and its streams.
// After the first failure the socket is shut and every later call fails at
// once, so nothing waits on a peer that is known to be gone.
class Connection {
 public:
  explicit Connection(UnixSocket socket) : socket_(std::move(socket)) {}

  // Set once, from the handshake, before the connection is shared.
  void set_has_async(bool has_async) { has_async_ = has_async; }
  bool has_async() const { return has_async_; }

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

  // REQUIRES: Lock() held.
  HRESULT Send(const std::vector<std::uint8_t>& frame) {
    if (dead_) return RPC_E_DISCONNECTED;
    const HRESULT hr = socket_.SendAll(frame.data(), frame.size());
    if (Failed(hr)) Break();
    // A peer that closed while we sent is simply gone.
    return Failed(hr) ? RPC_E_DISCONNECTED : S_OK;
  }

  // REQUIRES: Lock() held. Receives the next frame, which must be `type`.
  HRESULT Receive(MessageType type, Frame* frame, int timeout_ms = kDataObjectCallTimeoutMs) {
    if (dead_) return RPC_E_DISCONNECTED;
    const HRESULT hr = ReceiveFrame(socket_, wire::kMaxFrameBytes, timeout_ms, frame);
    if (Failed(hr)) return BreakWith(hr);
    if (frame->type != type) {
      return BreakWith(kHrInvalidData);
    }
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

 private:
  void Break() {
    dead_ = true;
    socket_.Shutdown();
  }

  std::mutex mutex_;
  UnixSocket socket_;
  bool has_async_ = false;
  bool dead_ = false;
};

class ClientStream : public ByteStream {
 public:
  ClientStream(std::shared_ptr<Connection> connection, std::uint32_t id)
      : connection_(std::move(connection)), id_(id) {}
  ~ClientStream() override { connection_->Post(wire::EncodeStreamRelease(id_)); }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // One round trip per read, so a slow source's progress (and a cancel
  // between reads) is seen piece by piece; a short S_OK read is allowed.
  HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    *read = 0;
    if (ended_) return S_FALSE;
    if (size == 0) return S_OK;
    const std::uint32_t want = std::min(size, wire::kMaxChunkBytes);
    Frame frame;
    HRESULT hr = connection_->Call(wire::EncodeStreamRead({id_, want}),
                                   MessageType::kStreamReadReply, &frame);
    if (Failed(hr)) return hr;
    wire::StreamReadReply reply;
    if (!wire::DecodeStreamReadReply(frame.payload, &reply) || reply.bytes.size() > want) {
      auto lock = connection_->Lock();
      return connection_->BreakWith(kHrInvalidData);
    }
    if (Failed(reply.hr)) return reply.hr;
    if (!reply.bytes.empty()) std::memcpy(buffer, reply.bytes.data(), reply.bytes.size());
    *read = static_cast<std::uint32_t>(reply.bytes.size());
    if (reply.hr == S_FALSE) {
      ended_ = true;
      return S_FALSE;
    }
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> connection_;
  const std::uint32_t id_;
  bool ended_ = false;
};

class ClientDataObject : public DataObject {
 public:
  explicit ClientDataObject(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  HRESULT GetData(const FormatRequest& format, Medium* medium) override {
    *medium = Medium{};
    if (format.name.size() > wire::kMaxFormatNameUnits) return DV_E_FORMATETC;
    auto lock = connection_->Lock();
    HRESULT hr = connection_->Send(wire::EncodeGetData(format));
    Frame frame;
    if (Succeeded(hr)) hr = connection_->Receive(MessageType::kGetDataReply, &frame);
    if (Failed(hr)) return hr;
    wire::GetDataReply reply;
    if (!wire::DecodeGetDataReply(frame.payload, &reply)) {
      return connection_->BreakWith(kHrInvalidData);
    }
    if (Failed(reply.hr)) return reply.hr;
    switch (reply.tymed) {
      case kTymedHGlobal:
        hr = ReceiveBlock(reply.block_size, &medium->hglobal);
        if (Failed(hr)) {
          medium->hglobal = {};
          return hr;
        }
        break;
      case kTymedIStream:
        medium->stream = std::make_unique<ClientStream>(connection_, reply.stream_id);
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
  // REQUIRES: the connection's lock held. The block arrives in pieces and is
  // grown only as they come, so an announced size costs nothing by itself.
  HRESULT ReceiveBlock(std::uint64_t size, std::vector<std::uint8_t>* block) {
    if (size > wire::kMaxBlockBytes) return connection_->BreakWith(kHrInvalidData);
    while (block->size() < size) {
      Frame frame;
      const HRESULT hr = connection_->Receive(MessageType::kBlockData, &frame);
      if (Failed(hr)) return hr;
      if (frame.payload.empty() || frame.payload.size() > wire::kMaxChunkBytes ||
          frame.payload.size() > size - block->size()) {
        return connection_->BreakWith(kHrInvalidData);
      }
      block->insert(block->end(), frame.payload.begin(), frame.payload.end());
    }
    return S_OK;
  }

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

  std::shared_ptr<Connection> connection_;
};

// The socket must be a direct entry of our private folder: a packet naming
// any other place could lead us to a socket another user controls.
bool IsInPrivateFolder(const std::string& path) {
  std::string folder;
  if (Failed(PrivateObjectFolder(&folder))) return false;
  if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/') {
    return false;
  }
  const std::string name = path.substr(folder.size() + 1);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

HRESULT ConnectDataObject(const std::vector<std::uint8_t>& marshal_bytes,
                          std::unique_ptr<DataObject>* object) {
  object->reset();
  wire::MarshalPacket packet;
  if (!wire::DecodeMarshalPacket(marshal_bytes, &packet)) return kHrInvalidData;
  if (!IsInPrivateFolder(packet.socket_path)) return E_ACCESSDENIED;
  UnixSocket socket;
  HRESULT hr = UnixSocket::Connect(packet.socket_path, kDataObjectHandshakeTimeoutMs, &socket);
  if (Failed(hr)) return hr;
  // The token is a secret: it goes only to a server of our own user.
  std::uint32_t uid = 0;
  hr = socket.PeerUid(&uid);
  if (Failed(hr)) return hr;
  if (uid != CurrentUid()) return E_ACCESSDENIED;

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

}  // namespace velmora::platform
