// The preview-helper under hostile use, through the real binary and a test
// host of its own (preview_session.h): files that are no pictures or that
// change while they are read, requests with any bytes at all in the block,
// kills in the middle of a cache fill, and what runs at which priority. Every
// request gets a status within the block's bounds, and the helper lives on.
//
// Sizes are small by default; VELMORA_HOSTILE_SCALE=N (N > 1) multiplies the
// number of mutated files, random requests and kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_codec.h"
#include "preview/preview_block.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/preview_session.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kSchedIdle = 5;
constexpr std::uint32_t kReady = 2;

int HostileScale() {
  const char* text = std::getenv("VELMORA_HOSTILE_SCALE");
  const int scale = text != nullptr ? std::atoi(text) : 1;
  return std::clamp(scale, 1, 1000);
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Noise in BGRA, so that no encoder makes the file small.
std::vector<std::uint8_t> NoisePixels(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t seed) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  std::minstd_rand random(seed);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const std::uint32_t v = static_cast<std::uint32_t>(random());
    bgra[i] = static_cast<std::uint8_t>(v);
    bgra[i + 1] = static_cast<std::uint8_t>(v >> 8);
    bgra[i + 2] = static_cast<std::uint8_t>(v >> 16);
    bgra[i + 3] = 255;
  }
  return bgra;
}

fs::path NoisePng(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  const auto bgra = NoisePixels(width, height, width * 31 + height);
  EXPECT_TRUE(imaging::EncodePngFile(path.string(), bgra.data(), width, height, false));
  return path;
}

fs::path NoiseJpeg(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  const auto bgra = NoisePixels(width, height, width * 17 + height);
  EXPECT_TRUE(imaging::EncodeJpegFile(path.string(), bgra.data(), width, height, 90));
  return path;
}

// A PNG whose header claims `width` x `height` pixels of 8-bit grey, with a
// few bytes of image data: a decompression bomb's promise without its bulk.
fs::path PngClaiming(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  auto crc = [](const std::vector<std::uint8_t>& data) {
    return static_cast<std::uint32_t>(::crc32_z(0, data.data(), data.size()));
  };
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& body) {
    put32(png, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    png.insert(png.end(), typed.begin(), typed.end());
    put32(png, crc(typed));
  };
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  chunk("IEND", {});
  WriteBytes(path, png);
  return path;
}

void Put16Le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32Le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16Le(out, v & 0xFFFF);
  Put16Le(out, v >> 16);
}

