/*
 * Turns protocol messages into little-endian bytes and back. Frame encoders chain calls on a
 * Writer, which reserves the length prefix, puts the type byte after it and patches the length in
 * Finish. On the receiving side a frame passes through DecodeFrameLength, then DecodeFrameBody,
 * whose payload goes to the decoder for its type; payload decoders read fields through a Reader in
 * the order the encoder wrote them. Several decoders fill their output before the verdict is
 * known, so its content means something only after a true return. The marshal packet has its own
 * layout, without frame prefix or type.
 */
#include "dataobject/wire.h"

#include <algorithm>
#include <cstring>

namespace velmora::dataobject::wire {
namespace {

// Little-endian writer; every frame starts with a length placeholder that
// Finish fills in.
class Writer {
 public:
  explicit Writer(MessageType type) {
    bytes_.resize(4);
    bytes_.push_back(static_cast<std::uint8_t>(type));
  }
  Writer& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(std::uint16_t v) { return Le(v, 2); }
  Writer& U32(std::uint32_t v) { return Le(v, 4); }
  Writer& U64(std::uint64_t v) { return Le(v, 8); }
  // Keeps the two's complement bit pattern: -1 goes out as four FF bytes, and Reader::I32 turns
  // them back into -1.
  Writer& I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
  Writer& Bytes(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<std::uint8_t> Finish() {
    // The length counts the type byte but not the prefix itself: a frame with a one-byte payload
    // holds 6 bytes here, so the prefix becomes 02 00 00 00.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(length >> (8 * i));
    // A member is not moved implicitly on return, so the move avoids a copy; it also leaves the
    // writer spent, so Finish comes last.
    return std::move(bytes_);
  }

 private:
  Writer& Le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// Bounds-checked little-endian reader: a read past the end sets the failure
// flag and yields zeros, so decoders check once at the end.
class Reader {
 public:
  // Borrows the bytes: the spans Take returns point into the caller's buffer and live no longer
  // than it does.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t U8() { return static_cast<std::uint8_t>(Le(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::span<const std::uint8_t> Take(std::size_t n) {
    // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (n > bytes_.size() - pos_) {
      ok_ = false;
      // Jumping to the end makes later non-empty reads fail too, instead of picking up bytes from
      // the wrong field.
      pos_ = bytes_.size();
      return {};
    }
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  std::span<const std::uint8_t> Rest() { return Take(bytes_.size() - pos_); }
  // True when every read fitted and nothing is left over.
  bool Done() const { return ok_ && pos_ == bytes_.size(); }

 private:
  std::uint64_t Le(std::size_t width) {
    auto part = Take(width);
    std::uint64_t v = 0;
    // After a failed Take the part is empty, the loop does not run and the value stays 0. Widening
    // before the shift keeps bytes above the fourth from being lost.
    for (std::size_t i = 0; i < part.size(); ++i) v |= std::uint64_t{part[i]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  // Once false it stays false, which is what lets a decoder ask Done just once after its last
  // read.
  bool ok_ = true;
};

}  // namespace

bool TokensEqual(const Token& a, const Token& b) {
  // Differences are gathered over the full length with no early exit; volatile keeps the compiler
  // from adding one.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

std::vector<std::uint8_t> EncodeMarshalPacket(const MarshalPacket& packet) {
  // Built without Writer because the packet starts with the magic. The fixed header is 4 + 2 + 2 +
  // 16 = 24 bytes, so a path of 10 bytes gives a packet of 34.
  std::vector<std::uint8_t> out(kMarshalMagic.begin(), kMarshalMagic.end());
  const auto push16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  push16(kProtocolVersion);
  push16(static_cast<std::uint16_t>(packet.socket_path.size()));
  out.insert(out.end(), packet.token.begin(), packet.token.end());
  out.insert(out.end(), packet.socket_path.begin(), packet.socket_path.end());
  return out;
}

bool DecodeMarshalPacket(std::span<const std::uint8_t> bytes, MarshalPacket* packet) {
  Reader r(bytes);
  auto magic = r.Take(4);
  // The size test must come first: a short input yields an empty span, which std::equal would
  // accept as a match.
  if (magic.size() != 4 || !std::equal(magic.begin(), magic.end(), kMarshalMagic.begin())) {
    return false;
  }
  if (r.U16() != kProtocolVersion) return false;
  const std::uint16_t path_length = r.U16();
  auto token = r.Take(kTokenBytes);
  auto path = r.Take(path_length);
  // Bytes after the packet are ignored, as a stream reader takes only what
  // it needs from a marshal stream.
  r.Rest();
  // The order matters: path[0] may be touched only once Done has shown that the path was fully
  // present and the length is known not to be 0.
  if (!r.Done() || path_length == 0 || path_length > kMaxSocketPathBytes || path[0] != '/' ||
      std::find(path.begin(), path.end(), 0) != path.end()) {
    return false;
  }
  // The output is written only after the checks, so a refused packet leaves it unchanged.
  std::copy(token.begin(), token.end(), packet->token.begin());
  packet->socket_path.assign(path.begin(), path.end());
  return true;
}

bool DecodeFrameLength(std::span<const std::uint8_t, 4> prefix, std::uint32_t* length) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{prefix[i]} << (8 * i);
  // Zero is refused because a body has at least its type byte. A prefix of 00 00 01 00 gives
  // 65536, exactly the limit, and passes; 01 00 01 00 is one too many.
  if (v == 0 || v > kMaxFrameBytes) return false;
  *length = v;
  return true;
}

bool DecodeFrameBody(std::span<const std::uint8_t> body, Frame* frame) {
  // The range and the retired value are tested on the raw byte, so the cast below yields only a
  // declared message type.
  if (body.empty() || body[0] < static_cast<std::uint8_t>(MessageType::kHello) ||
      body[0] > static_cast<std::uint8_t>(MessageType::kTookAhead) ||
      body[0] == kRetiredBlockData) {
    return false;
  }
  frame->type = static_cast<MessageType>(body[0]);
  // The body is not empty here, so skipping the type byte is valid; a body of that byte alone
  // gives an empty payload.
  frame->payload.assign(body.begin() + 1, body.end());
  return true;
}

std::vector<std::uint8_t> EncodeFrame(MessageType type, std::span<const std::uint8_t> payload) {
  return Writer(type).Bytes(payload).Finish();
}

std::vector<std::uint8_t> EncodeHello(const Hello& m) {
  return Writer(MessageType::kHello).U16(m.version).Bytes(m.token).Finish();
}

bool DecodeHello(std::span<const std::uint8_t> p, Hello* m) {
  Reader r(p);
  // The version is handed back without being compared with kProtocolVersion.
  m->version = r.U16();
  auto token = r.Take(kTokenBytes);
  // Also guards the copy: a token cut short comes back as an empty span, and Done is then false.
  if (!r.Done()) return false;
  std::copy(token.begin(), token.end(), m->token.begin());
  return true;
}

std::vector<std::uint8_t> EncodeHelloReply(const HelloReply& m) {
  return Writer(MessageType::kHelloReply).I32(m.hr).U32(m.flags).Finish();
}

bool DecodeHelloReply(std::span<const std::uint8_t> p, HelloReply* m) {
  Reader r(p);
  m->hr = r.I32();
  m->flags = r.U32();
  return r.Done();
}

std::vector<std::uint8_t> EncodeGetData(const FormatRequest& m) {
  Writer w(MessageType::kGetData);
  // The count is in UTF-16 units, not bytes: a three-unit name writes 3 and then 6 bytes.
  w.U16(m.standard).U16(static_cast<std::uint16_t>(m.name.size()));
  for (char16_t c : m.name) w.U16(static_cast<std::uint16_t>(c));
  return w.U32(m.aspect).I32(m.index).U32(m.tymed).Finish();
}

bool DecodeGetData(std::span<const std::uint8_t> p, FormatRequest* m) {
  Reader r(p);
  m->standard = r.U16();
  const std::uint16_t units = r.U16();
  // Checked before the loop, so a count of up to 65535 from the peer cannot grow the name past the
  // limit.
  if (units > kMaxFormatNameUnits) return false;
  m->name.clear();
  for (std::uint16_t i = 0; i < units; ++i) m->name.push_back(static_cast<char16_t>(r.U16()));
  m->aspect = r.U32();
  m->index = r.I32();
  m->tymed = r.U32();
  return r.Done();
}

std::vector<std::uint8_t> EncodeGetDataReply(const GetDataReply& m) {
  Writer w(MessageType::kGetDataReply);
  // A failure is sent with no medium whatever m.tymed says, since DecodeGetDataReply refuses a
  // failed hr with any other tymed.
  const std::uint32_t tymed = Failed(m.hr) ? kTymedNull : m.tymed;
  w.I32(m.hr).U32(tymed);
  if (tymed == kTymedHGlobal) w.U64(m.block_size);
  if (tymed == kTymedIStream) {
    // The flag byte tells the decoder whether the end's 12 bytes follow. A stream reply's payload
    // is thus 14 bytes without an end and 26 with one.
    w.U32(m.stream_id).U8(m.stream_end ? 1 : 0);
    if (m.stream_end) w.I32(m.stream_end->hr).U64(m.stream_end->bytes);
  }
  // This byte is written for every tymed, as the decoder reads it unconditionally; a count that
  // does not follow a whole stream is sent as 0.
  w.U8(tymed == kTymedIStream && m.stream_end && m.stream_end->hr == S_FALSE ? m.ahead : 0);
  return w.Finish();
}

bool DecodeGetDataReply(std::span<const std::uint8_t> p, GetDataReply* m) {
  Reader r(p);
  *m = GetDataReply{};
  m->hr = r.I32();
  m->tymed = r.U32();
  // The tymed decides which fields follow, so an unknown value ends the decoding here.
  switch (m->tymed) {
    case kTymedNull:
    case kTymedIStorage:
      break;
    case kTymedHGlobal:
      m->block_size = r.U64();
      break;
    case kTymedIStream: {
      m->stream_id = r.U32();
      const std::uint8_t ended = r.U8();
      if (ended > 1) return false;
      if (ended == 1) {
        StreamEndReply end;
        end.hr = r.I32();
        end.bytes = r.U64();
        // A stream end is either S_FALSE or a failure; S_OK and other success codes are refused.
        if (end.hr != S_FALSE && !Failed(end.hr)) return false;
        m->stream_end = end;
      }
      break;
    }
    default:
      return false;
  }
  if (Failed(m->hr) && m->tymed != kTymedNull) return false;
  m->ahead = r.U8();
  // Answers ahead follow only a stream that has ended whole, as a server
  // sends them, and never more than a client holds.
  if (m->ahead > kMaxAnswersAhead ||
      (m->ahead > 0 && (!m->stream_end || m->stream_end->hr != S_FALSE))) {
    return false;
  }
  return r.Done();
}

std::vector<std::uint8_t> EncodeAnswerAhead(const AnswerAhead& m) {
  return Writer(MessageType::kAnswerAhead)
      .I32(m.index)
      .U32(m.stream_id)
      .I32(m.end.hr)
      .U64(m.end.bytes)
      .Finish();
}

bool DecodeAnswerAhead(std::span<const std::uint8_t> p, AnswerAhead* m) {
  Reader r(p);
  m->index = r.I32();
  m->stream_id = r.U32();
  m->end.hr = r.I32();
  m->end.bytes = r.U64();
  // Unlike the end inside a GetDataReply, a failure is refused here too.
  return m->end.hr == S_FALSE && r.Done();
}

std::vector<std::uint8_t> EncodeTookAhead(std::uint32_t stream_id) {
  return Writer(MessageType::kTookAhead).U32(stream_id).Finish();
}

bool DecodeTookAhead(std::span<const std::uint8_t> p, std::uint32_t* stream_id) {
  Reader r(p);
  *stream_id = r.U32();
  return r.Done();
}

std::vector<std::uint8_t> EncodeStreamEnd(std::uint32_t stream_id) {
  return Writer(MessageType::kStreamEnd).U32(stream_id).Finish();
}

bool DecodeStreamEnd(std::span<const std::uint8_t> p, std::uint32_t* stream_id) {
  Reader r(p);
  *stream_id = r.U32();
  return r.Done();
}

std::vector<std::uint8_t> EncodeStreamEndReply(const StreamEndReply& m) {
  return Writer(MessageType::kStreamEndReply).I32(m.hr).U64(m.bytes).Finish();
}

bool DecodeStreamEndReply(std::span<const std::uint8_t> p, StreamEndReply* m) {
  Reader r(p);
  m->hr = r.I32();
  m->bytes = r.U64();
  // A stream ends with S_FALSE or with the source's failure.
  return r.Done() && (m->hr == S_FALSE || Failed(m->hr));
}

std::vector<std::uint8_t> EncodeStreamRelease(std::uint32_t stream_id) {
  return Writer(MessageType::kStreamRelease).U32(stream_id).Finish();
}

bool DecodeStreamRelease(std::span<const std::uint8_t> p, std::uint32_t* stream_id) {
  Reader r(p);
  *stream_id = r.U32();
  return r.Done();
}

// For messages without payload: five bytes, a length of 1 and the type.
std::vector<std::uint8_t> EncodeEmpty(MessageType type) { return Writer(type).Finish(); }

std::vector<std::uint8_t> EncodeSetAsyncMode(bool is_async) {
  return Writer(MessageType::kSetAsyncMode).U8(is_async ? 1 : 0).Finish();
}

bool DecodeSetAsyncMode(std::span<const std::uint8_t> p, bool* is_async) {
  Reader r(p);
  // Only 0 and 1 are valid. A 2 still stores true below, but the function returns false.
  const std::uint8_t v = r.U8();
  *is_async = v != 0;
  return r.Done() && v <= 1;
}

std::vector<std::uint8_t> EncodeEndOperation(const EndOperation& m) {
  return Writer(MessageType::kEndOperation).I32(m.result).U32(m.effect).Finish();
}

bool DecodeEndOperation(std::span<const std::uint8_t> p, EndOperation* m) {
  Reader r(p);
  // Both fields take any value; only a payload that is not exactly 8 bytes is refused.
  m->result = r.I32();
  m->effect = r.U32();
  return r.Done();
}

std::vector<std::uint8_t> EncodeCallReply(const CallReply& m) {
  return Writer(MessageType::kCallReply).I32(m.hr).U32(m.value).Finish();
}

bool DecodeCallReply(std::span<const std::uint8_t> p, CallReply* m) {
  Reader r(p);
  m->hr = r.I32();
  m->value = r.U32();
  return r.Done();
}

}  // namespace velmora::dataobject::wire
