// Fuzzes the decoders of the data-object protocol, which read bytes from a
// peer process (and the marshal file). A decoded value must encode back to
// bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dataobject/wire.h"

using namespace velmora::dataobject;

namespace {

// Aborts instead of using assert, so the checks still run when NDEBUG is defined and a broken
// promise ends the run as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Skips the four length bytes and the one type byte, since the payload decoders take neither. The
// frame must hold at least five bytes. The span only points into `frame`, so a temporary passed
// here lasts just to the end of the calling expression, which is why each call sits directly
// inside a decoder's argument list.
std::span<const std::uint8_t> PayloadOf(const std::vector<std::uint8_t>& frame) {
  return std::span<const std::uint8_t>(frame).subspan(5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> p(data + 1, size - 1);
  // The remainder picks the decoder, so a first byte of 11 runs case 3, and a remainder of 7 lands
  // in default.
  switch (data[0] % 8) {
    case 0: {
      wire::MarshalPacket packet;
      if (wire::DecodeMarshalPacket(p, &packet)) {
        wire::MarshalPacket again;
        // A marshal packet has no frame header, so it is decoded again whole, without PayloadOf.
        Check(wire::DecodeMarshalPacket(wire::EncodeMarshalPacket(packet), &again));
        Check(again.socket_path == packet.socket_path && again.token == packet.token);
        Check(packet.socket_path.size() <= wire::kMaxSocketPathBytes);
      }
      break;
    }
    case 1: {
      wire::Frame frame;
      // first<4>() needs four bytes to be present.
      if (p.size() >= 4) {
        std::uint32_t length = 0;
        if (wire::DecodeFrameLength(p.first<4>(), &length)) Check(length <= wire::kMaxFrameBytes);
      }
      // The body still starts with its type byte: a body of 10 bytes must give a payload of 9.
      if (wire::DecodeFrameBody(p, &frame)) Check(frame.payload.size() + 1 == p.size());
      break;
    }
    case 2: {
      FormatRequest f;
      if (wire::DecodeGetData(p, &f)) {
        FormatRequest g;
        Check(wire::DecodeGetData(PayloadOf(wire::EncodeGetData(f)), &g));
        Check(g.name == f.name && g.standard == f.standard && g.index == f.index &&
              g.tymed == f.tymed && g.aspect == f.aspect);
      }
      break;
    }
    case 3: {
      wire::GetDataReply r;
      if (wire::DecodeGetDataReply(p, &r)) {
        wire::GetDataReply s;
        Check(wire::DecodeGetDataReply(PayloadOf(wire::EncodeGetDataReply(r)), &s));
        // Comparing has_value() here is what allows s.stream_end to be dereferenced below once
        // r.stream_end is known to be set.
        Check(s.hr == r.hr && s.tymed == r.tymed && s.block_size == r.block_size &&
              s.stream_id == r.stream_id && s.stream_end.has_value() == r.stream_end.has_value() &&
              s.ahead == r.ahead);
        // Answers may be announced ahead only together with the stream's end.
        Check(r.ahead <= wire::kMaxAnswersAhead && (r.ahead == 0 || r.stream_end.has_value()));
        if (r.stream_end) {
          Check(s.stream_end->hr == r.stream_end->hr && s.stream_end->bytes == r.stream_end->bytes);
        }
      }
      break;
    }
    case 4: {
      wire::StreamEndReply r;
      if (wire::DecodeStreamEndReply(p, &r)) {
        // S_OK must never come out as the end of a stream.
        Check(r.hr == velmora::S_FALSE || velmora::Failed(r.hr));
        wire::StreamEndReply s;
        Check(wire::DecodeStreamEndReply(PayloadOf(wire::EncodeStreamEndReply(r)), &s));
        Check(s.hr == r.hr && s.bytes == r.bytes);
      }
      break;
    }
    case 5: {
      std::uint32_t id = 0;
      if (wire::DecodeStreamEnd(p, &id)) {
        std::uint32_t again = 0;
        Check(wire::DecodeStreamEnd(PayloadOf(wire::EncodeStreamEnd(id)), &again) && again == id);
      }
      wire::AnswerAhead a;
      if (wire::DecodeAnswerAhead(p, &a)) {
        // Stricter than StreamEndReply: a failure code is not accepted here.
        Check(a.end.hr == velmora::S_FALSE);
        wire::AnswerAhead b;
        Check(wire::DecodeAnswerAhead(PayloadOf(wire::EncodeAnswerAhead(a)), &b));
        Check(b.index == a.index && b.stream_id == a.stream_id && b.end.bytes == a.end.bytes);
      }
      break;
    }
    case 6: {
      // These results are ignored; the decoders only have to survive the bytes.
      wire::Hello h;
      wire::HelloReply hr;
      wire::CallReply c;
      wire::EndOperation e;
      bool mode = false;
      std::uint32_t id = 0;
      wire::DecodeHello(p, &h);
      wire::DecodeHelloReply(p, &hr);
      wire::DecodeCallReply(p, &c);
      wire::DecodeEndOperation(p, &e);
      wire::DecodeSetAsyncMode(p, &mode);
      wire::DecodeStreamRelease(p, &id);
      wire::DecodeTookAhead(p, &id);
      break;
    }
    default: {
      wire::Token a{};
      wire::Token b{};
      // The first a.size() bytes fill a, the next ones b, and the rest are ignored. Short input
      // leaves zeros, so an empty one compares two equal tokens.
      for (std::size_t i = 0; i < p.size() && i < 2 * a.size(); ++i) {
        (i < a.size() ? a[i] : b[i - a.size()]) = p[i];
      }
      Check(wire::TokensEqual(a, b) == (a == b));
      break;
    }
  }
  return 0;
}
