// The desktop's thumbnails: the cache entries and their validity, the
// thumbnailer command line, generation through registered thumbnailers
// (the system's and small ones registered here for the test), and the
// picture fitted into a box with its alpha rule.
#include "documents/thumbnails.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "tests/documents/thumbnail_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;

// These two name the last flag at the call sites of Thumbnail. A cache-only request fails on a
// miss even where a registered thumbnailer could serve the file, which the caching test below
// relies on.
constexpr bool kCacheOnly = true;
constexpr bool kGenerating = false;

// The thumbnail fitted into a square box, taken as a preview takes it (at
// most a 1024 x 1024 picture).
bool Thumbnail(const fs::path& file, std::uint32_t box, bool cache_only,
               documents::ThumbnailPicture& picture) {
  documents::ThumbnailRequest request;
  request.box_width = request.box_height = box;
  request.cache_only = cache_only;
  // 4u << 20 is 4,194,304 bytes, which is 1024 x 1024 pixels at four bytes each.
  request.max_pixel_bytes = 4u << 20;
  return documents::ThumbnailInBox(platform::FromUtf8(file.string()), request, picture);
}

TEST(ThumbnailerCommandTest, FieldCodesFillWholeArgumentsWithoutAShell) {
  // The path holds a space, a semicolon and a shell command, and the URI differs from it, so the
  // table can tell %i from %u and show that a value is never split into several arguments.
  const documents::ThumbnailerFields fields{"/in/a b;rm -rf ~.pdf", "file:///in/a%20b.pdf",
                                            "/out/t.png", 256};
  struct Case {
    const char* exec;
    // No value means the whole line is refused; it is not the same as an empty argument list.
    std::optional<std::vector<std::string>> argv;
  };
  // In the third line the quotes keep a program path with a space in one argument, %s is filled in
  // the middle of an argument, and %%i turns into a literal "%i" and not into the input path.
  const Case cases[] = {
      {"evince-thumbnailer -s %s %u %o",
       std::vector<std::string>{"evince-thumbnailer", "-s", "256", "file:///in/a%20b.pdf",
                                "/out/t.png"}},
      {"gsf-office-thumbnailer -i %i -o %o -s %s",
       std::vector<std::string>{"gsf-office-thumbnailer", "-i", "/in/a b;rm -rf ~.pdf", "-o",
                                "/out/t.png", "-s", "256"}},
      {"\"/opt/my tools/thumb\" --size=%s %%i %o",
       std::vector<std::string>{"/opt/my tools/thumb", "--size=256", "%i", "/out/t.png"}},
      {"thumb %i", std::nullopt},       // nowhere to write
      {"thumb %x %o", std::nullopt},    // unknown field code
      {"thumb %o %", std::nullopt},     // dangling "%"
      {"thumb \"%i %o", std::nullopt},  // unbalanced quote
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(documents::ExpandThumbnailerCommand(c.exec, fields), c.argv);
  }
}

TEST(ThumbnailPngTest, TextChunksAddedAreReadBackAndThePictureStillDecodes) {
  // 8 x 4 pixels at four bytes each, 128 bytes in all.
  std::vector<std::uint8_t> bgra(8 * 4 * 4, 200);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(imaging::EncodePngMemory(bgra.data(), 8, 4, false, png));
  const auto tagged = documents::AddPngText(
      png, {{"Thumb::URI", "file:///a%20b.pdf"}, {"Thumb::MTime", "1700000000"}});
  const auto text = documents::ReadPngText(tagged);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->at("Thumb::URI"), "file:///a%20b.pdf");
  EXPECT_EQ(text->at("Thumb::MTime"), "1700000000");
  imaging::ImageHeader header;
  ASSERT_TRUE(imaging::ProbeImageMemory(tagged, header));
  std::vector<std::uint8_t> decoded;
  // A PNG chunk carries its own length and checksum, so a badly built text chunk could spoil the
  // file for a decoder even if ReadPngText accepts it. Probing and decoding the tagged bytes rules
  // that out.
  EXPECT_TRUE(imaging::DecodeImageMemory(tagged, {8, 4, 1, false, false}, decoded));

  // Bytes without the PNG signature give no value when read and an empty buffer when tagged; the
  // input is not handed back unchanged.
  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8'};
  EXPECT_FALSE(documents::ReadPngText(not_png).has_value());
  EXPECT_TRUE(documents::AddPngText(not_png, {{"k", "v"}}).empty());
  // Twenty bytes are the 8-byte signature, the 8 bytes of length and type of the first chunk, and
  // 4 of its 13 data bytes. The chunk claims more than the buffer holds, so the reader has to
  // check lengths.
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + 20);
  EXPECT_FALSE(documents::ReadPngText(cut).has_value());
}

