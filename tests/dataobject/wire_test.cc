// The byte encoding of the data-object protocol: round trips, and the
// malformed input each decoder must refuse.
#include "dataobject/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::dataobject::wire {
namespace {

// Strips the framing the encoders put in front, because the message decoders take the payload
// alone. The frame must hold at least five bytes, or begin() + 5 lies past its end.
std::vector<std::uint8_t> Payload(const std::vector<std::uint8_t>& frame) {
  // Prefix (4) and type (1) come first.
  return std::vector<std::uint8_t>(frame.begin() + 5, frame.end());
}

MarshalPacket SamplePacket() {
  MarshalPacket p;
  p.socket_path = "/run/user/1000/velmora/Velmora.DataObject.0123456789abcdef";
  // Gives neighbouring bytes different values (0, 7, 14, ...), so a token copied from a wrong
  // offset or cut short compares unequal. An all-zero token would hide that.
  for (std::size_t i = 0; i < p.token.size(); ++i) p.token[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

TEST(MarshalPacketTest, RoundTripsAndIgnoresTrailingBytes) {
  const MarshalPacket p = SamplePacket();
  std::vector<std::uint8_t> bytes = EncodeMarshalPacket(p);
  // The encoding is exactly the header plus the path bytes, with no terminator, so the decoder has
  // to find the path's end from the length in the packet.
  EXPECT_EQ(bytes.size(), kMarshalHeaderBytes + p.socket_path.size());
  // The decoder may be handed a buffer larger than the packet. Whatever follows the path must
  // neither cause a refusal nor end up in socket_path.
  for (int padding : {0, 1, 4096}) {
    std::vector<std::uint8_t> padded = bytes;
    padded.resize(bytes.size() + padding, 0);
    MarshalPacket out;
    ASSERT_TRUE(DecodeMarshalPacket(padded, &out)) << padding;
    EXPECT_EQ(out.socket_path, p.socket_path);
    EXPECT_EQ(out.token, p.token);
  }
}

TEST(MarshalPacketTest, RefusesMalformedPackets) {
  const std::vector<std::uint8_t> good = EncodeMarshalPacket(SamplePacket());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Works on a copy of the valid packet, so each case built this way differs from an accepted one
  // in a single byte and can be refused for that byte alone. Offset 0 is in the magic, 4 is the
  // version and 6 is in the path length; the sample path has 58 bytes, so 0xFF there claims more
  // than the packet holds.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  MarshalPacket relative = SamplePacket();
  relative.socket_path = "velmora/socket";
  MarshalPacket with_nul = SamplePacket();
  // std::string keeps its full length across the NUL, while a C string reader would see only
  // "/run/".
  with_nul.socket_path[5] = '\0';
  MarshalPacket too_long = SamplePacket();
  // One byte over the limit. The leading slash keeps the path absolute, so only the length rule
  // can refuse it.
  too_long.socket_path = "/" + std::string(kMaxSocketPathBytes, 'a');
  MarshalPacket empty_path = SamplePacket();
  empty_path.socket_path.clear();
  const Case cases[] = {
      {"empty", {}},
      {"magic", with(0, 'X')},
      {"the first version", with(4, 1)},
      {"the second version", with(4, 2)},
      {"a later version", with(4, 4)},
      {"path longer than the packet", with(6, 0xFF)},
      {"truncated token", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
      {"relative path", EncodeMarshalPacket(relative)},
      {"NUL in path", EncodeMarshalPacket(with_nul)},
      {"path too long for a socket", EncodeMarshalPacket(too_long)},
      {"empty path", EncodeMarshalPacket(empty_path)},
  };
  for (const Case& c : cases) {
    MarshalPacket out;
    EXPECT_FALSE(DecodeMarshalPacket(c.bytes, &out)) << c.what;
  }
}

TEST(FrameTest, LengthPrefixIsBounded) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  // Both ends of the range are inclusive: 1 and kMaxFrameBytes pass, and their outer neighbours
  // fail. Zero is no valid length, since a body starts with its type byte.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{kMaxFrameBytes, true},
                       Case{kMaxFrameBytes + 1, false}, Case{0xFFFFFFFFu, false}}) {
    std::uint8_t prefix[4];
    // The prefix is little-endian: a length of 1 becomes the bytes 1, 0, 0, 0.
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<std::uint8_t>(c.length >> (8 * i));
    std::uint32_t out = 0;
    EXPECT_EQ(DecodeFrameLength(std::span<const std::uint8_t, 4>(prefix), &out), c.ok) << c.length;
  }
  Frame frame;
  EXPECT_FALSE(DecodeFrameBody(std::vector<std::uint8_t>{0}, &frame));
  EXPECT_FALSE(DecodeFrameBody(std::vector<std::uint8_t>{17}, &frame));
  // The type that carried block pieces in the first version.
  EXPECT_FALSE(DecodeFrameBody(std::vector<std::uint8_t>{5, 1}, &frame));
  // The first byte of the body is the type, and the rest becomes the payload unchanged.
  ASSERT_TRUE(DecodeFrameBody(std::vector<std::uint8_t>{14, 1, 2}, &frame));
  EXPECT_EQ(frame.type, MessageType::kCallReply);
  EXPECT_EQ(frame.payload, (std::vector<std::uint8_t>{1, 2}));
}

TEST(MessagesTest, RoundTrip) {
  // The tymed value 13 is 1 | 4 | 8, a request that accepts a memory block, a stream or a storage.
  FormatRequest f = FormatRequest::Registered(u"FileContents", 3, 13);
  FormatRequest g;
  ASSERT_TRUE(DecodeGetData(Payload(EncodeGetData(f)), &g));
  EXPECT_EQ(g.name, f.name);
  EXPECT_EQ(g.index, 3);
  EXPECT_EQ(g.tymed, 13u);
  // Registered was given no aspect, so this checks that its default survives the trip too.
  EXPECT_EQ(g.aspect, kDvAspectContent);

  // Covers each medium, a stream with and without its end in the same reply, and a failure. Fields
  // that a case's medium does not use stay at their defaults, which is why comparing all of them
  // below is valid.
  for (const GetDataReply& r :
       {GetDataReply{S_OK, kTymedHGlobal, 300ull << 20, 0}, GetDataReply{S_OK, kTymedIStream, 0, 9},
        GetDataReply{S_OK, kTymedIStream, 0, 9, StreamEndReply{S_FALSE, 16384}},
        GetDataReply{S_OK, kTymedIStream, 0, 9, StreamEndReply{E_FAIL, 3}},
        GetDataReply{S_OK, kTymedIStorage, 0, 0}, GetDataReply{DV_E_FORMATETC, kTymedNull, 0, 0}}) {
    GetDataReply out;
    ASSERT_TRUE(DecodeGetDataReply(Payload(EncodeGetDataReply(r)), &out)) << r.tymed;
    EXPECT_EQ(out.hr, r.hr);
    EXPECT_EQ(out.tymed, r.tymed);
    EXPECT_EQ(out.block_size, r.block_size);
    EXPECT_EQ(out.stream_id, r.stream_id);
    // Must be an ASSERT, because the block below dereferences out.stream_end whenever r has one.
    ASSERT_EQ(out.stream_end.has_value(), r.stream_end.has_value());
    if (r.stream_end) {
      EXPECT_EQ(out.stream_end->hr, r.stream_end->hr);
      EXPECT_EQ(out.stream_end->bytes, r.stream_end->bytes);
    }
  }

  // 5ull << 32 has nothing in its low 32 bits, so a count truncated to 32 bits would come back as
  // 0.
  for (const StreamEndReply& r : {StreamEndReply{S_FALSE, 5ull << 32}, StreamEndReply{E_FAIL, 7}}) {
    StreamEndReply out;
    ASSERT_TRUE(DecodeStreamEndReply(Payload(EncodeStreamEndReply(r)), &out)) << r.hr;
    EXPECT_EQ(out.hr, r.hr);
    EXPECT_EQ(out.bytes, r.bytes);
  }
  std::uint32_t id = 0;
  ASSERT_TRUE(DecodeStreamEnd(Payload(EncodeStreamEnd(42)), &id));
  EXPECT_EQ(id, 42u);
  // Reuses id with a different value, so a decoder that left it untouched would still show 42 and
  // fail.
  ASSERT_TRUE(DecodeTookAhead(Payload(EncodeTookAhead(43)), &id));
  EXPECT_EQ(id, 43u);

  GetDataReply with_ahead;
  ASSERT_TRUE(DecodeGetDataReply(
      Payload(EncodeGetDataReply(
          {S_OK, kTymedIStream, 0, 9, StreamEndReply{S_FALSE, 100}, kMaxAnswersAhead})),
      &with_ahead));
  // The limit itself is accepted, on a stream that ended with S_FALSE.
  EXPECT_EQ(with_ahead.ahead, kMaxAnswersAhead);
  AnswerAhead ahead;
  ASSERT_TRUE(
      DecodeAnswerAhead(Payload(EncodeAnswerAhead({7, 10, {S_FALSE, 5ull << 32}})), &ahead));
  EXPECT_EQ(ahead.index, 7);
  EXPECT_EQ(ahead.stream_id, 10u);
  EXPECT_EQ(ahead.end.bytes, 5ull << 32);

  EndOperation end;
  ASSERT_TRUE(DecodeEndOperation(Payload(EncodeEndOperation({kHrCancelled, 1})), &end));
  EXPECT_EQ(end.result, kHrCancelled);
  EXPECT_EQ(end.effect, 1u);
}

TEST(MessagesTest, RefusesMalformedPayloads) {
  // Spells payloads out by hand, to reach shapes the encoder does not produce. Integers are
  // little-endian: 0x05, 0x40, 0x00, 0x80 is E_FAIL, 0x80004005.
  auto bytes = [](std::initializer_list<int> b) {
    std::vector<std::uint8_t> v;
    for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
    return v;
  };
  GetDataReply reply;
  // A failure that still names a medium, an unknown medium, a short or a
  // long payload.
  EXPECT_FALSE(DecodeGetDataReply(
      bytes({0x05, 0x40, 0x00, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), &reply));
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 2, 0, 0, 0}), &reply));
  // A block reply whose size field is cut to one byte.
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 1, 0, 0, 0, 5}), &reply));
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 8, 0, 0, 0, 0, 0}), &reply));
  // Answers ahead: more than a client holds, or after anything but a
  // stream that has ended.
  EXPECT_FALSE(DecodeGetDataReply(
      Payload(EncodeGetDataReply({S_OK, kTymedIStream, 0, 1, StreamEndReply{S_FALSE, 0},
                                  static_cast<std::uint8_t>(kMaxAnswersAhead + 1)})),
      &reply));
  // Stream 1 with end flag 0, so still open, yet followed by an `ahead` of 1.
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 1}), &reply));
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 8, 0, 0, 0, 1}), &reply));
  // ... nor after a stream that failed (E_FAIL after 3 bytes), which the
  // encoder never sends either.
  EXPECT_FALSE(DecodeGetDataReply(bytes({0,    0,    0,    0,    4, 0, 0, 0, 1, 0, 0, 0, 1,
                                         0x05, 0x40, 0x00, 0x80, 3, 0, 0, 0, 0, 0, 0, 0, 1}),
                                  &reply));
  EXPECT_EQ(
      Payload(EncodeGetDataReply({S_OK, kTymedIStream, 0, 1, StreamEndReply{E_FAIL, 3}, 1})).back(),
      0);
  // A failing reply is its hr, tymed 0 and the `ahead` byte 0: nine bytes,
  // whatever else the reply held.
  EXPECT_EQ(Payload(EncodeGetDataReply({DV_E_FORMATETC, kTymedHGlobal, 5, 0})),
            bytes({0x64, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(DecodeGetDataReply(bytes({0x64, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0}), &reply));
  EXPECT_EQ(reply.hr, DV_E_FORMATETC);
  // The same failure without its last byte: a missing `ahead` is refused, not read as 0.
  EXPECT_FALSE(DecodeGetDataReply(bytes({0x64, 0x00, 0x04, 0x80, 0, 0, 0, 0}), &reply));
  AnswerAhead ahead;
  // Stricter than a plain stream end, which may carry a failure: an answer ahead is accepted only
  // with S_FALSE.
  for (HRESULT end : {S_OK, E_FAIL}) {
    EXPECT_FALSE(DecodeAnswerAhead(Payload(EncodeAnswerAhead({1, 2, {end, 3}})), &ahead)) << end;
  }
  // A stream whose end flag is neither 0 nor 1, or that ends with S_OK.
  EXPECT_FALSE(DecodeGetDataReply(bytes({0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2}), &reply));
  EXPECT_FALSE(DecodeGetDataReply(
      Payload(EncodeGetDataReply({S_OK, kTymedIStream, 0, 1, StreamEndReply{S_OK, 0}})), &reply));

  // A stream ends with S_FALSE or a failure, never with S_OK; the count is
  // 64 bits.
  StreamEndReply end;
  EXPECT_FALSE(DecodeStreamEndReply(Payload(EncodeStreamEndReply({S_OK, 1})), &end));
  // S_FALSE followed by a four-byte count, where eight bytes are needed.
  EXPECT_FALSE(DecodeStreamEndReply(bytes({1, 0, 0, 0, 1, 0, 0, 0}), &end));
  std::uint32_t id = 0;
  EXPECT_FALSE(DecodeStreamEnd(bytes({1, 0, 0}), &id));

  FormatRequest f;
  // One unit over the limit, with the other fields at their defaults.
  FormatRequest long_name =
      FormatRequest::Registered(std::u16string(kMaxFormatNameUnits + 1, u'x'));
  EXPECT_FALSE(DecodeGetData(Payload(EncodeGetData(long_name)), &f));
  // A name length that runs past the payload.
  EXPECT_FALSE(DecodeGetData(bytes({0, 0, 10, 0, 65, 0}), &f));

  bool mode = false;
  // The mode is one byte that must be 0 or 1; other values are not taken as true.
  EXPECT_FALSE(DecodeSetAsyncMode(bytes({2}), &mode));
  EXPECT_FALSE(DecodeSetAsyncMode(bytes({}), &mode));
}

TEST(TokenTest, ComparesWholeToken) {
  Token a{};
  Token b{};
  EXPECT_TRUE(TokensEqual(a, b));
  // The first, an inner and the last byte: a comparison that stops early or skips the end would
  // miss one of them.
  for (std::size_t i : {std::size_t{0}, std::size_t{7}, kTokenBytes - 1}) {
    // Resets b, so exactly one byte differs in each round.
    b = a;
    b[i] = 1;
    EXPECT_FALSE(TokensEqual(a, b)) << i;
  }
}

}  // namespace
}  // namespace velmora::dataobject::wire
