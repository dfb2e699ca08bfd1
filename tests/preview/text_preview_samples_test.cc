// Writes sample pages as PPM images for a person to look at; disabled, since
// it judges nothing by itself. Run velmora-preview-tests with
// VELMORA_TEXT_SAMPLES=<folder> in the environment and the options
// --gtest_also_run_disabled_tests --gtest_filter='*TextPreviewSamples*'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "preview/text/text_preview.h"
#include "tests/preview/text_fonts.h"

namespace velmora::preview {
namespace {

// Binary PPM: a text header with width, height and the largest value 255, then three bytes per
// pixel. The loop walks the pixels in one run and ignores Stride, which is right as long as Stride
// is Width * 4.
void WritePpm(const PreviewBitmap& bitmap, const std::filesystem::path& path) {
  // Binary mode keeps the stream from turning a pixel byte of 10 into two bytes on platforms that
  // translate line ends.
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << bitmap.Width << ' ' << bitmap.Height << "\n255\n";
  for (std::size_t i = 0; i < bitmap.Pixels.size(); i += 4) {
    // The bitmap stores blue, green, red, alpha while PPM wants red, green, blue, so the bytes go
    // out in the order 2, 1, 0 and alpha is dropped.
    out.put(static_cast<char>(bitmap.Pixels[i + 2]));
    out.put(static_cast<char>(bitmap.Pixels[i + 1]));
    out.put(static_cast<char>(bitmap.Pixels[i]));
  }
}

TEST(TextPreviewSamples, DISABLED_WritePages) {
  const char* folder = std::getenv("VELMORA_TEXT_SAMPLES");
  // The skip returns from the test, so the null pointer never reaches the path below.
  if (folder == nullptr) GTEST_SKIP() << "set VELMORA_TEXT_SAMPLES";
  testing::UseTestFonts();
  const std::filesystem::path out(folder);
  // Creates missing parent folders too and accepts a folder that is already there.
  std::filesystem::create_directories(out);
  struct Sample {
    const char* name;
    // A C string ends at its first NUL, so a sample cannot contain that byte.
    const char* content;
    std::uint32_t dpi;
  };
  // The extension in each name picks the way the content is drawn, so the set spans plain text,
  // Markdown and both table kinds. The first sample has a line long enough for three pieces and an
  // ellipsis. The CSV one has a quoted comma, doubled quotes, an empty row and a row of fourteen
  // fields.
  const Sample samples[] = {
      {"notes.txt",
       "Shopping list for the weekend trip\n\n"
       "\tbread, cheese, apples\n"
       "A rather long line that goes on and on so that it has to be wrapped at the right "
       "edge of the page, more than once, and then some more words until the third piece "
       "has to be cut with an ellipsis at its end because there is no room left.\n"
       "last line",
       96},
      {"main.cpp",
       "#include <iostream>\n\nint main(int argc, char** argv) {\n"
       "    for (int i = 0; i < argc; ++i) {\n\t\tstd::cout << argv[i] << '\\n';\n    }\n"
       "    return 0;\n}\n",
       96},
      {"README.md",
       "# Velmora helpers\n\nA **fast** preview of *many* file kinds.\n\n## Tasks\n"
       "- [x] text pages\n- [ ] PDF pages\n- bullet item\n* starred item\n"
       "> A quoted remark with `code` inside.\n\n```cpp\nint x = 1;\n```\n"
       "    indented code line\nsnake_case_name and plain words",
       96},
      {"table.csv",
       "name,city,notes,amount\nAlice,\"Berlin, DE\",\"said \"\"hi\"\"\",12\n"
       "Bob,Paris,a very long note that will certainly be shortened in the table,7\n"
       "\n1,2,3,4,5,6,7,8,9,10,11,12,13,14\n",
       96},
      {"table.tsv", "col a\tcol b\tcol c\nx,1\ty\tz\n", 96},
      {"chinese.txt",
       "中文预览测试：这是一段用来检查汉字是否正确显示的文字。\n"
       "第二行包含数字 12345 和 English words 混合排版。\n"
       "很长的一行中文会被折行显示，很长的一行中文会被折行显示，很长的一行中文会被折行显示，"
       "很长的一行中文会被折行显示，很长的一行中文会被折行显示。",
       96},
      {"README-hidpi.md", "# Large heading\nBody text at double size\n- item\n", 192},
      {"styles.md",
       "Body line with plain words\n**Strong line** with more words\n"
       "*Emphasis line* with more words\n`inline code` keeps the body\n"
       "    code line in the fixed-pitch face\n# Heading\nAfter the heading\n\n"
       "\x02Marker unit in the text\n",
       96},
      {"binary-ish.log", "line with a NUL \x01 and \x1b[31mcolour\x1b[0m codes\r\nnext\n", 96},
  };
  for (const Sample& sample : samples) {
    const std::filesystem::path path = out / sample.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the renderer opens it. The source stays in the folder beside its page.
    std::ofstream(path, std::ios::binary) << sample.content;
    PreviewJob job;
    job.Path = platform::FromUtf8(path.string());
    job.Width = 480;
    job.Height = 360;
    job.Dpi = sample.dpi;
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    // A failure ends the test here, so the samples after it are not written.
    ASSERT_TRUE(RenderTextPreview(job, bitmap, status)) << sample.name;
    // Appends to the full name, giving "notes.txt.ppm", so "table.csv" and "table.tsv" do not
    // overwrite each other.
    WritePpm(bitmap, out / (std::string(sample.name) + ".ppm"));
  }
}

}  // namespace
}  // namespace velmora::preview