TEST(ThumbnailFlavourTest, BoxesMapOntoTheStandardSizes) {
  // A box gets the smallest size that holds it: 128 is still "normal" and 129 is already "large".
  // Past the last size there is nothing bigger, so 4096 stays at "xx-large".
  const std::pair<std::uint32_t, std::string> cases[] = {
      {96, "normal"},   {128, "normal"},   {129, "large"},     {256, "large"},
      {512, "x-large"}, {513, "xx-large"}, {4096, "xx-large"},
  };
  for (const auto& [side, folder] : cases) {
    EXPECT_EQ(documents::FlavourForBox(side).folder, folder) << side;
  }
}

TEST_F(DesktopThumbnailTest, GeneratedThumbnailIsCachedAndServedWhileTheFileIsUnchanged) {
  // Copying the input makes the source picture its own thumbnail, so the result is known and no
  // installed thumbnailer is needed.
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  const fs::path picture = Picture("photo.png", 4);
  documents::ThumbnailPicture thumbnail;
  // The thumbnailer is registered by now, so a miss here shows that a cache-only request does not
  // run it.
  EXPECT_FALSE(Thumbnail(picture, 256, kCacheOnly, thumbnail));

  ASSERT_TRUE(Thumbnail(picture, 256, kGenerating, thumbnail));
  EXPECT_EQ(thumbnail.width, 256u);
  EXPECT_EQ(thumbnail.height, 170u);
  const auto entries = CacheEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].parent_path().filename(), "large");
  // The entry is readable and writable by its owner alone and its folder is closed to others,
  // since a thumbnail shows what is in a private file.
  EXPECT_EQ(fs::status(entries[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(entries[0].parent_path()).permissions(), fs::perms::owner_all);

  // Cleared so that the width checked next has to come from the cache and not from the generating
  // call.
  thumbnail = {};
  ASSERT_TRUE(Thumbnail(picture, 256, kCacheOnly, thumbnail));
  EXPECT_EQ(thumbnail.width, 256u);
  // A smaller box is served from the larger entry; a larger box is not.
  ASSERT_TRUE(Thumbnail(picture, 100, kCacheOnly, thumbnail));
  // A box of 100 belongs to "normal", where nothing is stored, so the lookup went on to the
  // "large" entry and scaled it down.
  EXPECT_EQ(thumbnail.width, 100u);
  EXPECT_FALSE(Thumbnail(picture, 512, kCacheOnly, thumbnail));

  // Another modification time makes the entry stale.
  testing::SetTimes(picture, 1'600'000'000, 1'600'000'000);
  EXPECT_FALSE(Thumbnail(picture, 256, kCacheOnly, thumbnail));
  // The same object held a picture after the earlier calls; a failed request must not leave old
  // pixels in it.
  EXPECT_TRUE(thumbnail.bgra.empty());
}

TEST_F(DesktopThumbnailTest, AlphaIsKeptOnlyWhenTheThumbnailCarriesSome) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  struct Case {
    const char* name;
    int bands;
    std::uint8_t alpha;
    bool has_alpha;
  };
  // A fourth band counts as alpha even when it is 255 throughout. Only the all-zero one is
  // dropped, because keeping it would make the whole picture invisible.
  const Case cases[] = {
      {"rgb.png", 3, 255, false},
      {"opaque-rgba.png", 4, 255, true},
      {"translucent.png", 4, 128, true},
      {"zero-alpha.png", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents::ThumbnailPicture thumbnail;
    ASSERT_TRUE(Thumbnail(Picture(c.name, c.bands, c.alpha), 128, kGenerating, thumbnail));
    EXPECT_EQ(thumbnail.has_alpha, c.has_alpha);
    if (!c.has_alpha) {
      // Made opaque with the colours it carries: a thumbnail whose alpha
      // is all zero still shows its picture, never a black square.
      for (std::size_t i = 3; i < thumbnail.bgra.size(); i += 4) {
        // Pixels are in B, G, R, A order, so i is the alpha byte, i - 3 the blue and i - 2 the
        // green. ASSERT stops at the first wrong pixel instead of reporting thousands.
        ASSERT_EQ(thumbnail.bgra[i], 255);
        ASSERT_NEAR(thumbnail.bgra[i - 3], 160, 2) << "blue at " << i / 4;
        ASSERT_NEAR(thumbnail.bgra[i - 2], 90, 2) << "green at " << i / 4;
      }
    }
  }
}

TEST_F(DesktopThumbnailTest, NoThumbnailWithoutAWorkingThumbnailer) {
  // Three ways to fail, each bound to its own type: a non-zero exit, a clean exit with no output,
  // and a clean exit with output that is not a PNG. The exit status alone therefore does not
  // decide success.
  RegisterThumbnailer("fails", "false %o", "image/png;");
  RegisterThumbnailer("writes-nothing", "true %o", "image/gif;");
  RegisterThumbnailer("writes-text", "cp %i %o", "text/plain;");
  const fs::path files[] = {
      Picture("photo.png", 4),
      Write("anim.gif", "GIF89a not really"),
      Write("notes.txt", "plain text is not a PNG"),
      Write("unknown.velmora-unknown", std::string("\x01\x02\x03\x04", 4)),
      root() / "missing.png",
      root(),
  };
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    documents::ThumbnailPicture thumbnail;
    EXPECT_FALSE(Thumbnail(file, 128, kGenerating, thumbnail));
    EXPECT_TRUE(thumbnail.bgra.empty());
  }
  EXPECT_TRUE(CacheEntries().empty());
  // The three that ran and failed are recorded; nothing ran for the rest.
  EXPECT_EQ(CacheEntries(/*failures=*/true).size(), 3u);
}