// Small files of the other formats whose headers promise 60000 x 60000
// pixels or more: a real JPEG with its frame size rewritten, a WebP of the
// corpus likewise, and GIF, BMP and TIFF headers made by hand.
std::vector<fs::path> HeaderBombs(const fs::path& dir) {
  std::vector<fs::path> bombs;
  {
    const fs::path jpeg = dir / "bomb.jpg";
    std::vector<std::uint8_t> pixels(16 * 16 * 4, 128);
    EXPECT_TRUE(imaging::EncodeJpegFile(jpeg.string(), pixels.data(), 16, 16, 90));
    std::vector<std::uint8_t> bytes = ReadBytes(jpeg);
    for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
        for (std::size_t k : {i + 5, i + 7}) {  // height, width: 60000, big-endian
          bytes[k] = 0xEA;
          bytes[k + 1] = 0x60;
        }
        break;
      }
    }
    WriteBytes(jpeg, bytes);
    bombs.push_back(jpeg);
  }
  const fs::path webp_source = fs::path(VELMORA_TESTDATA) / "images/webp/image-rs-simple-rgb.webp";
  if (fs::exists(webp_source)) {
    std::vector<std::uint8_t> bytes = ReadBytes(webp_source);
    if (bytes.size() > 30 && std::memcmp(bytes.data() + 12, "VP8 ", 4) == 0) {
      for (std::size_t k : {26u, 28u}) {  // 14-bit width and height: 16383
        bytes[k] = 0xFF;
        bytes[k + 1] = 0x3F;
      }
      WriteBytes(dir / "bomb.webp", bytes);
      bombs.push_back(dir / "bomb.webp");
    }
  }
  {
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    Put16Le(gif, 0xFFFF);
    Put16Le(gif, 0xFFFF);
    gif.insert(gif.end(), {0x00, 0x00, 0x00, 0x2C});
    Put32Le(gif, 0);
    Put16Le(gif, 0xFFFF);
    Put16Le(gif, 0xFFFF);
    gif.insert(gif.end(), {0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B});
    WriteBytes(dir / "bomb.gif", gif);
    bombs.push_back(dir / "bomb.gif");
  }
  {
    std::vector<std::uint8_t> bmp = {'B', 'M'};
    Put32Le(bmp, 54 + 16);
    Put32Le(bmp, 0);
    Put32Le(bmp, 54);
    Put32Le(bmp, 40);
    Put32Le(bmp, 60000);
    Put32Le(bmp, 60000);
    Put16Le(bmp, 1);
    Put16Le(bmp, 24);
    for (int i = 0; i < 6; ++i) Put32Le(bmp, 0);
    bmp.resize(bmp.size() + 16, 0x7F);
    WriteBytes(dir / "bomb.bmp", bmp);
    bombs.push_back(dir / "bomb.bmp");
  }
  {
    // Little-endian TIFF, one IFD of eight entries, one strip of 16 bytes.
    std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0};
    Put32Le(tiff, 8);
    const std::uint32_t entries[][3] = {{256, 4, 60000}, {257, 4, 60000},
                                        {258, 3, 8},     {259, 3, 1},
                                        {262, 3, 1},     {273, 4, 8 + 2 + 8 * 12 + 4},
                                        {278, 4, 60000}, {279, 4, 16}};
    Put16Le(tiff, 8);
    for (const auto& e : entries) {
      Put16Le(tiff, e[0]);
      Put16Le(tiff, e[1]);
      Put32Le(tiff, 1);
      if (e[1] == 3) {
        Put16Le(tiff, e[2]);
        Put16Le(tiff, 0);
      } else {
        Put32Le(tiff, e[2]);
      }
    }
    Put32Le(tiff, 0);
    tiff.resize(tiff.size() + 16, 0x40);
    WriteBytes(dir / "bomb.tif", tiff);
    bombs.push_back(dir / "bomb.tif");
  }
  return bombs;
}

class PreviewRobustnessTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    cache_ = (temp() / "preview-cache-v1").string();
  }

  // Starts a helper, failing the test when it cannot.
  void StartSession(PreviewSession& session) {
    std::string error;
    ASSERT_TRUE(session.Start(Binary("velmora-preview").string(), &error)) << error;
  }

  // One request; the status must be one the helper may give, and a Ready
  // answer must fit the block.
  static void ExpectAnswerInBounds(PreviewSession& session, std::uint32_t status,
                                   const std::string& what) {
    const std::uint32_t kind = session.Load(preview::kKindOffset);
    EXPECT_GE(status, 2u) << what;
    EXPECT_LE(status, 8u) << what;
    const std::uint32_t width = session.Load(preview::kResultWidthOffset);
    const std::uint32_t height = session.Load(preview::kResultHeightOffset);
    const std::uint32_t stride = session.Load(preview::kResultStrideOffset);
    // A cache fill leaves the Result fields as they were.
    if (status == kReady && width != 0 && !preview::IsCacheFillKind(kind)) {
      EXPECT_LE(width, 1024u) << what;
      EXPECT_LE(height, 1024u) << what;
      EXPECT_EQ(stride, width * 4) << what;
      EXPECT_LE(static_cast<std::uint64_t>(stride) * height, preview::kPixelsBytes) << what;
    }
  }

  std::string cache_;
};

#define REQUIRE_HELPER() VELMORA_REQUIRE_BINARY("velmora-preview")

// --- Priority ---------------------------------------------------------------

