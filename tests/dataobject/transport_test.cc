// The dropped data object across a real socket: the client of the platform
// layer against the host's DropServer (in this process and in a child
// process), and against a hostile peer that breaks the protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "dataobject/channel.h"
#include "dataobject/client.h"
#include "dataobject/media.h"
#include "dataobject/token.h"
#include "dataobject/wire.h"
#include "host/serving/drop_server.h"
#include "platform/files.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "platform/unix_socket.h"
#include "tests/temp_dir.h"

namespace velmora {
namespace {

using dataobject::DataObject;
using dataobject::FormatRequest;
using dataobject::Medium;
using host::DropServer;
using host::Offer;
using host::ServerOptions;
namespace wire = dataobject::wire;
using namespace std::chrono_literals;

// The three values are 1, 4 and 8, so a request that takes whichever medium the source offers goes
// out as tymed 13, the number the peer written from the protocol document records further down.
constexpr std::uint32_t kAnyMedium =
    dataobject::kTymedHGlobal | dataobject::kTymedIStream | dataobject::kTymedIStorage;

// Content in which shifted or repeated bytes show. With i * 31 alone the bytes would repeat after
// 256; i / 251 breaks that: byte 0 is 0, while byte 256 is 7936 + 1, which is 1 in one byte. A
// shorter pattern is the beginning of a longer one, so Pattern(20'000) is what must arrive of
// Pattern(50'000) when the source ends after 20,000 bytes.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

// Leaves the medium at Offer's default, which the client sees as an HGLOBAL.
Offer BlockOffer(std::vector<std::uint8_t> bytes) {
  Offer o;
  o.bytes = std::move(bytes);
  return o;
}

Offer StreamOffer(std::vector<std::uint8_t> bytes) {
  Offer o;
  o.medium = Offer::Medium::kStream;
  o.bytes = std::move(bytes);
  return o;
}

// With no tymed given, the request accepts a block, a stream or a storage, and the offer decides
// which one comes back.
FormatRequest Contents(std::int32_t index, std::uint32_t tymed = kAnyMedium) {
  return FormatRequest::Registered(u"FileContents", index, tymed);
}

// results and counts grow together, so the last entry of both describes the call that ended the
// reading.
struct ReadLog {
  std::vector<std::uint8_t> bytes;
  std::vector<HRESULT> results;  // one per Read call
  std::vector<std::uint32_t> counts;
};

// Reads until S_FALSE or a failure, at most `limit` calls.
ReadLog ReadAll(platform::ByteStream* stream, std::uint32_t buffer_size, int limit = 10000) {
  ReadLog log;
  std::vector<std::uint8_t> buffer(buffer_size);
  // The bound keeps a stream that goes on answering S_OK with nothing from holding the test
  // forever.
  for (int i = 0; i < limit; ++i) {
    std::uint32_t n = 0;
    const HRESULT hr = stream->Read(buffer.data(), buffer_size, &n);
    log.results.push_back(hr);
    log.counts.push_back(n);
    // The bytes are kept whatever the call returned, so a failure that also delivered data would
    // show in the log.
    log.bytes.insert(log.bytes.end(), buffer.begin(), buffer.begin() + n);
    if (hr != S_OK) break;
  }
  return log;
}

// Runs a DropServer in this process. A test puts its offers into configure_, then calls
// StartServer, then Connect; the offers are registered before the server starts.
class TransportTest : public ::testing::Test {
 protected:
  // May be called again within one test: the new server replaces the old one, so a table's next
  // case begins with an empty record.
  void StartServer(ServerOptions options = {}) {
    server_ = std::make_unique<DropServer>(std::move(options));
    configure_(*server_);
    ASSERT_EQ(server_->Start(), S_OK);
  }
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A test that must not
  // go on with a null object checks the result itself.
  std::unique_ptr<DataObject> Connect() {
    std::unique_ptr<DataObject> object;
    EXPECT_EQ(dataobject::ConnectDataObject(server_->MarshalBytes(), &object), S_OK);
    return object;
  }