TEST_F(DesktopThumbnailTest, FailureIsNotRetriedUntilTheFileChanges) {
  const fs::path picture = Picture("photo.png", 3);
  RegisterThumbnailer("copy", "false %o", "image/png;");
  documents::ThumbnailPicture thumbnail;
  EXPECT_FALSE(Thumbnail(picture, 128, kGenerating, thumbnail));
  const auto failures = CacheEntries(/*failures=*/true);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(fs::status(failures[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A thumbnailer that would work now is not asked while the file is as it was.
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  EXPECT_FALSE(Thumbnail(picture, 128, kGenerating, thumbnail));
  // The failure record holds for one modification time. Without that tie, a file that failed once
  // would never get a thumbnail, even after being rewritten.
  testing::SetTimes(picture, 1'600'000'000, 1'600'000'000);
  EXPECT_TRUE(Thumbnail(picture, 128, kGenerating, thumbnail));
}

TEST_F(DesktopThumbnailTest, ThumbnailerThatRunsTooLongIsStopped) {
  // The %o is there because a command line without it is refused before anything runs; sh merely
  // takes it as $0.
  RegisterThumbnailer("slow", "sh -c \"sleep 30\" %o", "image/png;");
  const fs::path picture = Picture("photo.png", 3);
  std::vector<std::uint8_t> png;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      documents::GenerateThumbnail(U16(picture), 128, png, std::chrono::milliseconds(300)));
  // The bound of 5 s lies well above the 300 ms limit, to allow for a busy machine, and well below
  // the 30 s the command would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(png.empty());
  EXPECT_TRUE(CacheEntries().empty());
  // Running out of time is recorded like any other failure.
  EXPECT_EQ(CacheEntries(/*failures=*/true).size(), 1u);
}

TEST_F(DesktopThumbnailTest, FileNameNeverBecomesACommand) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  // The first three would run touch if a shell saw them; the last would read as options if cp got
  // the bare name. Each must still yield a thumbnail, so refusing odd names would not pass.
  const char* names[] = {"a; touch injected; .png", "$(touch injected).png", "`touch injected`.png",
                         "-rf.png"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    documents::ThumbnailPicture thumbnail;
    EXPECT_TRUE(Thumbnail(Picture(name, 3), 128, kGenerating, thumbnail));
  }
  EXPECT_FALSE(fs::exists(root() / "injected"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
}

}  // namespace
}  // namespace velmora::preview
