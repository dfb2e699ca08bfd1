#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "documents/text_drawing.h"

namespace velmora::documents {
namespace {

// Cairo's ARGB32 is a native 32-bit word; only on a little-endian machine
// are its bytes the B,G,R,A order of a preview.
static_assert(std::endian::native == std::endian::little);

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct FontOptionsDeleter {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
struct FontMetricsDeleter {
  void operator()(PangoFontMetrics* metrics) const { pango_font_metrics_unref(metrics); }
};

using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, FontOptionsDeleter>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectDeleter>;
using FontsetPtr = std::unique_ptr<PangoFontset, GObjectDeleter>;
using FontPtr = std::unique_ptr<PangoFont, GObjectDeleter>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;
using FontMetricsPtr = std::unique_ptr<PangoFontMetrics, FontMetricsDeleter>;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Pango takes valid UTF-8 without NUL. Text to draw is whatever a file held,
// so lone surrogates and NUL units become U+FFFD: one visible replacement
// glyph per bad unit, as a system rasteriser shows an undefined character.
std::string DrawableUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

const char* FamilyName(FontFamily family) {
  return family == FontFamily::FixedPitch ? "monospace" : "sans-serif";
}

FontDescriptionPtr MakeFontDescription(const FontChoice& font) {
  FontDescriptionPtr description(pango_font_description_new());
  pango_font_description_set_family(description.get(), FamilyName(font.family));
  pango_font_description_set_absolute_size(description.get(),
                                           std::max(1, font.pixel_size) * PANGO_SCALE);
  pango_font_description_set_weight(description.get(),
                                    static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_font_description_set_style(description.get(),
                                   font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return description;
}

int PangoUnitsToPixelsUp(int units) { return (units + PANGO_SCALE - 1) / PANGO_SCALE; }

// Semibold lines (titles, headings, strong text) ask for weight 600. A face
// that has nothing heavier than medium, such as the Chinese fallback face,
// would draw them in its regular weight, so a heading's Chinese words looked
// like body text beside its bold Latin words; fontconfig's own rule emboldens
// only from bold up. This rule emboldens such faces from semibold up.
constexpr char kSemiboldSynthesis[] = R"(<?xml version="1.0"?>
<fontconfig>
  <match target="font">
    <test name="weight" compare="less_eq"><const>medium</const></test>
    <test target="pattern" name="weight" compare="more_eq"><const>semibold</const></test>
    <edit name="embolden" mode="assign"><bool>true</bool></edit>
  </match>
</fontconfig>
)";

bool AddSemiboldSynthesis(FcConfig* config) {
  return config != nullptr &&
         FcConfigParseAndLoadFromMemory(
             config, reinterpret_cast<const FcChar8*>(kSemiboldSynthesis), FcFalse) == FcTrue;
}

// The configuration in use when the first canvas is made; one added by
// UseFontConfigFile gets the rule there. A second copy of the rule in the
// same configuration changes nothing.
void EnsureSemiboldSynthesis() {
  static std::once_flag once;
  std::call_once(once, [] { AddSemiboldSynthesis(FcConfigGetCurrent()); });
}

}  // namespace

struct TextCanvas::Impl {
  int width = 0;
  int height = 0;
  SurfacePtr surface;
  CairoPtr cr;
  LayoutPtr layout;
  FontDescriptionPtr font;
};

TextCanvas::TextCanvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextCanvas::~TextCanvas() = default;

std::unique_ptr<TextCanvas> TextCanvas::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  EnsureSemiboldSynthesis();
  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  impl->surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(impl->surface.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_data(impl->surface.get()) == nullptr) {
    return nullptr;
  }
  impl->cr.reset(cairo_create(impl->surface.get()));
  if (cairo_status(impl->cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl->layout.reset(pango_cairo_create_layout(impl->cr.get()));
  if (impl->layout == nullptr) return nullptr;

  // Fixed rendering settings, so that a page looks the same whatever the
  // desktop's font settings say: grey antialiasing (the page is read back as
  // plain pixels, so colour fringes would be wrong on another screen), light
  // hinting, unrounded advances for even spacing.
  FontOptionsPtr options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  PangoContext* context = pango_layout_get_context(impl->layout.get());
  pango_cairo_context_set_font_options(context, options.get());
  pango_cairo_context_set_resolution(context, 96.0);
  pango_layout_context_changed(impl->layout.get());

  // Lines are always laid out left to right from the box's left edge; a
  // line end inside the text is shown, never starts a second line.
  pango_layout_set_auto_dir(impl->layout.get(), FALSE);
  pango_layout_set_single_paragraph_mode(impl->layout.get(), TRUE);

  std::unique_ptr<TextCanvas> canvas(new TextCanvas(std::move(impl)));
  canvas->SelectFont(FontChoice{});
  return canvas;
}

int TextCanvas::Width() const { return impl_->width; }
int TextCanvas::Height() const { return impl_->height; }

void TextCanvas::FillRect(int x, int y, int width, int height, Rgb colour) {
  cairo_t* cr = impl_->cr.get();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

void TextCanvas::SelectFont(const FontChoice& font) {
  impl_->font = MakeFontDescription(font);
  pango_layout_set_font_description(impl_->layout.get(), impl_->font.get());
}

int TextCanvas::LineHeight() const {
  PangoContext* context = pango_layout_get_context(impl_->layout.get());
  FontMetricsPtr metrics(pango_context_get_metrics(context, impl_->font.get(), nullptr));
  if (metrics == nullptr) return 0;
  int height = pango_font_metrics_get_height(metrics.get());
  if (height <= 0) {
    height = pango_font_metrics_get_ascent(metrics.get()) +
             pango_font_metrics_get_descent(metrics.get());
  }
  return PangoUnitsToPixelsUp(height);
}

int TextCanvas::MeasureWidth(std::u16string_view text) const {
  const std::string utf8 = DrawableUtf8(text);
  PangoLayout* layout = impl_->layout.get();
  pango_layout_set_width(layout, -1);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  return std::max(0, PangoUnitsToPixelsUp(logical.width));
}

void TextCanvas::DrawLine(std::u16string_view text, int x, int y, int width, int height, Rgb colour,
                          bool centre_vertically) {
  if (width <= 0 || height <= 0) return;
  const std::string utf8 = DrawableUtf8(text);
  PangoLayout* layout = impl_->layout.get();
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
  int text_height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &text_height);
  const int top = centre_vertically ? y + (height - text_height) / 2 : y;

  cairo_t* cr = impl_->cr.get();
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_move_to(cr, x, top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

std::vector<std::uint8_t> TextCanvas::ReadPixels() const {
  cairo_surface_t* surface = impl_->surface.get();
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  const std::size_t row_bytes = static_cast<std::size_t>(impl_->width) * 4;
  std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(impl_->height));
  for (int row = 0; row < impl_->height; ++row) {
    std::memcpy(pixels.data() + row * row_bytes, data + row * stride, row_bytes);
  }
  return pixels;
}

bool UseFontConfigFile(const std::string& path) {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return false;
  if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(path.c_str()), FcTrue) ||
      !AddSemiboldSynthesis(config) || !FcConfigBuildFonts(config) || !FcConfigSetCurrent(config)) {
    FcConfigDestroy(config);
    return false;
  }
  FcConfigDestroy(config);  // the current configuration holds its own reference
  // The calling thread's font map was made from the old configuration, if
  // any; the next use makes a fresh one from the current configuration.
  pango_cairo_font_map_set_default(nullptr);
  return true;
}

std::string ResolvedFontFamily(FontFamily family, std::u16string_view text) {
  EnsureSemiboldSynthesis();
  PangoFontMap* font_map = pango_cairo_font_map_get_default();
  ContextPtr context(pango_font_map_create_context(font_map));
  const FontDescriptionPtr description = MakeFontDescription(FontChoice{family, 14, 400, false});
  FontsetPtr fontset(pango_font_map_load_fontset(font_map, context.get(), description.get(),
                                                 pango_context_get_language(context.get())));
  if (fontset == nullptr || text.empty()) return {};
  char32_t cp = text[0];
  if (cp >= 0xD800 && cp <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (text[1] - 0xDC00);
  }
  FontPtr font(pango_fontset_get_font(fontset.get(), cp));
  if (font == nullptr) return {};
  const FontDescriptionPtr found(pango_font_describe(font.get()));
  const char* name = pango_font_description_get_family(found.get());
  return name != nullptr ? name : std::string();
}

}  // namespace velmora::documents