  // The default offers nothing, which is enough for the tests of connecting and of the async
  // calls.
  std::function<void(DropServer&)> configure_ = [](DropServer&) {};
  std::unique_ptr<DropServer> server_;
};

// A stream small enough is put into its new pipe before the answer, in one
// write and without waiting: a pipe that cannot take it whole is a failure,
// never a wait for a reader that has not been handed the pipe yet.
TEST(NewPipeTest, TakesWhatFitsAtOnceAndRefusesTheRestWithoutWaiting) {
  platform::File reader;
  platform::File writer;
  ASSERT_EQ(dataobject::NewStreamPipe(&reader, &writer, 100), S_OK);
  std::vector<std::uint8_t> bytes(16 * 1024);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  ASSERT_EQ(dataobject::FillNewPipe(writer.Descriptor(), bytes), S_OK);
  // One byte more than was written, so that a pipe holding too much would show in the count.
  std::vector<std::uint8_t> got(bytes.size() + 1);
  ASSERT_EQ(::read(reader.Descriptor(), got.data(), got.size()),
            static_cast<ssize_t>(bytes.size()));
  got.pop_back();
  EXPECT_EQ(got, bytes);

  constexpr HRESULT kTooMuch = HResultFromWin32(win32::kInsufficientBuffer);
  // The pipe has been emptied by the read above, so this refusal comes from the size alone: one
  // byte more than a new pipe takes.
  const std::vector<std::uint8_t> over(dataobject::kNewPipeTakesAtOnce + 1);
  EXPECT_EQ(dataobject::FillNewPipe(writer.Descriptor(), over), kTooMuch);
  // A pipe already holding something takes a whole 64 KiB no more.
  ASSERT_EQ(dataobject::FillNewPipe(writer.Descriptor(), bytes), S_OK);
  const std::vector<std::uint8_t> full(dataobject::kNewPipeTakesAtOnce);
  // Nobody reads while this thread writes, so a write that waited for room would hang here; the
  // time limit also catches one that gives up after a while.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dataobject::FillNewPipe(writer.Descriptor(), full), kTooMuch);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// From a file the same holds, whether splice moves the file's pages or the
// bytes are read and written: all of a file that fits, never a wait at a
// pipe that cannot take it, and a file shorter than its size is a failure.
TEST(NewPipeTest, TakesAFileThatFitsAndRefusesOneThatDoesNotWithoutWaiting) {
  const testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto bytes_of = [](std::size_t size) {
    const auto p = Pattern(size);
    return std::string(p.begin(), p.end());
  };
  struct Case {
    const char* what;
    std::size_t file_bytes;
    std::size_t asked;
    std::size_t already_in_pipe;
    HRESULT result;
  };
  constexpr HRESULT kTooMuch = HResultFromWin32(win32::kInsufficientBuffer);
  // The third case finds 4096 bytes already in the pipe, so a full load no longer fits. The last
  // one asks for 2000 bytes of a file that has 1000.
  const Case cases[] = {
      {"a small file", 16 * 1024 + 5, 16 * 1024 + 5, 0, S_OK},
      {"as much as an empty pipe takes", dataobject::kNewPipeTakesAtOnce,
       dataobject::kNewPipeTakesAtOnce, 0, S_OK},
      {"more than the pipe has room for", dataobject::kNewPipeTakesAtOnce,
       dataobject::kNewPipeTakesAtOnce, 4096, kTooMuch},
      {"a file shorter than its size", 1000, 2000, 0, STG_E_INVALIDFUNCTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::File source;
    std::uint64_t size = 0;
    dir.Write(c.what, bytes_of(c.file_bytes));
    ASSERT_EQ(platform::OpenFileForReading(dir.File16(c.what), &source, &size), S_OK);
    platform::File reader;
    platform::File writer;
    ASSERT_EQ(dataobject::NewStreamPipe(&reader, &writer, c.asked), S_OK);
    ASSERT_EQ(dataobject::FillNewPipe(writer.Descriptor(), Pattern(c.already_in_pipe)), S_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dataobject::FillNewPipeFromFile(writer.Descriptor(), source.Descriptor(), c.asked),
              c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // What a refused fill left in the pipe is not looked at.
    if (c.result != S_OK) continue;
    // Closing the write end lets the loop below see the end of the pipe; with it open, the read
    // after the last byte would wait forever.
    writer = platform::File();
    // The spare byte would catch a fill that put in more than was asked. It also keeps the length
    // of the last read above 0, so that a return of 0 means the end of the pipe and not a full
    // buffer.
    std::vector<std::uint8_t> got(c.asked + 1);
    std::size_t total = 0;
    for (ssize_t n;
         (n = ::read(reader.Descriptor(), got.data() + total, got.size() - total)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    got.resize(total);
    EXPECT_EQ(got, Pattern(c.file_bytes));
  }
}

// The server's buffered reading of requests: frames that arrive together,
// and frames that arrive in pieces, come out one by one and whole; the
// limits and the end of the peer are told as by ReceiveFrame.
TEST(FrameReaderTest, FramesComeOutWholeHoweverTheyArrive) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UnixSocket ours(pair[0]);
  platform::UnixSocket peer(pair[1]);
  const std::vector<std::uint8_t> small = {1, 2, 3};
  const std::vector<std::uint8_t> large(10000, 7);
  // A frame adds 5 bytes to its payload, a 4-byte length and the type, so the three make 8 +
  // 10,005 + 8 = 10,021 bytes. They are first sent before anything reads, so they have to fit the
  // socket's buffer.
  std::vector<std::uint8_t> sent;
  for (const auto* payload : {&small, &large, &small}) {
    const auto frame = wire::EncodeFrame(wire::MessageType::kGetData, *payload);
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  dataobject::FrameReader reader(ours, 64 * 1024);
  // All three at once, then again a byte at a time.
  ASSERT_EQ(peer.SendAll(sent.data(), sent.size()), S_OK);
  // Runs beside the reading loop, so that Next meets frames of which only a part has come. The
  // pause gives the first round time to be read before the single bytes start.
  std::thread trickle([&] {
    std::this_thread::sleep_for(20ms);
    for (const std::uint8_t byte : sent) ASSERT_EQ(peer.SendAll(&byte, 1), S_OK);
  });
  for (int round = 0; round < 2; ++round) {
    // The small frame behind the large one shows that bytes read past the end of one frame are
    // kept for the next.
    for (const auto* payload : {&small, &large, &small}) {
      wire::Frame frame;
      ASSERT_EQ(reader.Next(5000, &frame), S_OK);
      EXPECT_EQ(frame.type, wire::MessageType::kGetData);
      EXPECT_EQ(frame.payload, *payload);
    }
  }
  // The checks below need a quiet socket: with every byte sent and taken, a Next with nothing to
  // read must time out.
  trickle.join();

  wire::Frame frame;
  EXPECT_EQ(reader.Next(50, &frame), platform::kHrTimeout);
  const std::uint8_t too_long[4] = {0x01, 0x00, 0x01, 0x00};  // 65,537 bytes
  // The limit is 65,536 and the length alone is enough for the refusal: no body is sent after it.
  ASSERT_EQ(peer.SendAll(too_long, sizeof too_long), S_OK);
  EXPECT_EQ(reader.Next(5000, &frame), kHrInvalidData);

  // A new reader holds none of the first one's buffered bytes, and the four bytes of the refused
  // length have already left the socket, so the end of the peer is what it meets.
  dataobject::FrameReader fresh(ours, 64 * 1024);
  peer.Shutdown();
  EXPECT_EQ(fresh.Next(5000, &frame), RPC_E_DISCONNECTED);
}

TEST_F(TransportTest, GlobalBlocksArriveWhole) {
  const auto small = Pattern(100);
  const auto large = Pattern(3 * 1024 * 1024 + 17);  // several pieces
  configure_ = [&](DropServer& s) {
    s.OfferRegistered(u"FileGroupDescriptorW", -1, BlockOffer(small));
    s.OfferStandard(dataobject::kCfDib, -1, BlockOffer(large));
    // A block of 0 bytes is still a block: the client must report an HGLOBAL with nothing in it,
    // not a null medium.
    s.OfferStandard(dataobject::kCfHDrop, -1, BlockOffer({}));
  };
  StartServer();
  auto object = Connect();
  ASSERT_TRUE(object);
  // One Medium serves the three calls, so an answer must replace what the one before it left, down
  // to the empty block at the end.
  Medium m;
  // Registered names match regardless of ASCII letter case.
  ASSERT_EQ(object->GetData(FormatRequest::Registered(u"filegroupdescriptorw"), &m), S_OK);
  EXPECT_EQ(m.tymed, dataobject::kTymedHGlobal);
  EXPECT_EQ(m.hglobal, small);
  ASSERT_EQ(object->GetData(FormatRequest::Standard(dataobject::kCfDib), &m), S_OK);
  EXPECT_EQ(m.hglobal, large);
  ASSERT_EQ(object->GetData(FormatRequest::Standard(dataobject::kCfHDrop), &m), S_OK);
  EXPECT_EQ(m.tymed, dataobject::kTymedHGlobal);
  EXPECT_TRUE(m.hglobal.empty());
  EXPECT_EQ(server_->record().get_data.size(), 3u);
}

TEST_F(TransportTest, StreamsKeepReadSemantics) {
  // 3,155,728 bytes, not a multiple of the read sizes used here, so the content cannot be read in
  // full buffers alone.
  const auto content = Pattern(3 * 1024 * 1024 + 10'000);
  struct Case {
    const char* what;
    std::uint32_t chunk;   // the server's piece size (0: as fast as it can)
    std::uint32_t buffer;  // the client's read size
    std::chrono::milliseconds delay;
  };
  // In the third case the server's pieces are smaller than the buffer, so reads may come back
  // short. In the last one a buffer of 3 MiB gets at most 1 MiB per call, so the content takes at
  // least four reads.
  const Case cases[] = {
      {"small reads", 0, 4096, 0ms},
      {"reads of a whole step", 0, 1024 * 1024, 0ms},
      {"a source slower than the reader", 700'000, 1024 * 1024, 5ms},
      {"reads larger than a step", 0, 3 * 1024 * 1024, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing the case by reference works because StartServer runs the function within the same
    // round.
    configure_ = [&](DropServer& s) {
      Offer o = StreamOffer(content);
      o.chunk_bytes = c.chunk;
      o.chunk_delay = c.delay;
      s.OfferRegistered(u"FileContents", 0, std::move(o));
    };
    StartServer();
    auto object = Connect();
    ASSERT_TRUE(object);
    Medium m;
    ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
    ASSERT_EQ(m.tymed, dataobject::kTymedIStream);
    ASSERT_TRUE(m.stream);
    const ReadLog log = ReadAll(m.stream.get(), c.buffer);
    EXPECT_EQ(log.bytes, content);
    // Bytes with S_OK, never more than a step or than asked for; then the
    // end, S_FALSE with nothing.
    for (std::size_t i = 0; i + 1 < log.results.size(); ++i) {
      EXPECT_EQ(log.results[i], S_OK) << i;
      EXPECT_GT(log.counts[i], 0u) << i;
      EXPECT_LE(log.counts[i], std::min<std::uint32_t>(c.buffer, 1024 * 1024)) << i;
    }
    EXPECT_EQ(log.results.back(), S_FALSE);
    EXPECT_EQ(log.counts.back(), 0u);
    // Once ended, a stream stays ended.
    std::uint8_t byte;
    // Starts at 7, so that the 0 expected below must have been written by Read.
    std::uint32_t n = 7;
    EXPECT_EQ(m.stream->Read(&byte, 1, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(TransportTest, StreamsMoveStraightIntoAFile) {
  const auto content = Pattern(2 * 1024 * 1024 + 333);
  // The process id keeps test programs running at the same time from sharing these files.
  const std::string path = ::testing::TempDir() + "/stream-into-file-" + std::to_string(::getpid());
  // The server splices from a file as well, the way velmora-host serves one.
  {
    platform::File source;
    ASSERT_EQ(platform::CreateOrTruncateFile(platform::FromUtf8(path + ".source"), &source), S_OK);
    std::size_t written = 0;
    ASSERT_EQ(source.Write(content.data(), content.size(), &written), S_OK);
    ASSERT_EQ(written, content.size());
  }
  configure_ = [&](DropServer& s) {
    Offer o;
    o.medium = Offer::Medium::kStream;
    // The content comes from the file here, and the offer's own bytes stay empty.
    o.content_path = path + ".source";
    s.OfferRegistered(u"FileContents", 0, std::move(o));
  };
  StartServer();
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  platform::File target;
  ASSERT_EQ(platform::CreateOrTruncateFile(platform::FromUtf8(path), &target), S_OK);
  std::uint64_t total = 0;
  HRESULT hr = S_OK;
  // Full steps would need three calls with data, 1 MiB, 1 MiB and 333 bytes, and a fourth for the
  // end; the bound of 100 leaves room for shorter steps.
  for (int steps = 0; steps < 100 && hr == S_OK; ++steps) {
    std::uint32_t n = 0;
    hr = m.stream->ReadToFile(target, 1024 * 1024, &n);
    EXPECT_LE(n, 1024u * 1024u);
    total += n;
    // S_OK without bytes is no progress. The loop ends with hr still S_OK, so the check for
    // S_FALSE below reports it.
    if (hr == S_OK && n == 0) break;
  }
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(total, content.size());
  std::vector<std::uint8_t> landed;
  ASSERT_EQ(platform::ReadWholeFile(platform::FromUtf8(path), 1 << 30, &landed), S_OK);
  EXPECT_EQ(landed, std::vector<std::uint8_t>(content.begin(), content.end()));
  ::unlink(path.c_str());
  ::unlink((path + ".source").c_str());
}

TEST_F(TransportTest, MediaAndFailuresAreReportedPerFormat) {
  configure_ = [](DropServer& s) {
    Offer storage;
    storage.medium = Offer::Medium::kStorage;
    s.OfferRegistered(u"FileContents", 0, storage);
    Offer failing = StreamOffer(Pattern(10));
    // The offer has bytes, but GetData reports this failure instead of handing out a stream.
    failing.get_data_result = kHrInvalidData;
    s.OfferRegistered(u"FileContents", 1, failing);
    Offer nothing;
    // A call can succeed and bring nothing: S_OK with a null tymed.
    nothing.medium = Offer::Medium::kNull;
    s.OfferRegistered(u"UniformResourceLocatorW", -1, nothing);
  };
  StartServer();
  auto object = Connect();
  ASSERT_TRUE(object);
  struct Case {
    FormatRequest format;
    HRESULT hr;
    std::uint32_t tymed;
  };
  // Index 0 is offered as a storage, so asking for it as a block gives DV_E_TYMED: the format is
  // there, but not in that medium. Index 2 and the HDROP format were not offered at all, which is
  // DV_E_FORMATETC.
  const Case cases[] = {
      {Contents(0), S_OK, dataobject::kTymedIStorage},
      {Contents(0, dataobject::kTymedHGlobal), DV_E_TYMED, dataobject::kTymedNull},
      {Contents(1), kHrInvalidData, dataobject::kTymedNull},
      {Contents(2), DV_E_FORMATETC, dataobject::kTymedNull},
      {FormatRequest::Registered(u"UniformResourceLocatorW"), S_OK, dataobject::kTymedNull},
      {FormatRequest::Standard(dataobject::kCfHDrop), DV_E_FORMATETC, dataobject::kTymedNull},
  };
  for (const Case& c : cases) {
    // New for each case, so that nothing left from the one before can pass for an answer.
    Medium m;
    EXPECT_EQ(object->GetData(c.format, &m), c.hr)
        << platform::ToUtf8(c.format.name) << c.format.index;
    EXPECT_EQ(m.tymed, c.tymed);
    // Holds for the storage too, which shows in its tymed alone.
    EXPECT_FALSE(m.stream);
    EXPECT_TRUE(m.hglobal.empty());
  }
}

TEST_F(TransportTest, StreamFailingHalfWayDeliversItsBytesThenTheFailure) {
  const HRESULT kFault = HResultFromWin32(win32::kReadFault);
  configure_ = [&](DropServer& s) {
    Offer o = StreamOffer(Pattern(10'000));
    // The first 5000 of the 10,000 bytes go out. With the pipe filled in time, reads of 4096 bring
    // 4096 and then 904 bytes; the failure follows in a call of its own with a count of 0.
    o.fail_after = 5000;
    o.fail_result = kFault;
    s.OfferRegistered(u"FileContents", 0, o);
  };
  StartServer();
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  const ReadLog log = ReadAll(m.stream.get(), 4096);
  EXPECT_EQ(log.bytes.size(), 5000u);
  EXPECT_EQ(log.results.back(), kFault);
  EXPECT_EQ(log.counts.back(), 0u);
  // The connection itself is fine.
  EXPECT_EQ(object->GetData(Contents(0), &m), S_OK);
}

TEST_F(TransportTest, StreamOutlivesItsObjectAndIsReleased) {
  configure_ = [](DropServer& s) {
    // Registered under index -1 and asked for with index 4 below: -1 answers for an index that has
    // no offer of its own.
    s.OfferRegistered(u"FileContents", -1, StreamOffer(Pattern(300)));
  };
  StartServer();
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(Contents(4), &m), S_OK);
  // The object goes before the first read, so the stream itself has to keep alive what it needs of
  // the connection.
  object.reset();
  EXPECT_EQ(ReadAll(m.stream.get(), 1000).bytes, Pattern(300));
  m.stream.reset();
  // Dropping the stream does not wait for the server to hear of it, so the record is polled until
  // the release shows up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->record().stream_releases == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->record().stream_releases, 1);
}

// Small plain streams asked for one index after another are sent ahead with
// the first answer; the source's record still shows exactly what the client
// asked for, in its order, and every stream handed out is released.
TEST_F(TransportTest, SmallStreamsAreAnsweredAheadAndRecordedAsAsked) {
  struct Case {
    const char* what;
    int offers;
    std::optional<int> slow;  // an offer that is filled piece by piece
    std::vector<int> asked;
    // What the server sent ahead, whether the client took it or not.
    int sent_ahead;
  };
  std::vector<int> forty(40);
  std::iota(forty.begin(), forty.end(), 0);
  // At most 16 answers go ahead per round trip. In order, these are 1 to 16, 18 to 33 and 35 to
  // 39: 16 + 16 + 5 = 37. In the second case, 0 brings 1 to 16, 30 brings 31 to 39 and 29 brings
  // 30 to 39. With the slow offer at 5, 0 brings 1 to 4, 5 comes alone and 6 brings 7 to 9.
  const Case cases[] = {
      // Three round trips: 0, 17 and 34 each bring up to 16 more.
      {"in order", 40, std::nullopt, forty, 37},
      // 30 gives back what 0 brought, 29 what 30 brought.
      {"skipping and going back", 40, std::nullopt, {0, 3, 2, 7, 30, 29}, 16 + 9 + 10},
      {"up to an offer that cannot be sent whole", 10, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure_ = [&](DropServer& s) {
      for (int i = 0; i < c.offers; ++i) {
        // The sizes differ by index, so a stream handed out for the wrong index shows by its
        // length.
        Offer o = StreamOffer(Pattern(1000 + static_cast<std::size_t>(i)));
        // An empty optional equals no index, so cases without a slow offer skip this. The slow one
        // has 1005 bytes and goes out in 11 pieces.
        if (c.slow == i) {
          o.chunk_bytes = 100;
          o.chunk_delay = 1ms;
        }
        s.OfferRegistered(u"FileContents", i, std::move(o));
      }
    };
    StartServer();
    auto object = Connect();
    ASSERT_TRUE(object);
    for (int index : c.asked) {
      Medium m;
      ASSERT_EQ(object->GetData(Contents(index, dataobject::kTymedIStream), &m), S_OK) << index;
      ASSERT_TRUE(m.stream) << index;
      EXPECT_EQ(ReadAll(m.stream.get(), 4096).bytes,
                Pattern(1000 + static_cast<std::size_t>(index)))
          << index;
    }
    object.reset();  // what the client still held back goes out now
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_->record().stream_releases < static_cast<int>(c.asked.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const host::ServerRecord r = server_->record();
    std::vector<int> recorded;
    for (const FormatRequest& f : r.get_data) recorded.push_back(f.index);
    // Answers sent ahead and not taken must leave no trace here: the second case sends 35 of them,
    // yet the record holds just the six indexes that were asked for.
    EXPECT_EQ(recorded, c.asked);
    // Spans and releases follow the same rule and count the streams the client was handed, not
    // those it gave back unused.
    EXPECT_EQ(r.stream_spans.size(), c.asked.size());
    EXPECT_EQ(r.stream_releases, static_cast<int>(c.asked.size()));
    EXPECT_EQ(r.answers_sent_ahead, c.sent_ahead);
  }
}

TEST_F(TransportTest, NothingIsSentAheadWhenTheServerIsToldNot) {
  configure_ = [](DropServer& s) {
    for (int i = 0; i < 3; ++i) s.OfferRegistered(u"FileContents", i, StreamOffer(Pattern(10)));
  };
  ServerOptions options;
  // With the default options, indexes 1 and 2 would come along with the answer for index 0.
  options.answers_ahead = false;
  StartServer(options);
  auto object = Connect();
  for (int i = 0; i < 3; ++i) {
    Medium m;
    ASSERT_EQ(object->GetData(Contents(i, dataobject::kTymedIStream), &m), S_OK);
    EXPECT_EQ(ReadAll(m.stream.get(), 100).bytes, Pattern(10));
  }
  EXPECT_EQ(server_->record().answers_sent_ahead, 0);
  EXPECT_EQ(server_->record().get_data.size(), 3u);
}

TEST_F(TransportTest, AsyncCallsAreRecorded) {
  StartServer();
  auto object = Connect();
  ASSERT_TRUE(object->HasAsyncCapability());
  // Starts as the opposite of what is expected, so that a call returning S_OK without filling it
  // in would be noticed.
  bool flag = true;
  EXPECT_EQ(object->GetAsyncMode(&flag), S_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(object->SetAsyncMode(true), S_OK);
  EXPECT_EQ(object->GetAsyncMode(&flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(object->StartOperation(), S_OK);
  EXPECT_EQ(object->InOperation(&flag), S_OK);
  EXPECT_TRUE(flag);
  // Both arguments must reach the source unchanged; the record is compared with them below.
  EXPECT_EQ(object->EndOperation(S_FALSE, dataobject::kDropEffectCopy), S_OK);
  EXPECT_EQ(object->InOperation(&flag), S_OK);
  EXPECT_FALSE(flag);
  // Copied after the last call, so the counts cover the whole sequence, in which GetAsyncMode and
  // InOperation are called twice each.
  const host::ServerRecord r = server_->record();
  EXPECT_EQ(r.get_async_mode_calls, 2);
  EXPECT_EQ(r.set_async_mode, std::vector<bool>{true});
  EXPECT_EQ(r.start_operation_calls, 1);
  EXPECT_EQ(r.in_operation_calls, 2);
  EXPECT_EQ(r.end_operation_calls, 1);
  EXPECT_EQ(r.end_operation_result, S_FALSE);
  EXPECT_EQ(r.end_operation_effect, dataobject::kDropEffectCopy);
}

TEST_F(TransportTest, AsyncFaults) {
  {
    ServerOptions options;
    // Without the capability the calls fail with E_NOINTERFACE, and the EndOperation leaves
    // nothing in the source's record.
    options.async_capability = false;
    StartServer(options);
    auto object = Connect();
    EXPECT_FALSE(object->HasAsyncCapability());
    bool flag = true;
    EXPECT_EQ(object->GetAsyncMode(&flag), E_NOINTERFACE);
    EXPECT_EQ(object->StartOperation(), E_NOINTERFACE);
    EXPECT_EQ(object->EndOperation(S_OK, 0), E_NOINTERFACE);
    EXPECT_EQ(server_->record().end_operation_calls, 0);
  }
  {
    ServerOptions options;
    // Failures set on the source must reach the caller as they are, and a refused StartOperation
    // must leave no operation running.
    options.get_async_mode_result = E_FAIL;
    options.start_operation_result = E_ACCESSDENIED;
    StartServer(options);
    auto object = Connect();
    bool flag = true;
    EXPECT_EQ(object->GetAsyncMode(&flag), E_FAIL);
    EXPECT_EQ(object->StartOperation(), E_ACCESSDENIED);
    EXPECT_EQ(object->InOperation(&flag), S_OK);
    EXPECT_FALSE(flag);
  }
}

TEST_F(TransportTest, ConnectRefusals) {
  StartServer();
  dataobject::wire::MarshalPacket packet;
  // The next three refusals start from this good packet with one field changed, so the changed
  // field is what causes them.
  ASSERT_TRUE(dataobject::wire::DecodeMarshalPacket(server_->MarshalBytes(), &packet));
  std::unique_ptr<DataObject> object;

  dataobject::wire::MarshalPacket wrong = packet;
  // One bit off in the last of the 16 bytes: a comparison that stopped early would let it pass.
  wrong.token[15] ^= 1;
  EXPECT_EQ(dataobject::ConnectDataObject(dataobject::wire::EncodeMarshalPacket(wrong), &object),
            E_ACCESSDENIED);
  EXPECT_FALSE(object);
  // The server itself turned this client away, so it counts as refused and not as a connection.
  EXPECT_EQ(server_->record().refused_connections, 1);
  EXPECT_EQ(server_->record().connections, 0);

  // A socket outside the private folder is never contacted.
  dataobject::wire::MarshalPacket elsewhere = packet;
  elsewhere.socket_path = "/tmp/velmora-not-private.sock";
  EXPECT_EQ(
      dataobject::ConnectDataObject(dataobject::wire::EncodeMarshalPacket(elsewhere), &object),
      E_ACCESSDENIED);
  dataobject::wire::MarshalPacket sneaky = packet;
  // The path begins with the private folder and still leads out of it: /a/b/name becomes
  // /a/b/../x, which is /a/x. Comparing the beginning of the path would not be enough.
  sneaky.socket_path = packet.socket_path.substr(0, packet.socket_path.rfind('/')) + "/../x";
  EXPECT_EQ(dataobject::ConnectDataObject(dataobject::wire::EncodeMarshalPacket(sneaky), &object),
            E_ACCESSDENIED);

  // Bytes that do not make up a packet are reported as invalid data, not as a denied access.
  EXPECT_EQ(dataobject::ConnectDataObject({}, &object), kHrInvalidData);
  EXPECT_EQ(dataobject::ConnectDataObject({'V', 'M', 'D', 'O'}, &object), kHrInvalidData);

  // Taken before Stop, so it is a packet that would have connected a moment earlier; what has
  // changed is the server.
  const auto bytes = server_->MarshalBytes();
  server_->Stop();
  EXPECT_EQ(dataobject::ConnectDataObject(bytes, &object), CO_E_OBJNOTCONNECTED);
}

TEST_F(TransportTest, ServerDyingMidStreamFailsEveryCallAtOnce) {
  configure_ = [](DropServer& s) {
    Offer o = StreamOffer(Pattern(100'000));
    o.chunk_bytes = 1000;
    // The server dies after three pieces of 1000 bytes, with 97,000 bytes still to come.
    o.die_after = 3000;
    s.OfferRegistered(u"FileContents", 0, o);
    s.OfferRegistered(u"FileGroupDescriptorW", -1, BlockOffer(Pattern(10)));
  };
  StartServer();
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  const auto started = std::chrono::steady_clock::now();
  const ReadLog log = ReadAll(m.stream.get(), 1000);
  // Bytes that were in the pipe when the source died are still delivered; the loss of the source
  // is told after them.
  EXPECT_EQ(log.bytes.size(), 3000u);
  EXPECT_EQ(log.results.back(), RPC_E_DISCONNECTED);
  Medium other;
  // This format has nothing to do with the stream, but it needs the same connection and so fails
  // as well.
  EXPECT_EQ(object->GetData(FormatRequest::Registered(u"FileGroupDescriptorW"), &other),
            RPC_E_DISCONNECTED);
  EXPECT_EQ(object->EndOperation(E_ABORT, 0), RPC_E_DISCONNECTED);
  std::uint32_t n = 0;
  std::uint8_t byte;
  EXPECT_EQ(m.stream->Read(&byte, 1, &n), RPC_E_DISCONNECTED);
  // Measured over the whole sequence, so a call that sat out a long timeout before failing would
  // show.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(server_->record().died);
  // And the drop can no longer be taken over.
  std::unique_ptr<DataObject> again;
  EXPECT_EQ(dataobject::ConnectDataObject(server_->MarshalBytes(), &again), CO_E_OBJNOTCONNECTED);
}

TEST_F(TransportTest, ServerDyingInGetDataFailsThatCallAndLaterOnes) {
  configure_ = [](DropServer& s) {
    Offer o = BlockOffer(Pattern(10));
    // The death comes while the client is waiting for this very answer, not between two calls.
    o.die_on_get_data = true;
    s.OfferRegistered(u"FileContents", 1, o);
    s.OfferRegistered(u"FileContents", 0, BlockOffer(Pattern(10)));
  };
  StartServer();
  auto object = Connect();
  Medium m;
  // The same request works before the death and fails after it, so the later failure comes from
  // the connection and not from the offer.
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  EXPECT_EQ(object->GetData(Contents(1), &m), RPC_E_DISCONNECTED);
  EXPECT_EQ(object->GetData(Contents(0), &m), RPC_E_DISCONNECTED);
  bool flag = true;
  EXPECT_EQ(object->InOperation(&flag), RPC_E_DISCONNECTED);
  EXPECT_TRUE(server_->record().died);
}

TEST_F(TransportTest, StoppingServerWakesAPendingSlowRead) {
  configure_ = [](DropServer& s) {
    Offer o = StreamOffer(Pattern(100));
    // A minute per piece is far more than the 10 seconds allowed below, so Stop is what has to end
    // the Read in time.
    o.chunk_delay = 60s;
    s.OfferRegistered(u"FileContents", 0, o);
  };
  StartServer();
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  std::thread stopper([this] {
    // Gives the Read below time to be waiting already when the server stops.
    std::this_thread::sleep_for(100ms);
    server_->Stop();
  });
  const auto started = std::chrono::steady_clock::now();
  std::uint8_t buffer[10];
  std::uint32_t n = 0;
  EXPECT_EQ(m.stream->Read(buffer, sizeof(buffer), &n), RPC_E_DISCONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The thread uses the fixture's server, so it must have ended before the test does.
  stopper.join();
}

// A server in another process, killed by the kernel mid-call.
TEST(TransportProcessTest, SourceProcessExitingMidStream) {
  // Carries the marshalled packet from the child to this process.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child creates its server after the fork, because threads started before it would not exist
  // in the child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ServerOptions options;
    // Ends the whole process, so that the kernel closes its sockets and pipes. _exit skips the
    // exit handlers and buffers the child inherited from the test program.
    options.die = [] { ::_exit(0); };
    DropServer server(options);
    Offer o = StreamOffer(Pattern(50'000));
    o.die_after = 20'000;
    server.OfferRegistered(u"FileContents", 0, o);
    server.OfferRegistered(u"FileGroupDescriptorW", -1, BlockOffer(Pattern(592 + 4)));
    if (Failed(server.Start())) ::_exit(1);
    const auto bytes = server.MarshalBytes();
    if (::write(pipe_fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::_exit(1);
    }
    ::close(pipe_fds[1]);
    // The exit codes tell the outcomes apart: 0 from `die`, 1 when the setup failed, 2 when
    // nothing made the server die within 30 seconds.
    std::this_thread::sleep_for(30s);  // the client ends us long before
    ::_exit(2);
  }
  ::close(pipe_fds[1]);
  std::vector<std::uint8_t> marshal(4096);
  // This process has closed its copy of the write end, so a child that ends before writing makes
  // the read return 0 instead of waiting forever.
  const ssize_t got = ::read(pipe_fds[0], marshal.data(), marshal.size());
  ::close(pipe_fds[0]);
  ASSERT_GT(got, 0);
  marshal.resize(static_cast<std::size_t>(got));

  std::unique_ptr<DataObject> object;
  ASSERT_EQ(dataobject::ConnectDataObject(marshal, &object), S_OK);
  Medium block;
  ASSERT_EQ(object->GetData(FormatRequest::Registered(u"FileGroupDescriptorW"), &block), S_OK);
  EXPECT_EQ(block.hglobal, Pattern(596));
  EXPECT_EQ(object->StartOperation(), S_OK);
  Medium m;
  ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
  const ReadLog log = ReadAll(m.stream.get(), 4096);
  EXPECT_EQ(log.bytes, Pattern(20'000));
  EXPECT_EQ(log.results.back(), RPC_E_DISCONNECTED);
  EXPECT_EQ(object->EndOperation(E_ABORT, 0), RPC_E_DISCONNECTED);
  int status = 0;
  // Collects the child, and shows by exit code 0 that it ended through `die` and not through one
  // of its error paths.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A peer that speaks the handshake and then lies: it answers each request
// with the next of its canned answers (bytes, and a descriptor beside them)
// and hangs up after the last.
struct Answer {
  std::vector<std::uint8_t> bytes;
  // Shared because answers are copied, into the table's vectors and into the peer's thread; the
  // descriptor is closed when the last copy goes.
  std::shared_ptr<platform::File> descriptor;
  std::vector<Answer> then = {};  // sent right after it, each on its own
};

Answer Plain(std::vector<std::uint8_t> bytes) { return {std::move(bytes), nullptr}; }
// Takes over `fd`, which is closed together with the answer.
Answer With(std::vector<std::uint8_t> bytes, int fd) {
  return {std::move(bytes), std::make_shared<platform::File>(fd)};
}

// A memfd holding `size` bytes with `seals` added.
int Memfd(std::size_t size, unsigned seals) {
  const int fd = ::memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// The read end of a pipe that carried `bytes` and was closed.
int FilledPipe(std::size_t bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const std::vector<std::uint8_t> data = Pattern(bytes);
  if (::write(fds[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) return -1;
  ::close(fds[1]);
  return fds[0];
}

// Plays the server's side with prepared bytes. A test sets up the peer's thread, through Serve or
// by itself, and then connects. The tables call TearDown and SetUp between cases, because a case
// uses up its peer and its connection.
class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dataobject::NewDataObjectToken(&token_), S_OK);
    const std::string name = "Velmora.Test.Hostile." + std::to_string(::getpid());
    std::u16string object_path;
    ASSERT_EQ(platform::NamedObjectPath(platform::FromUtf8(name), &object_path), S_OK);
    // The path is removed before listening, as binding a Unix socket fails when its file already
    // exists.
    path_ = platform::ToUtf8(object_path);
    ::unlink(path_.c_str());
    listener_ = std::make_unique<platform::UnixListener>();
    ASSERT_EQ(platform::UnixListener::Listen(object_path, listener_.get()), S_OK);
  }
  // The order matters: Shutdown is there to release a peer still waiting in Accept, join waits for
  // its thread, and after that the listener the thread uses can go. A second call finds a null
  // listener and no thread to join.
  void TearDown() override {
    if (listener_) listener_->Shutdown();
    if (peer_.joinable()) peer_.join();
    listener_.reset();
  }

  void Serve(std::vector<Answer> answers) {
    // The answers are copied into the thread, which goes on running after Serve has returned.
    peer_ = std::thread([this, answers] {
      platform::UnixSocket s;
      if (Failed(listener_->Accept(&s))) return;
      dataobject::wire::Frame frame;
      // The first frame is the client's Hello. It is not looked into; the reply accepts it and
      // announces the async capability.
      if (Failed(dataobject::ReceiveFrame(s, 1 << 16, 10'000, &frame))) return;
      const auto hello = dataobject::wire::EncodeHelloReply({S_OK, 1});
      s.SendAll(hello.data(), hello.size());
      const auto send = [&s](const Answer& answer) {
        if (answer.descriptor) {
          s.SendAllWithDescriptor(answer.bytes.data(), answer.bytes.size(),
                                  answer.descriptor->Descriptor());
        } else {
          s.SendAll(answer.bytes.data(), answer.bytes.size());
        }
      };
      for (const Answer& answer : answers) {
        // The kind of frame is not checked, so one that wants no reply uses up an answer too.
        if (Failed(dataobject::ReceiveFrame(s, 1 << 16, 10'000, &frame))) return;
        send(answer);
        for (const Answer& next : answer.then) send(next);
      }
    });
  }

  std::unique_ptr<DataObject> Connect() {
    std::unique_ptr<DataObject> object;
    EXPECT_EQ(dataobject::ConnectDataObject(dataobject::wire::EncodeMarshalPacket({path_, token_}),
                                            &object),
              S_OK);
    return object;
  }

  dataobject::wire::Token token_{};
  std::string path_;
  std::unique_ptr<platform::UnixListener> listener_;
  std::thread peer_;
};

// Announces `size` whatever the descriptor sent beside it holds, so that the cases can make the
// two disagree.
std::vector<std::uint8_t> BlockReply(std::uint64_t size) {
  return dataobject::wire::EncodeGetDataReply({S_OK, dataobject::kTymedHGlobal, size, 0});
}

TEST_F(HostilePeerTest, ABlockIsMappedOnlyWhenSealedAndOfItsAnnouncedSize) {
  // Without the seal against shrinking, the file could be cut under the client's mapping and a
  // read there would fault; without the one against writing, its bytes could change after they
  // were received.
  constexpr unsigned kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct Case {
    const char* what;
    // A function, so that a case's descriptors are made when it runs and not for the whole table
    // at once.
    std::function<Answer()> answer;
  };
  // The announced 101 and 99 around a real 100 show that the size must match exactly, in both
  // directions. The last case announces 128 GiB and one byte.
  const Case cases[] = {
      {"no descriptor", [] { return Plain(BlockReply(100)); }},
      {"not sealed", [] { return With(BlockReply(100), Memfd(100, 0)); }},
      {"may shrink", [&] { return With(BlockReply(100), Memfd(100, kAll & ~F_SEAL_SHRINK)); }},
      {"may be written", [&] { return With(BlockReply(100), Memfd(100, kAll & ~F_SEAL_WRITE)); }},
      {"smaller than announced", [&] { return With(BlockReply(101), Memfd(100, kAll)); }},
      {"larger than announced", [&] { return With(BlockReply(99), Memfd(100, kAll)); }},
      {"a pipe", [] { return With(BlockReply(100), FilledPipe(100)); }},
      {"above the largest file a descriptor may declare",
       [] { return With(BlockReply((128ull << 30) + 1), Memfd(0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Serve({c.answer()});
    auto object = Connect();
    ASSERT_TRUE(object);
    Medium m;
    EXPECT_EQ(object->GetData(FormatRequest::Standard(dataobject::kCfDib), &m), kHrInvalidData);
    EXPECT_TRUE(m.hglobal.empty());
    EXPECT_EQ(object->StartOperation(), RPC_E_DISCONNECTED);
  }
  // And the sound one, larger than the 256 MiB of the first protocol (sparse:
  // only the page read is ever made).
  TearDown();
  SetUp();
  // 314,572,800 bytes, against the 268,435,456 of 256 MiB.
  constexpr std::size_t kLarge = 300u << 20;
  Serve({With(BlockReply(kLarge), Memfd(kLarge, kAll))});
  auto object = Connect();
  Medium m;
  ASSERT_EQ(object->GetData(FormatRequest::Standard(dataobject::kCfDib), &m), S_OK);
  EXPECT_EQ(m.hglobal.size(), kLarge);
  EXPECT_EQ(m.hglobal[kLarge - 1], 0);
}

TEST_F(HostilePeerTest, AStreamMustComeAsAPipeThatCarriesWhatTheServerSays) {
  // Gives the stream id 1 and no end, so the client has to ask for the end once the pipe is empty.
  const auto stream_reply =
      dataobject::wire::EncodeGetDataReply({S_OK, dataobject::kTymedIStream, 0, 1});
  struct Case {
    const char* what;
    std::function<std::vector<Answer>()> answers;
    HRESULT get_data;
    HRESULT read;  // the read after the pipe's bytes, when GetData succeeds
  };
  // Two cases put 100 bytes into the pipe and state 50, one when asked for the end and one in the
  // answer itself. GetData succeeds in both, as the count is held against the pipe when the pipe
  // ends: 100 bytes are delivered, then the failure. Where GetData fails, the S_OK for the read is
  // not looked at.
  const Case cases[] = {
      {"no descriptor", [&] { return std::vector<Answer>{Plain(stream_reply)}; }, kHrInvalidData,
       S_OK},
      {"a file instead of a pipe",
       [&] { return std::vector<Answer>{With(stream_reply, Memfd(10, 0))}; }, kHrInvalidData, S_OK},
      {"more bytes than the end says",
       [&] {
         return std::vector<Answer>{With(stream_reply, FilledPipe(100)),
                                    Plain(dataobject::wire::EncodeStreamEndReply({S_FALSE, 50}))};
       },
       S_OK, kHrInvalidData},
      {"an end told with the stream that does not match the pipe",
       [&] {
         return std::vector<Answer>{With(
             dataobject::wire::EncodeGetDataReply({S_OK, dataobject::kTymedIStream, 0, 1,
                                                   dataobject::wire::StreamEndReply{S_FALSE, 50}}),
             FilledPipe(100))};
       },
       S_OK, kHrInvalidData},
      {"another answer than the end",
       [&] {
         return std::vector<Answer>{With(stream_reply, FilledPipe(100)),
                                    Plain(dataobject::wire::EncodeCallReply({S_OK, 0}))};
       },
       S_OK, kHrInvalidData},
      {"a descriptor where none belongs",
       [&] {
         return std::vector<Answer>{With(
             dataobject::wire::EncodeGetDataReply({DV_E_FORMATETC, dataobject::kTymedNull, 0, 0}),
             FilledPipe(1))};
       },
       kHrInvalidData, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Serve(c.answers());
    auto object = Connect();
    ASSERT_TRUE(object);
    Medium m;
    ASSERT_EQ(object->GetData(Contents(0), &m), c.get_data);
    if (Succeeded(c.get_data)) {
      const ReadLog log = ReadAll(m.stream.get(), 4096);
      EXPECT_EQ(log.bytes.size(), 100u);
      EXPECT_EQ(log.results.back(), c.read);
      std::uint8_t byte;
      std::uint32_t n = 0;
      EXPECT_EQ(m.stream->Read(&byte, 1, &n), c.read) << "a broken stream stays broken";
    }
    EXPECT_EQ(object->GetData(Contents(0), &m), RPC_E_DISCONNECTED);
  }
}

// Answers ahead are taken only as their reply announced them: each a later
// index than the request's, with the read end of a pipe, for a stream that
// has ended.
TEST_F(HostilePeerTest, AnswersAheadComeOnlyAsAnnounced) {
  // Answers for stream id 1, ended after 10 bytes, and announces `ahead` more answers behind it.
  const auto reply = [](std::uint8_t ahead) {
    return dataobject::wire::EncodeGetDataReply({S_OK, dataobject::kTymedIStream, 0, 1,
                                                 dataobject::wire::StreamEndReply{S_FALSE, 10},
                                                 ahead});
  };
  // Stream id 2 with 10 bytes. Passing S_OK as `end` makes it claim that the stream is still
  // running.
  const auto ahead = [](std::int32_t index, HRESULT end = S_FALSE) {
    return dataobject::wire::EncodeAnswerAhead({index, 2, {end, 10}});
  };
  // Each case answers GetData of index 0 with a stream announcing `announced`
  // answers ahead, followed at once by the frame `follow` makes.
  struct Case {
    const char* what;
    std::uint8_t announced;
    std::function<Answer()> follow;
    HRESULT first;             // GetData of index 0
    HRESULT second;            // GetData of index 1 after it
    bool asked_again = false;  // the peer answers the second GetData too
  };
  // A frame that was not announced does not disturb the first call; it lies in the socket until
  // the second GetData meets it in place of its own reply and fails. With 2 announced and one
  // sent, the peer hangs up while the client still waits, which is a lost connection and not
  // invalid data.
  const Case cases[] = {
      {"sent whole and announced", 1, [&] { return With(ahead(1), FilledPipe(10)); }, S_OK, S_OK},
      {"not announced", 0, [&] { return With(ahead(1), FilledPipe(10)); }, S_OK, kHrInvalidData,
       true},
      {"for the index just asked", 1, [&] { return With(ahead(0), FilledPipe(10)); },
       kHrInvalidData, RPC_E_DISCONNECTED},
      {"without a pipe", 1, [&] { return Plain(ahead(1)); }, kHrInvalidData, RPC_E_DISCONNECTED},
      {"of a stream that has not ended", 1, [&] { return With(ahead(1, S_OK), FilledPipe(10)); },
       kHrInvalidData, RPC_E_DISCONNECTED},
      {"announced but never sent", 2, [&] { return With(ahead(1), FilledPipe(10)); },
       RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // The answer ahead goes into `then`, so it follows the reply at once instead of waiting for
    // another request.
    std::vector<Answer> answers{
        {reply(c.announced), std::make_shared<platform::File>(FilledPipe(10)), {c.follow()}}};
    // Keeps the peer connected for a second request; otherwise its hanging up could be reported in
    // place of the stray frame.
    if (c.asked_again) answers.push_back(With(reply(0), FilledPipe(10)));
    Serve(answers);
    auto object = Connect();
    ASSERT_TRUE(object);
    Medium first;
    ASSERT_EQ(object->GetData(Contents(0, dataobject::kTymedIStream), &first), c.first);
    if (Succeeded(c.first)) {
      EXPECT_EQ(ReadAll(first.stream.get(), 100).bytes, Pattern(10));
    }
    Medium second;
    ASSERT_EQ(object->GetData(Contents(1, dataobject::kTymedIStream), &second), c.second);
    // Served from the answer ahead: the peer, which has no answer left, was
    // never asked.
    if (Succeeded(c.second)) {
      EXPECT_EQ(ReadAll(second.stream.get(), 100).bytes, Pattern(10));
    }
  }
}

// Beside a frame that never carries one (HelloReply, CallReply,
// StreamEndReply), a descriptor is a protocol violation like a descriptor
// beside a failing GetData: the call fails and the connection ends.
TEST_F(HostilePeerTest, ADescriptorBesideAFrameThatTakesNoneEndsTheConnection) {
  const auto stream_reply =
      dataobject::wire::EncodeGetDataReply({S_OK, dataobject::kTymedIStream, 0, 1});
  struct Case {
    const char* what;
    std::function<std::vector<Answer>()> answers;
    bool via_stream;  // the violation comes with the end of a stream
  };
  // The frames themselves are well formed; the descriptor beside them is what makes them wrong.
  const Case cases[] = {
      {"a call's answer",
       [] {
         return std::vector<Answer>{
             With(dataobject::wire::EncodeCallReply({S_OK, 1}), FilledPipe(1))};
       },
       false},
      {"a stream's end",
       [&] {
         return std::vector<Answer>{
             With(stream_reply, FilledPipe(10)),
             With(dataobject::wire::EncodeStreamEndReply({S_FALSE, 10}), FilledPipe(1))};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Serve(c.answers());
    auto object = Connect();
    ASSERT_TRUE(object);
    if (c.via_stream) {
      Medium m;
      ASSERT_EQ(object->GetData(Contents(0), &m), S_OK);
      const ReadLog log = ReadAll(m.stream.get(), 4096);
      // The stream's 10 bytes come through in full, because the violation is met after them, with
      // the answer about the end.
      EXPECT_EQ(log.bytes, Pattern(10));
      EXPECT_EQ(log.results.back(), kHrInvalidData);
    } else {
      bool in_operation = false;
      EXPECT_EQ(object->InOperation(&in_operation), kHrInvalidData);
      // The reply carried a 1, so true here would mean that its value was used in spite of the
      // descriptor.
      EXPECT_FALSE(in_operation);
    }
    EXPECT_EQ(object->StartOperation(), RPC_E_DISCONNECTED);
  }
}

// Little-endian bytes put together by hand, as a peer written from
// docs/data-object-protocol.md alone would, without the project's encoders.
struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& U8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Lowest byte first: Le(0x0102, 2) appends 02 and then 01.
  Bytes& Le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& U16(std::uint16_t v) { return Le(v, 2); }
  Bytes& U32(std::uint32_t v) { return Le(v, 4); }
  Bytes& I32(HRESULT v) { return Le(static_cast<std::uint32_t>(v), 4); }
  Bytes& U64(std::uint64_t v) { return Le(v, 8); }
  // A frame: u32 length of what follows, the type byte, the payload.
  std::vector<std::uint8_t> Frame(std::uint8_t type) const {
    Bytes f;
    // The length counts the type byte but not itself: a HelloReply with 8 bytes of payload gets
    // the length 9 and is 13 bytes on the wire.
    f.U32(static_cast<std::uint32_t>(b.size() + 1)).U8(type);
    f.b.insert(f.b.end(), b.begin(), b.end());
    return f.b;
  }
};

// Bytes past the end count as 0 and are not read, so a short payload gives a wrong number and no
// access outside it. The peer below compares p.size() as well where it reports a bad size.
std::uint64_t ReadLe(const std::vector<std::uint8_t>& p, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width && at + i < p.size(); ++i) v |= std::uint64_t{p[at + i]} << (8 * i);
  return v;
}

// A server written from the protocol document alone: every frame it sends is
// put together by hand from the document's tables, every request it gets is
// taken apart the same way. The helper's client must work with it, including
// the cases the document used to leave open: a failing GetData (hr, tymed 0,
// then the `ahead` byte), a block of 0 bytes (still a memfd, sealed against
// shrinking, growing and writing, without F_SEAL_SEAL), stream ids at both
// ends of their range, a stream whose end comes with its answer and one
// whose end is asked for.
TEST_F(HostilePeerTest, APeerWrittenFromTheProtocolDocumentWorks) {
  // Filled by the peer's thread and compared after that thread is joined, so it needs no lock.
  struct Heard {
    bool hello_ok = false;
    std::vector<std::string> requests;  // one line per request, as the peer decoded it
  };
  Heard heard;
  constexpr std::uint32_t kLastId = 0xFFFFFFFFu;
  peer_ = std::thread([this, &heard] {
    platform::UnixSocket s;
    if (Failed(listener_->Accept(&s))) return;
    // Returns false when the connection ends, when nothing comes for 10 seconds, or when the
    // length is out of range. The length counts the type byte, so 0 cannot be right, and refusing
    // it keeps body[0] valid.
    const auto receive = [&s](std::uint8_t* type, std::vector<std::uint8_t>* payload) {
      std::uint8_t prefix[4];
      if (Failed(s.ReceiveExact(prefix, 4, 10'000))) return false;
      const auto length =
          static_cast<std::size_t>(ReadLe(std::vector<std::uint8_t>(prefix, prefix + 4), 0, 4));
      if (length == 0 || length > 65536) return false;
      std::vector<std::uint8_t> body(length);
      if (Failed(s.ReceiveExact(body.data(), length, 10'000))) return false;
      *type = body[0];
      payload->assign(body.begin() + 1, body.end());
      return true;
    };
    // Takes over `fd` and closes it after sending; the receiver gets a duplicate of its own.
    const auto send = [&s](const std::vector<std::uint8_t>& frame, int fd = -1) {
      if (fd >= 0) {
        s.SendAllWithDescriptor(frame.data(), frame.size(), fd);
        ::close(fd);
      } else {
        s.SendAll(frame.data(), frame.size());
      }
    };
    std::uint8_t type = 0;
    std::vector<std::uint8_t> p;
    // Hello: u16 version 3, 16 bytes of token.
    if (!receive(&type, &p)) return;
    // The 18 bytes are 2 of version and 16 of token. The token starts at byte 2 and must be the
    // one from the packet the client connected with.
    heard.hello_ok = type == 1 && p.size() == 18 && ReadLe(p, 0, 2) == 3 &&
                     std::equal(token_.begin(), token_.end(), p.begin() + 2);
    send(Bytes().I32(S_OK).U32(1).Frame(2));  // HelloReply: S_OK, async capability
    // Ends when the client closes the connection, which happens before the test joins this thread.
    while (receive(&type, &p)) {
      if (type == 3) {
        // GetData: u16 format, u16 k, k units of name, u32 aspect, i32 index, u32 tymed.
        const auto units = static_cast<std::size_t>(ReadLe(p, 2, 2));
        std::string name;
        for (std::size_t i = 0; i < units; ++i) name += static_cast<char>(ReadLe(p, 4 + 2 * i, 2));
        const std::size_t at = 4 + 2 * units;
        const auto index = static_cast<std::int32_t>(ReadLe(p, at + 4, 4));
        heard.requests.push_back("GetData " + name + " aspect " + std::to_string(ReadLe(p, at, 4)) +
                                 " index " + std::to_string(index) + " tymed " +
                                 std::to_string(ReadLe(p, at + 8, 4)) +
                                 (p.size() == at + 12 ? "" : " (bad size)"));
        // The index the test asks for picks the kind of answer, so one connection goes through all
        // five.
        switch (index) {
          case 0:  // fails: hr, tymed 0, ahead 0
            send(Bytes().I32(DV_E_FORMATETC).U32(0).U8(0).Frame(4));
            break;
          case 1:  // a block of 0 bytes: its memfd all the same
            send(Bytes().I32(S_OK).U32(1).U64(0).U8(0).Frame(4),
                 Memfd(0, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE));
            break;
          case 2:  // a stream whose end comes with it: id 0, ended 1, S_FALSE after 10 bytes
            send(Bytes().I32(S_OK).U32(4).U32(0).U8(1).I32(S_FALSE).U64(10).U8(0).Frame(4),
                 FilledPipe(10));
            break;
          case 3:  // a stream whose end is asked for, with the largest id
            // With ended 0, the result and byte count that index 2's answer carries are left out;
            // the last 0 is the `ahead` byte.
            send(Bytes().I32(S_OK).U32(4).U32(kLastId).U8(0).U8(0).Frame(4), FilledPipe(20));
            break;
          default:  // a storage
            send(Bytes().I32(S_OK).U32(8).U8(0).Frame(4));
            break;
        }
      } else if (type == 6 || type == 8 || type == 16) {
        // These three requests carry a stream id and nothing more. StreamEnd alone gets a reply;
        // an answer to the others would stand in the way of the next call's.
        const auto id = static_cast<std::uint32_t>(ReadLe(p, 0, 4));
        const char* what = type == 6 ? "StreamEnd " : type == 8 ? "StreamRelease " : "TookAhead ";
        heard.requests.push_back(what + std::to_string(id) + (p.size() == 4 ? "" : " (bad size)"));
        // StreamEndReply: S_FALSE, the bytes put into the pipe.
        if (type == 6) send(Bytes().I32(S_FALSE).U64(id == kLastId ? 20 : 0).Frame(7));
      } else if (type >= 9 && type <= 13) {
        heard.requests.push_back("call " + std::to_string(type));
        // Type 12 is what the test's InOperation arrives as; its value of 1 is what must turn the
        // flag true.
        send(Bytes().I32(S_OK).U32(type == 12 ? 1 : 0).Frame(14));  // CallReply
      } else {
        heard.requests.push_back("unexpected type " + std::to_string(type));
      }
    }
  });

  {
    // The inner block closes the connection before the peer is joined; the peer would otherwise
    // sit in its receive until its 10 seconds were over.
    auto object = Connect();
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->HasAsyncCapability());
    Medium m;
    EXPECT_EQ(object->GetData(Contents(0), &m), DV_E_FORMATETC);
    EXPECT_EQ(m.tymed, dataobject::kTymedNull);

    ASSERT_EQ(object->GetData(Contents(1, dataobject::kTymedHGlobal), &m), S_OK);
    EXPECT_EQ(m.tymed, dataobject::kTymedHGlobal);
    EXPECT_TRUE(m.hglobal.empty());

    // A buffer of 7 cuts the 10 bytes into 7 and 3, and the 20 into 7, 7 and 6, before the read
    // that meets the end. Index 2 came with its end, while index 3 makes the client ask for it.
    for (std::int32_t index : {2, 3}) {
      SCOPED_TRACE(index);
      // Lives for one round, so that the stream is given up before the next request is made.
      Medium stream;
      ASSERT_EQ(object->GetData(Contents(index, dataobject::kTymedIStream), &stream), S_OK);
      ASSERT_EQ(stream.tymed, dataobject::kTymedIStream);
      const ReadLog log = ReadAll(stream.stream.get(), 7);
      EXPECT_EQ(log.bytes, Pattern(index == 2 ? 10 : 20));
      EXPECT_EQ(log.results.back(), S_FALSE);
    }

    ASSERT_EQ(object->GetData(Contents(4), &m), S_OK);
    EXPECT_EQ(m.tymed, dataobject::kTymedIStorage);
    bool in_operation = false;
    EXPECT_EQ(object->InOperation(&in_operation), S_OK);
    EXPECT_TRUE(in_operation);
  }
  listener_->Shutdown();
  peer_.join();

  EXPECT_TRUE(heard.hello_ok);
  // The release of a stream told whole waits for the next request.
  const std::vector<std::string> expected = {
      "GetData FileContents aspect 1 index 0 tymed 13",
      "GetData FileContents aspect 1 index 1 tymed 1",
      "GetData FileContents aspect 1 index 2 tymed 4",
      "StreamRelease 0",
      "GetData FileContents aspect 1 index 3 tymed 4",
      "StreamEnd 4294967295",
      "StreamRelease 4294967295",
      "GetData FileContents aspect 1 index 4 tymed 13",
      "call 12",
  };
  // No StreamEnd for id 0 may appear, as that end came with the answer; the largest id must come
  // back unchanged in both of its requests.
  EXPECT_EQ(heard.requests, expected);
}

// The server's answers to a client that names streams it does not hold: a
// StreamEnd gets STG_E_INVALIDFUNCTION with 0 bytes and the connection goes
// on, a StreamRelease is ignored (and recorded as no release), a TookAhead
// ends the connection.
TEST_F(TransportTest, TheServerAnswersRequestsForStreamsItDoesNotHold) {
  StartServer();
  wire::MarshalPacket packet;
  ASSERT_TRUE(wire::DecodeMarshalPacket(server_->MarshalBytes(), &packet));
  platform::UnixSocket socket;
  // A bare socket takes the client's place, so that stream ids the server has not given out can be
  // sent.
  ASSERT_EQ(platform::UnixSocket::Connect(platform::FromUtf8(packet.socket_path), 10'000, &socket),
            S_OK);
  const auto send = [&socket](const std::vector<std::uint8_t>& frame) {
    return socket.SendAll(frame.data(), frame.size());
  };
  wire::Frame frame;
  // The handshake has to succeed first, with the token from the server's own packet, so that what
  // follows is judged as a request and not as a refused client.
  ASSERT_EQ(send(wire::EncodeHello({wire::kProtocolVersion, packet.token})), S_OK);
  ASSERT_EQ(dataobject::ReceiveFrame(socket, wire::kMaxFrameBytes, 10'000, &frame), S_OK);
  ASSERT_EQ(frame.type, wire::MessageType::kHelloReply);

  // Comes before the StreamEnd, so a reply to the release would arrive first and fail the type
  // check below.
  ASSERT_EQ(send(wire::EncodeStreamRelease(99)), S_OK);
  ASSERT_EQ(send(wire::EncodeStreamEnd(99)), S_OK);
  ASSERT_EQ(dataobject::ReceiveFrame(socket, wire::kMaxFrameBytes, 10'000, &frame), S_OK);
  ASSERT_EQ(frame.type, wire::MessageType::kStreamEndReply);
  wire::StreamEndReply end;
  ASSERT_TRUE(wire::DecodeStreamEndReply(frame.payload, &end));
  EXPECT_EQ(end.hr, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(end.bytes, 0u);

  ASSERT_EQ(send(wire::EncodeTookAhead(99)), S_OK);
  EXPECT_EQ(dataobject::ReceiveFrame(socket, wire::kMaxFrameBytes, 10'000, &frame),
            RPC_E_DISCONNECTED);
  // The release of stream 99 was not counted, while the connection stays in the count although it
  // has ended.
  EXPECT_EQ(server_->record().stream_releases, 0);
  EXPECT_EQ(server_->record().connections, 1);
}

}  // namespace
}  // namespace velmora
