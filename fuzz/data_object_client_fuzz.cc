// Plays a hostile drop source against the data-object client: the input,
// after its first byte, is everything the server says on the connection,
// sent at once and followed by a half-close, while the client makes the
// calls an adapter makes (picked and ordered by the first byte). Whatever
// the server says, every call must end, fail cleanly or keep the client's
// promises: a block no larger than announced and allowed, stream reads no
// longer than asked, nothing handed out with a failure code.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataobject/client.h"
#include "dataobject/data_object.h"
#include "dataobject/wire.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"

namespace {

using namespace velmora;
using namespace velmora::dataobject;
using velmora::platform::ByteStream;
using velmora::platform::NamedObjectPath;
using velmora::platform::ToUtf8;

void Check(bool holds) {
  if (!holds) std::abort();
}

// The listening socket, made once in a private folder of this process.
struct Server {
  int listener = -1;
  std::vector<std::uint8_t> marshal;
};

Server& TheServer() {
  static Server* server = [] {
    auto* s = new Server;
    char folder[] = "/tmp/velmora-fuzz-client-XXXXXX";
    Check(::mkdtemp(folder) != nullptr);
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    std::u16string object_path;
    Check(Succeeded(NamedObjectPath(u"Velmora.DataObject.fuzz", &object_path)));
    const std::string path = ToUtf8(object_path);
    ::unlink(path.c_str());
    s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Check(::bind(s->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    Check(::listen(s->listener, 4) == 0);
    wire::Token token{};
    token[0] = 1;
    s->marshal = wire::EncodeMarshalPacket({path, token});
    return s;
  }();
  return *server;
}

// Accepts one connection, says `script`, closes its sending side and reads
// whatever the client sends until the client hangs up.
void Serve(int listener, const std::uint8_t* script, std::size_t size) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, script + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

void CheckMedium(HRESULT hr, const Medium& medium) {
  if (Failed(hr)) {
    Check(medium.tymed == kTymedNull && medium.hglobal.empty() && !medium.stream);
    return;
  }
  Check(medium.hglobal.size() <= wire::kMaxBlockBytes);
  if (medium.tymed != kTymedHGlobal) Check(medium.hglobal.empty());
  Check((medium.tymed == kTymedIStream) == static_cast<bool>(medium.stream));
}

void ReadStream(ByteStream& stream, std::uint32_t piece) {
  std::vector<std::uint8_t> buffer(piece);
  for (int i = 0; i < 64; ++i) {
    std::uint32_t read = 0;
    const HRESULT hr = stream.Read(buffer.data(), piece, &read);
    Check(read <= piece);
    if (Failed(hr)) Check(read == 0);
    if (hr != S_OK) return;
  }
}

void Call(DataObject& object, int which) {
  switch (which) {
    case 0: {
      Medium medium;
      const HRESULT hr =
          object.GetData(FormatRequest::Registered(u"FileGroupDescriptorW"), &medium);
      CheckMedium(hr, medium);
      break;
    }
    case 1: {
      Medium medium;
      const HRESULT hr = object.GetData(
          FormatRequest::Registered(u"FileContents", 0, kTymedHGlobal | kTymedIStream), &medium);
      CheckMedium(hr, medium);
      if (medium.stream) ReadStream(*medium.stream, 64 * 1024);
      break;
    }
    case 2: {
      Medium medium;
      const HRESULT hr = object.GetData(FormatRequest::Standard(kCfHDrop), &medium);
      CheckMedium(hr, medium);
      break;
    }
    case 3: {
      bool is_async = false;
      object.GetAsyncMode(&is_async);
      object.SetAsyncMode(true);
      object.StartOperation();
      break;
    }
    default: {
      bool in_operation = false;
      object.InOperation(&in_operation);
      object.EndOperation(S_OK, kDropEffectCopy);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Server& server = TheServer();
  const std::uint8_t plan = data[0];
  std::thread serving(Serve, server.listener, data + 1, size - 1);
  {
    std::unique_ptr<DataObject> object;
    const HRESULT hr = ConnectDataObject(server.marshal, &object);
    Check(Succeeded(hr) == static_cast<bool>(object));
    if (object) {
      // Four calls picked by two bits each, then the end of the operation,
      // as the batch run always ends it.
      object->HasAsyncCapability();
      for (int i = 0; i < 4; ++i) Call(*object, (plan >> (2 * i)) & 3);
      Call(*object, 4);
    }
  }
  serving.join();
  return 0;
}
