// The serving side of a dropped data object: what a host links to offer a
// drop to velmora-transfer.
//
// A DropServer owns a listening socket in the user's private folder and the
// marshal packet that names it. The host fills in its offers (per format and
// index: a global-memory block, a stream, a storage, or nothing), calls
// Start, writes MarshalBytes() to the marshal file and starts the helper.
// The server then answers any number of connections that present the token,
// each on its own thread, until Stop or destruction.
//
// Blocks are answered with a sealed memfd, streams with a pipe that a thread
// of the stream fills ahead of the reader (docs/data-object-protocol.md).
//
// It also plays a source that misbehaves, for tests: every fault the helper
// must survive can be switched on per offer or per server. And it records
// what its clients told it (async mode, operation start and end), which a
// host reads after the helper has ended.
//
// Thread safety: configure (Offer, options) before Start; record() and Stop
// may be called from any thread afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dataobject/data_object.h"
#include "dataobject/media.h"
#include "dataobject/wire.h"
#include "platform/hresult.h"
#include "platform/unix_socket.h"

namespace velmora::host {

// What GetData answers for one format and index.
struct Offer {
  enum class Medium { kHGlobal, kStream, kStorage, kNull };
  Medium medium = Medium::kHGlobal;
  // The block or the stream's content, or instead the file that holds it: a
  // block is then copied from a mapping of the file into its sealed memfd,
  // a stream spliced from the file into its pipe, never read into memory.
  std::vector<std::uint8_t> bytes;
  std::string content_path;

  // GetData fails with this when it is a failure code.
  HRESULT get_data_result = S_OK;
  // GetData kills the server (ServerOptions::die) instead of answering.
  bool die_on_get_data = false;

  // Stream behaviour. The pipe is filled `chunk_bytes` at a time (0: as
  // fast as it takes them), waiting `chunk_delay` before each piece.
  std::uint32_t chunk_bytes = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Kept for hosts written against the first protocol, where the source's
  // own way of ending reached the reader. Through a pipe every stream ends
  // the same way (its last bytes with S_OK, then S_FALSE), so it no longer
  // changes anything.
  bool last_with_sfalse = false;
  // After this many bytes the stream fails with `fail_result`.
  std::optional<std::uint64_t> fail_after;
  HRESULT fail_result = E_FAIL;
  // After this many bytes the server dies (ServerOptions::die).
  std::optional<std::uint64_t> die_after;
};

struct ServerOptions {
  bool async_capability = true;
  bool initially_async = false;
  HRESULT get_async_mode_result = S_OK;
  HRESULT start_operation_result = S_OK;
  // After a stream it has put whole into its pipe, the server sends the
  // answers to the same request for the next indices with it, while their
  // offers are as plain and as small: a drop of many small files then costs
  // one round trip per kMaxAnswersAhead files. The record counts an answer
  // ahead as asked for only once the client says it took it.
  bool answers_ahead = true;
  // How the server "dies" mid-call. Empty: it closes every connection and
  // its socket at once, as a crashed source would. A test may pass
  // something harsher (ending its process).
  std::function<void()> die;
};

// One content stream a client read: from the GetData that handed it out to
// the answer that served its last bytes. Both ends are taken while the
// client waits on the server, so the span lies inside the time the client
// held the stream: spans of several clients that overlap prove that they
// read at the same time.
struct StreamSpan {
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point last_served;
};

// What the clients told the source, in order of arrival.
struct ServerRecord {
  int connections = 0;          // handshakes accepted
  int refused_connections = 0;  // wrong token, version or user
  std::vector<dataobject::FormatRequest> get_data;
  int get_async_mode_calls = 0;
  std::vector<bool> set_async_mode;
  int start_operation_calls = 0;
  int in_operation_calls = 0;
  int end_operation_calls = 0;
  std::optional<HRESULT> end_operation_result;
  std::optional<std::uint32_t> end_operation_effect;
  int stream_releases = 0;
  std::vector<StreamSpan> stream_spans;  // in the order GetData handed them out
  int answers_sent_ahead = 0;            // taken or not
  bool died = false;
};

class DropServer {
 public:
  explicit DropServer(ServerOptions options = {});
  ~DropServer();
  DropServer(const DropServer&) = delete;
  DropServer& operator=(const DropServer&) = delete;

  // Offers content for a standard format number or a registered name.
  // `index` -1 answers every index that has no offer of its own.
  void OfferStandard(std::uint16_t format, std::int32_t index, Offer offer);
  void OfferRegistered(std::u16string name, std::int32_t index, Offer offer);

  // Creates the socket and starts serving.
  HRESULT Start();

  // The marshal packet naming this server (after Start).
  std::vector<std::uint8_t> MarshalBytes() const;
  const std::string& socket_path() const { return socket_path_; }
  const dataobject::wire::Token& token() const { return token_; }

  ServerRecord record() const;

  // Waits until EndOperation has been called, up to `timeout`.
  bool WaitForEndOperation(std::chrono::milliseconds timeout) const;

  // Closes every connection and the socket, and joins the threads.
  void Stop();

 private:
  struct Entry {
    std::uint16_t standard = 0;
    std::u16string name;
    std::int32_t index = -1;
    std::shared_ptr<const Offer> offer;
    // A block offer's sealed memfd, made by Start as a source holds its
    // global memory before the drop, and handed to every GetData; or why
    // it could not be made.
    std::shared_ptr<platform::File> block;
    std::uint64_t block_size = 0;
    HRESULT block_result = S_OK;
  };
  struct Stream;
  struct Connection;

  void AcceptLoop();
  void Serve(Connection* connection);
  bool Handshake(Connection* connection);
  HRESULT HandleGetData(Connection* connection, const dataobject::FormatRequest& format);
  HRESULT HandleStreamEnd(Connection* connection, std::uint32_t stream_id);
  HRESULT HandleTookAhead(Connection* connection, std::uint32_t stream_id);
  // A stream of `offer` and the read end of its pipe, or why not.
  HRESULT NewStream(std::shared_ptr<const Offer> offer, std::unique_ptr<Stream>* stream,
                    platform::File* read_end);
  // Streams for the indices after `format`'s, each already whole in its
  // pipe, as many as qualify in a row (at most kMaxAnswersAhead).
  struct Ahead;
  std::vector<Ahead> StreamsAhead(Connection* connection, const dataobject::FormatRequest& format);
  // Without delays or faults: content that can be put into a pipe at once.
  static bool IsPlain(const Offer& offer);
  // The body of a stream's filling thread; with `new_pipe`, the fill of a
  // stream put into its pipe whole before the answer.
  void FillStream(Stream* stream, bool new_pipe);
  // Formats are told apart by number, or by name ignoring ASCII letter
  // case, as the system's format registry does.
  using EntryKey = std::tuple<std::uint16_t, std::u16string, std::int32_t>;
  static EntryKey KeyOf(std::uint16_t standard, const std::u16string& name, std::int32_t index);
  const Entry* Find(const dataobject::FormatRequest& format) const;
  void Die();
  // Sleeps up to `delay`, returning early (false) once stopping or once
  // `stream` (when given) has been released.
  bool Pause(std::chrono::milliseconds delay, const Stream* stream = nullptr);

  ServerOptions options_;
  std::vector<Entry> entries_;
  std::map<EntryKey, std::size_t> index_;  // built by Start
  std::string socket_path_;
  dataobject::wire::Token token_{};
  platform::UnixListener listener_;
  std::thread accept_thread_;
  dataobject::StopSignal stop_signal_;  // wakes streams filling a pipe

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool async_mode_ = false;
  bool in_operation_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  ServerRecord record_;
};

}  // namespace velmora::host