// The image library makes worker threads once and keeps them; made by the
// idle cache-fill thread, they would be idle too and then do the next
// interactive decode. After fills of every kind, no thread but the one idle
// worker runs SCHED_IDLE, and every other one runs at the helper's nice.
TEST_F(PreviewRobustnessTest, InteractiveWorkStaysAtNormalPolicyAfterCacheFills) {
  REQUIRE_HELPER();
  std::vector<fs::path> files = {NoiseJpeg(temp() / "photo.jpg", 1600, 1200),
                                 NoisePng(temp() / "shot.png", 900, 700),
                                 WriteFile(temp() / "notes.md", "# Notes\n\n- one\n")};
  const fs::path webp = fs::path(VELMORA_TESTDATA) / "images/webp/pillow-flower.webp";
  if (fs::exists(webp)) files.push_back(webp);

  PreviewSession session;
  StartSession(session);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    session.WriteRequest(file.string(), cache_, preview::kKindCacheFill);
    EXPECT_EQ(session.Send(), kReady);
    session.WriteRequest(file.string(), "");  // interactive, no cache: a real decode
    EXPECT_EQ(session.Send(), kReady);
    const std::vector<HelperThread> threads = session.Threads();
    const int idle =
        static_cast<int>(std::count_if(threads.begin(), threads.end(), [](const HelperThread& t) {
          return t.policy == kSchedIdle;
        }));
    EXPECT_EQ(idle, 1) << "threads: " << threads.size();
    const int main_nice = threads.empty() ? 0 : threads.front().nice;
    for (const HelperThread& thread : threads) {
      if (thread.policy != kSchedIdle) {
        EXPECT_EQ(thread.nice, main_nice) << thread.tid;
      }
    }
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

// --- Hostile files ----------------------------------------------------------

TEST_F(PreviewRobustnessTest, HostileFilesAreAnsweredAndTheHelperLives) {
  REQUIRE_HELPER();
  const fs::path dir = temp();
  std::vector<fs::path> files;
  // Named pipes with nobody writing, under an image and a text name.
  for (const char* name : {"pipe.png", "pipe.txt"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    files.push_back(dir / name);
  }
  // Devices, directly and behind picture and text names.
  files.push_back("/dev/zero");
  files.push_back("/dev/urandom");
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  fs::create_symlink("/dev/urandom", dir / "random.txt");
  files.push_back(dir / "zero.jpg");
  files.push_back(dir / "random.txt");
  // A symlink loop and a dangling link.
  fs::create_symlink(dir / "loop-b.png", dir / "loop-a.png");
  fs::create_symlink(dir / "loop-a.png", dir / "loop-b.png");
  fs::create_symlink(dir / "nowhere.png", dir / "dangling.png");
  files.push_back(dir / "loop-a.png");
  files.push_back(dir / "dangling.png");
  // Sparse giants: a disk image, a "JPEG", a text file.
  for (const char* name : {"disk.iso", "giant.jpg", "giant.log"}) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (std::string(name) == "giant.jpg") {
      ASSERT_EQ(::write(fd, "\xFF\xD8\xFF\xE0", 4), 4);
    }
    ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
    ::close(fd);
    files.push_back(dir / name);
  }
  // Decompression bombs: headers that promise far more pixels than allowed.
  files.push_back(PngClaiming(dir / "bomb-side.png", 70000, 10));
  files.push_back(PngClaiming(dir / "bomb-area.png", 60000, 60000));
  files.push_back(PngClaiming(dir / "bomb-decode.png", 20000, 20000));
  for (const fs::path& bomb : HeaderBombs(dir)) files.push_back(bomb);
  // A folder.
  files.push_back(dir);
  // Nothing above has a picture to show; the corpus's bombs may (a GIF whose
  // frame extents lie, an icon with a huge entry next to a small one).
  const std::size_t never_ready = files.size();
  for (const char* bomb :
       {"gif/pillow-decompression_bomb.gif", "gif/pillow-decompression_bomb_extents.gif",
        "ico/pillow-decompression_bomb.ico"}) {
    const fs::path path = fs::path(VELMORA_TESTDATA) / "images" / bomb;
    if (fs::exists(path)) files.push_back(path);
  }

  PreviewSession session;
  StartSession(session);
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::uint32_t kind : {0u, preview::kKindCacheFill}) {
      const std::string what = files[i].string() + (kind == 0 ? " interactive" : " fill");
      session.WriteRequest(files[i].string(), cache_, kind);
      const auto status = session.Send(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << what << ": no answer";
      ExpectAnswerInBounds(session, *status, what);
      // A cache fill that the decoder refuses falls back to the desktop's
      // thumbnailer, which may draw an oversized picture within its own time
      // and memory limits; only the helper's own decoders must refuse.
      if (i < never_ready && kind == 0) {
        EXPECT_NE(*status, kReady) << what;
      }
    }
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

// Files that shrink, grow or vanish while the helper reads them: another
// thread rewrites them in place the whole time.
TEST_F(PreviewRobustnessTest, FilesChangingWhileReadAreAnsweredAndTheHelperLives) {
  REQUIRE_HELPER();
  struct Changing {
    fs::path path;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Changing> files;
  for (const fs::path& source :
       {NoisePng(temp() / "noise.png", 800, 800), NoiseJpeg(temp() / "noise.jpg", 1200, 900)}) {
    files.push_back({temp() / ("changing-" + source.filename().string()), ReadBytes(source)});
  }
  for (const char* name :
       {"webp/pillow-flower.webp", "gif/pillow-hopper.gif", "heic/libheif-rainbow-451x461.heic"}) {
    const fs::path source = fs::path(VELMORA_TESTDATA) / "images" / name;
    if (fs::exists(source)) {
      files.push_back({temp() / ("changing-" + source.filename().string()), ReadBytes(source)});
    }
  }
  std::string text(300000, 'x');
  for (std::size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
  files.push_back({temp() / "changing.txt", std::vector<std::uint8_t>(text.begin(), text.end())});

  PreviewSession session;
  StartSession(session);
  for (const Changing& file : files) {
    SCOPED_TRACE(file.path.filename().string());
    WriteBytes(file.path, file.bytes);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      std::minstd_rand random(7);
      while (!stop) {
        const int fd = ::open(file.path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) continue;
        switch (random() % 4) {
          case 0:  // shrink
            (void)!::ftruncate(fd, static_cast<off_t>(random() % 400));
            break;
          case 1:  // grow past the end
            (void)!::pwrite(fd, file.bytes.data(), file.bytes.size(), 0);
            (void)!::pwrite(fd, file.bytes.data(), file.bytes.size() / 2,
                            static_cast<off_t>(file.bytes.size()));
            break;
          case 2:  // whole again
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, file.bytes.data(), file.bytes.size(), 0);
            break;
          case 3:  // gone, and back
            ::unlink(file.path.c_str());
            break;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
      }
    });
    bool answered = true;
    for (int i = 0; i < 12 && answered; ++i) {
      session.WriteRequest(file.path.string(), i % 3 == 0 ? cache_ : "",
                           i % 4 == 3 ? preview::kKindCacheFill : 0);
      const auto status = session.Send(std::chrono::seconds(60));
      answered = status.has_value();
      EXPECT_TRUE(answered) << "request " << i << ": no answer, helper exit "
                            << session.exit_code().value_or(-1);
      if (answered) ExpectAnswerInBounds(session, *status, "request " + std::to_string(i));
    }
    stop = true;
    changer.join();
    if (!answered) break;
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

// Every picture of the shared test corpus, with bytes flipped, runs cut and
// chunks repeated: a status for each, never a crash.
TEST_F(PreviewRobustnessTest, MutatedCorpusFilesAreAnsweredAndTheHelperLives) {
  REQUIRE_HELPER();
  const fs::path corpus = fs::path(VELMORA_TESTDATA) / "images";
  if (!fs::exists(corpus)) GTEST_SKIP() << corpus << " absent";
  std::vector<fs::path> sources;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && entry.file_size() <= (4u << 20) &&
        entry.path().filename().string().find("LICENSE") == std::string::npos &&
        entry.path().extension() != ".md" && entry.path().extension() != ".icc") {
      sources.push_back(entry.path());
    }
  }
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  const int rounds = HostileScale();
  std::minstd_rand random(20261221);

  PreviewSession session;
  StartSession(session);
  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const fs::path& source : sources) {
      std::vector<std::uint8_t> bytes = ReadBytes(source);
      if (bytes.empty()) continue;
      switch (random() % 3) {
        case 0:  // a few flipped bytes, the header included
          for (int k = 0; k < 8; ++k) {
            const std::size_t at =
                random() % std::min<std::size_t>(bytes.size(), k < 4 ? 64 : bytes.size());
            bytes[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
          }
          break;
        case 1:  // cut short
          bytes.resize(random() % bytes.size() + 1);
          break;
        case 2: {  // a run repeated in place
          const std::size_t at = random() % bytes.size();
          const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 512);
          std::vector<std::uint8_t> run(bytes.begin() + at, bytes.begin() + at + length);
          for (int k = 0; k < 4; ++k) bytes.insert(bytes.begin() + at, run.begin(), run.end());
          break;
        }
      }
      const fs::path mutated = temp() / ("m" + std::to_string(sent) + source.extension().string());
      WriteBytes(mutated, bytes);
      session.WriteRequest(mutated.string(), sent % 5 == 0 ? cache_ : "", 0,
                           64 + static_cast<std::uint32_t>(random() % 960),
                           64 + static_cast<std::uint32_t>(random() % 960));
      const auto status = session.Send(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value()) << source << " mutated: no answer";
      ExpectAnswerInBounds(session, *status, source.string());
      fs::remove(mutated);
      ++sent;
    }
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

// --- Hostile requests -------------------------------------------------------

// Any 32-bit value for every field, the ends of each range and one past them.
std::uint32_t HostileValue(std::minstd_rand& random, const preview::BlockLimit& limit) {
  switch (random() % 8) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFFu;
    case 2:
      return limit.low - 1;
    case 3:
      return limit.high + 1;
    case 4:
      return limit.low;
    case 5:
      return limit.high;
    default:
      return static_cast<std::uint32_t>(random());
  }
}

// `units` UTF-16 units of random text, lone surrogates and NULs included,
// written over the whole field when `units` is its length (no terminator).
void WriteRandomText(std::uint8_t* field, std::size_t units, std::minstd_rand& random) {
  for (std::size_t i = 0; i < units; ++i) {
    std::uint16_t unit;
    switch (random() % 6) {
      case 0:
        unit = static_cast<std::uint16_t>(0xD800 + random() % 0x800);  // a lone surrogate
        break;
      case 1:
        unit = u'/';
        break;
      default:
        unit = static_cast<std::uint16_t>(1 + random() % 0xFFFF);
        break;
    }
    field[2 * i] = static_cast<std::uint8_t>(unit);
    field[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
}

std::uint64_t CurrentRssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

TEST_F(PreviewRobustnessTest, RandomAndExtremeRequestFieldsNeverHurtTheHelper) {
  REQUIRE_HELPER();
  const std::vector<fs::path> files = {
      NoisePng(temp() / "small.png", 60, 40),
      NoiseJpeg(temp() / "small.jpg", 300, 200),
      WriteFile(temp() / "a.txt", "plain text\n\tindented\n"),
      WriteFile(temp() / "b.md", "# Title\n\n**strong** and *em* `code`\n"),
      WriteFile(temp() / "c.csv", "a,b,c\n1,\"2,3\",4\n"),
      temp() / "missing.png",
      temp(),
  };
  const preview::BlockLimit limits[] = {
      preview::kWidthLimit,
      preview::kHeightLimit,
      preview::kMaxImageFileMiBLimit,
      preview::kMaxImageSideLimit,
      preview::kMaxImageMegapixelsLimit,
      preview::kMaxDecodeMiBLimit,
      preview::kCacheMaxMiBLimit,
      preview::kCacheMaxEntriesLimit,
      preview::kMaxPreviewKiBLimit,
      preview::kCacheMaxAgeDaysLimit,
      preview::kCacheEdgeLimit,
      preview::kDpiLimit,
      preview::kKeyRevisionLimit,
  };
  const int requests = 1500 * HostileScale();
  std::minstd_rand random(5);

  PreviewSession session;
  StartSession(session);
  std::uint8_t* b = session.block();
  // One plain request first: Magic and Version are checked once, at start,
  // and only after that may they hold anything.
  session.WriteRequest(files[0].string(), "");
  ASSERT_EQ(session.Send(), kReady);
  std::uint64_t rss_after_warm_up = 0;
  int answered = 0;
  for (int i = 0; i < requests; ++i) {
    const fs::path& file = files[random() % files.size()];
    // Fills run on the idle thread; a few of them are enough here.
    const std::uint32_t kinds[] = {0, 1, 4, 0xFFFFFFFFu, static_cast<std::uint32_t>(random())};
    const std::uint32_t kind =
        random() % 16 == 0 ? preview::kKindCacheFill : kinds[random() % std::size(kinds)];
    session.WriteRequest(file.string(), random() % 2 ? cache_ : "", kind);
    for (const preview::BlockLimit& limit : limits) {
      if (random() % 2) session.Store(limit.offset, HostileValue(random, limit));
    }
    session.Store(preview::kUseCacheOffset, static_cast<std::uint32_t>(random() % 3));
    // Fields the helper must not read, or reads only at start.
    for (std::size_t offset : {preview::kMagicOffset, preview::kVersionOffset,
                               preview::kResultWidthOffset, preview::kResultStrideOffset}) {
      if (random() % 4 == 0) session.Store(offset, static_cast<std::uint32_t>(random()));
    }
    for (std::size_t k = 0; k < 24; ++k) b[0x68 + k] = static_cast<std::uint8_t>(random());
    switch (random() % 10) {
      case 0:  // a Path that fills its whole field, never terminated
        WriteRandomText(b + preview::kPathOffset, preview::kPathUnits, random);
        break;
      case 1:  // a real folder followed by random units
        WriteRandomText(b + preview::kPathOffset + 2 * file.string().size(), 40, random);
        break;
      case 2:  // a CacheDirectory that fills its field
        WriteRandomText(b + preview::kCacheDirectoryOffset, preview::kCacheDirectoryUnits, random);
        break;
      default:
        break;
    }
    if (i % 500 == 7) {
      // The token changes while the request is served, or before it is read:
      // either no answer or an answer to the new token, never a crash.
      session.SendWithoutWaiting();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      b[preview::kRequestTokenOffset + random() % preview::kRequestTokenBytes] ^= 0xA5;
      session.WaitForResponse(std::chrono::milliseconds(1500));
      ASSERT_TRUE(session.Alive()) << "request " << i;
      continue;
    }
    if (b[preview::kPathOffset] == 0 && b[preview::kPathOffset + 1] == 0) continue;  // no answer
    const auto status = session.Send(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value())
        << "request " << i << ": no answer, helper exit " << session.exit_code().value_or(-1);
    ExpectAnswerInBounds(session, *status, "request " + std::to_string(i));
    ++answered;
    if (i == 200) rss_after_warm_up = CurrentRssKiB(session.pid());
  }
  EXPECT_GT(answered, requests / 2);
  // Serving does not grow: what the first requests needed is all it keeps.
  // A sanitizer build holds freed memory back in quarantine for a while.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kGrowthKiB = 320 * 1024;
#else
  constexpr std::uint64_t kGrowthKiB = 64 * 1024;
#endif
  EXPECT_LT(CurrentRssKiB(session.pid()), rss_after_warm_up + kGrowthKiB);
  EXPECT_EQ(session.Shutdown(), 0);
}

// --- Kills during cache fills ----------------------------------------------

bool IsCacheFileName(const std::string& name) {
  if (name.size() != 68) return false;
  const std::string ext = name.substr(64);
  return (ext == ".png" || ext == ".jpg") &&
         std::all_of(name.begin(), name.begin() + 64, [](char c) { return std::isxdigit(c); });
}

// Decodes a cache file fully; a torn or damaged one fails.
bool DecodesWhole(const fs::path& path) {
  imaging::ImageHeader header;
  if (!imaging::ProbeImageFile(path.string(), header)) return false;
  imaging::ImageDecodeRequest request;
  request.width = header.width;
  request.height = header.height;
  std::vector<std::uint8_t> pixels;
  return imaging::DecodeImageFile(path.string(), request, pixels);
}

std::vector<fs::path> CacheFiles(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (IsCacheFileName(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

TEST_F(PreviewRobustnessTest, KillsDuringCacheFillsNeverLeaveADamagedEntry) {
  REQUIRE_HELPER();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a long log\n";
  const std::vector<fs::path> files = {NoisePng(temp() / "noise.png", 1400, 1400),
                                       NoiseJpeg(temp() / "photo.jpg", 2000, 1500),
                                       WriteFile(temp() / "long.log", text)};
  const int kills = 8 * HostileScale();
  std::minstd_rand random(11);
  for (int k = 0; k < kills; ++k) {
    PreviewSession session;
    StartSession(session);
    session.WriteRequest(files[k % files.size()].string(), cache_, preview::kKindCacheFill);
    session.SendWithoutWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    session.Kill();
    for (const fs::path& entry : CacheFiles(cache_)) {
      EXPECT_TRUE(DecodesWhole(entry)) << "after kill " << k << ": " << entry;
    }
  }
  // A helper started afterwards serves every file, from the cache or anew.
  PreviewSession session;
  StartSession(session);
  for (const fs::path& file : files) {
    session.WriteRequest(file.string(), cache_);
    EXPECT_EQ(session.Send(), kReady) << file;
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

// A cache file torn from outside (a full disk, another program) is deleted at
// the first lookup that finds it, and the request is served from the file.
TEST_F(PreviewRobustnessTest, TornCacheFileIsDeletedAtItsFirstLookup) {
  REQUIRE_HELPER();
  struct Case {
    fs::path file;
    std::uint32_t fresh_source;  // DecodedImage 3, RenderedDocument 4
  };
  const Case cases[] = {{NoiseJpeg(temp() / "photo.jpg", 1200, 900), 3},
                        {NoisePng(temp() / "clear.png", 300, 300), 3},
                        {WriteFile(temp() / "notes.txt", "some notes\n"), 4}};
  PreviewSession session;
  StartSession(session);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const fs::path dir = MakeDir("cache" + std::to_string(n++)) / "preview-cache-v1";
    session.WriteRequest(c.file.string(), dir.string(), preview::kKindCacheFill);
    ASSERT_EQ(session.Send(), kReady);
    const std::vector<fs::path> entries = CacheFiles(dir);
    ASSERT_EQ(entries.size(), 1u);
    fs::resize_file(entries[0], fs::file_size(entries[0]) / 2);
    const auto torn_time = fs::last_write_time(entries[0]);

    session.WriteRequest(c.file.string(), dir.string());
    ASSERT_EQ(session.Send(), kReady);
    EXPECT_EQ(session.Load(preview::kResultSourceOffset), c.fresh_source);
    // Gone, or (a document's interactive request fills the cache again)
    // replaced by a whole new file.
    if (fs::exists(entries[0])) {
      EXPECT_NE(fs::last_write_time(entries[0]), torn_time);
      EXPECT_TRUE(DecodesWhole(entries[0]));
    }
  }
  EXPECT_EQ(session.Shutdown(), 0);
}

}  // namespace
}  // namespace velmora::e2e
