// The byte encoding of the dropped-data-object protocol, shared by the client
// (dataobject/client_linux.cc) and the serving library (host/).
//
// Pure code: no I/O, no allocation beyond what a decoded value holds, every
// length checked against the bytes present and the limits below before it is
// used. Decoders return false for anything malformed; the caller then treats
// the peer as broken. docs/data-object-protocol.md describes every byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dataobject/data_object.h"
#include "platform/hresult.h"

namespace velmora::dataobject::wire {

constexpr std::array<std::uint8_t, 4> kMarshalMagic = {'V', 'M', 'D', 'O'};
constexpr std::uint16_t kProtocolVersion = 3;
constexpr std::size_t kTokenBytes = 16;
// sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = 107;
constexpr std::size_t kMarshalHeaderBytes = 4 + 2 + 2 + kTokenBytes;

// A frame is a 32-bit length, then that many bytes: a type byte and its
// payload. Bulk bytes travel beside the frames (a sealed memfd, a pipe), so
// no frame of a well-behaved peer comes near this bound.
constexpr std::uint32_t kMaxFrameBytes = 64 * 1024;
// A stream's bytes are copied in steps of at most this size.
constexpr std::uint32_t kMaxChunkBytes = 1024 * 1024;
// The largest global-memory block a client accepts: the largest file a
// descriptor may declare (128 GiB). The block is mapped, never copied.
constexpr std::uint64_t kMaxBlockBytes = 0x2000000000ull;
constexpr std::size_t kMaxFormatNameUnits = 1024;
// The most answers a server sends ahead with one GetDataReply.
constexpr std::uint8_t kMaxAnswersAhead = 16;

constexpr std::uint32_t kHelloFlagAsyncCapability = 1;

using Token = std::array<std::uint8_t, kTokenBytes>;

// The content of the marshal file.
struct MarshalPacket {
  std::string socket_path;  // absolute path in the user's private folder
  Token token{};
};

// Compares two tokens in time independent of where they differ, so that a
// peer cannot guess a token byte by byte.
bool TokensEqual(const Token& a, const Token& b);

std::vector<std::uint8_t> EncodeMarshalPacket(const MarshalPacket& packet);
// Accepts a packet with the right magic and version and a path of 1..107
// bytes that starts with "/" and holds no NUL; bytes after it are ignored.
bool DecodeMarshalPacket(std::span<const std::uint8_t> bytes, MarshalPacket* packet);

enum class MessageType : std::uint8_t {
  kHello = 1,           // client -> server: version, token
  kHelloReply = 2,      // hr, flags
  kGetData = 3,         // FormatRequest
  kGetDataReply = 4,    // hr, tymed, block size or stream id; a descriptor beside
  kStreamEnd = 6,       // stream id: its pipe has ended
  kStreamEndReply = 7,  // hr (S_FALSE or the source's failure), bytes sent
  kStreamRelease = 8,   // stream id; no reply
  kGetAsyncMode = 9,
  kSetAsyncMode = 10,  // u8 mode
  kStartOperation = 11,
  kInOperation = 12,
  kEndOperation = 13,  // hr, effect
  kCallReply = 14,     // hr, u32 value: the answer to 9..13
  kAnswerAhead = 15,   // index, stream id, end: a whole stream sent ahead; a pipe beside
  kTookAhead = 16,     // stream id: an answer ahead served a GetData; no reply
};

// Type 5 carried block pieces in version 1 and is refused now.
constexpr std::uint8_t kRetiredBlockData = 5;

struct Frame {
  MessageType type = MessageType::kHello;
  std::vector<std::uint8_t> payload;
};

// The 4-byte length prefix: false when it is 0 or above kMaxFrameBytes.
bool DecodeFrameLength(std::span<const std::uint8_t, 4> prefix, std::uint32_t* length);
// A whole frame body (type byte + payload) as read after its prefix.
bool DecodeFrameBody(std::span<const std::uint8_t> body, Frame* frame);
// Prefix, type and payload, ready to send.
std::vector<std::uint8_t> EncodeFrame(MessageType type, std::span<const std::uint8_t> payload);

struct Hello {
  std::uint16_t version = kProtocolVersion;
  Token token{};
};
struct HelloReply {
  HRESULT hr = S_OK;
  std::uint32_t flags = 0;
};
struct StreamEndReply {
  HRESULT hr = S_FALSE;     // S_FALSE: the whole stream was sent
  std::uint64_t bytes = 0;  // what the server put into the pipe
};
struct GetDataReply {
  HRESULT hr = S_OK;
  std::uint32_t tymed = kTymedNull;
  std::uint64_t block_size = 0;  // kTymedHGlobal
  std::uint32_t stream_id = 0;   // kTymedIStream
  // kTymedIStream: how the stream ends, when the server has already put all
  // of it into the pipe, so the client need not ask.
  std::optional<StreamEndReply> stream_end = std::nullopt;
  // How many AnswerAhead frames follow at once, each the answer to this
  // request with a later index; only after a stream that has ended.
  std::uint8_t ahead = 0;
};
// The answer to a GetData not asked yet: the same format, aspect and tymed
// as the request just answered, with the index `index`, served by a stream
// the server has already put whole into its pipe.
struct AnswerAhead {
  std::int32_t index = 0;
  std::uint32_t stream_id = 0;
  StreamEndReply end;  // hr S_FALSE: only a whole stream is sent ahead
};
struct EndOperation {
  HRESULT result = S_OK;
  std::uint32_t effect = kDropEffectNone;
};
struct CallReply {
  HRESULT hr = S_OK;
  std::uint32_t value = 0;
};

// Each Encode returns a whole frame; each Decode takes a frame's payload.
std::vector<std::uint8_t> EncodeHello(const Hello& m);
bool DecodeHello(std::span<const std::uint8_t> p, Hello* m);
std::vector<std::uint8_t> EncodeHelloReply(const HelloReply& m);
bool DecodeHelloReply(std::span<const std::uint8_t> p, HelloReply* m);
// The name may not exceed kMaxFormatNameUnits; callers check before encoding.
std::vector<std::uint8_t> EncodeGetData(const FormatRequest& m);
bool DecodeGetData(std::span<const std::uint8_t> p, FormatRequest* m);
// Only the fields of the reply's tymed are written; a failure carries none.
std::vector<std::uint8_t> EncodeGetDataReply(const GetDataReply& m);
bool DecodeGetDataReply(std::span<const std::uint8_t> p, GetDataReply* m);
std::vector<std::uint8_t> EncodeAnswerAhead(const AnswerAhead& m);
bool DecodeAnswerAhead(std::span<const std::uint8_t> p, AnswerAhead* m);
std::vector<std::uint8_t> EncodeTookAhead(std::uint32_t stream_id);
bool DecodeTookAhead(std::span<const std::uint8_t> p, std::uint32_t* stream_id);
std::vector<std::uint8_t> EncodeStreamEnd(std::uint32_t stream_id);
bool DecodeStreamEnd(std::span<const std::uint8_t> p, std::uint32_t* stream_id);
std::vector<std::uint8_t> EncodeStreamEndReply(const StreamEndReply& m);
bool DecodeStreamEndReply(std::span<const std::uint8_t> p, StreamEndReply* m);
std::vector<std::uint8_t> EncodeStreamRelease(std::uint32_t stream_id);
bool DecodeStreamRelease(std::span<const std::uint8_t> p, std::uint32_t* stream_id);
std::vector<std::uint8_t> EncodeEmpty(MessageType type);
std::vector<std::uint8_t> EncodeSetAsyncMode(bool is_async);
bool DecodeSetAsyncMode(std::span<const std::uint8_t> p, bool* is_async);
std::vector<std::uint8_t> EncodeEndOperation(const EndOperation& m);
bool DecodeEndOperation(std::span<const std::uint8_t> p, EndOperation* m);
std::vector<std::uint8_t> EncodeCallReply(const CallReply& m);
bool DecodeCallReply(std::span<const std::uint8_t> p, CallReply* m);

}  // namespace velmora::dataobject::wire
