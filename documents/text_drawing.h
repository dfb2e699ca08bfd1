// Text drawing for the text-like previews: an opaque page of fixed size on
// which rectangles are filled and single lines of text are drawn and measured,
// then read back as 32-bit B,G,R,A pixels.
//
// On Linux this is Pango on a Cairo ARGB32 image surface, whose bytes are the
// preview format as it is. The proportional face is fontconfig's "sans-serif"
// and the fixed-pitch face its "monospace"; fontconfig's fallback supplies
// glyphs the face lacks (Chinese from the installed CJK face). Sizes are
// absolute pixel sizes (character height, as the previews define them).
//
// A TextCanvas owns its surface, context, layout and font description; it is
// movable but not copyable and is used by one thread at a time. Fonts come
// from the process's fontconfig configuration: the system's, unless
// UseFontConfigFile pointed the process at another one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::documents {

enum class FontFamily { Proportional, FixedPitch };

struct FontChoice {
  FontFamily family = FontFamily::Proportional;
  int pixel_size = 14;  // character height in pixels
  int weight = 400;     // 400 regular, 600 semibold, 700 bold
  bool italic = false;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

class TextCanvas {
 public:
  // A page of width x height pixels, every byte zero, with the proportional
  // 14-pixel font selected; nullptr when the surface or the text context
  // cannot be made (no memory, a size the surface refuses).
  static std::unique_ptr<TextCanvas> Create(int width, int height);

  ~TextCanvas();
  TextCanvas(const TextCanvas&) = delete;
  TextCanvas& operator=(const TextCanvas&) = delete;

  int Width() const;
  int Height() const;

  void FillRect(int x, int y, int width, int height, Rgb colour);

  // Selects the font for the following measuring and drawing calls.
  void SelectFont(const FontChoice& font);

  // Height of a line of the selected font: ascent plus descent plus the
  // font's own line gap, rounded up to whole pixels.
  int LineHeight() const;

  // Width in pixels of `text` as one line in the selected font; 0 when it
  // cannot be measured.
  int MeasureWidth(std::u16string_view text) const;

  // Draws `text` as one line in the selected font and `colour`, without a
  // background, inside the box (x, y, width, height): top-aligned, or centred
  // vertically when `centre_vertically`. Text wider than the box ends in
  // "…"; nothing is drawn outside the box. Line ends, if any, are drawn as
  // characters rather than starting new lines.
  void DrawLine(std::u16string_view text, int x, int y, int width, int height, Rgb colour,
                bool centre_vertically = false);

  // The pixels, top row first, width * 4 bytes per row (the surface's own
  // stride may be wider), each pixel blue, green, red, alpha.
  std::vector<std::uint8_t> ReadPixels() const;

 private:
  struct Impl;
  explicit TextCanvas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the process use only the fontconfig file at `path` from now on
// (fonts, aliases and cache folder as that file says): for every canvas the
// calling thread creates afterwards, and on other threads for those that have
// not drawn text yet (a thread keeps the fonts it has loaded). Meant for
// tests, so that pixels do not depend on the fonts of the machine; call it
// before the first canvas is created. False when the file cannot be loaded;
// the configuration is then unchanged.
bool UseFontConfigFile(const std::string& path);

// The family name of the font fontconfig picks for `text` in the given
// family (the face that draws its first character), such as "DejaVu Sans" or
// "WenQuanYi Micro Hei"; empty when none is found.
std::string ResolvedFontFamily(FontFamily family, std::u16string_view text);

}  // namespace velmora::documents
