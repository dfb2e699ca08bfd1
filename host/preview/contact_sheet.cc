/*
 * Draws all previews of a run into one PNG, in a grid of up to four columns. A first pass draws
 * the background, checks and captions on a text canvas; a second blends the pictures into the
 * pixels read back from it, and the result is encoded. Both passes work out a picture's place with
 * the same sums, so a change to one must be made to the other.
 */
#include "host/preview/contact_sheet.h"

#include <algorithm>
#include <filesystem>

#include "documents/text_drawing.h"
#include "host/serving/preview_client.h"
#include "imaging/image_codec.h"
#include "platform/text.h"

namespace velmora::host {

namespace fs = std::filesystem;

bool WriteContactSheet(const std::string& path, const std::vector<PreviewOutcome>& outcomes,
                       std::uint32_t box_width, std::uint32_t box_height, bool fill) {
  // A cell holds the largest answer whole: a text page is never smaller than
  // 240 x 180, whatever box was asked for.
  std::uint32_t largest_w = box_width;
  std::uint32_t largest_h = box_height;
  for (const PreviewOutcome& out : outcomes) {
    if (out.pixels.empty()) continue;
    largest_w = std::max(largest_w, out.width);
    largest_h = std::max(largest_h, out.height);
  }
  // Cells stay between 32 and 1024 pixels a side; of a larger picture only the top left part is
  // shown.
  const int box_w = static_cast<int>(std::clamp<std::uint32_t>(largest_w, 32, 1024));
  const int box_h = static_cast<int>(std::clamp<std::uint32_t>(largest_h, 32, 1024));
  constexpr int kGap = 16;
  constexpr int kCaption = 44;
  // At least 240 wide, to leave room for the caption under a narrow box.
  const int cell_w = std::max(box_w, 240);
  const int columns = static_cast<int>(std::min<std::size_t>(outcomes.size(), 4));
  // Rounds up: 6 outcomes make 4 columns and (6 + 3) / 4 = 2 rows. There must be at least one
  // outcome, as columns is the divisor.
  const int rows = static_cast<int>((outcomes.size() + columns - 1) / columns);
  // A gap on both sides of each column: two cells of 240 give 16 + 2 * 256 = 528.
  const int width = kGap + columns * (cell_w + kGap);
  const int height = kGap + rows * (box_h + kCaption + kGap);
  auto canvas = documents::TextCanvas::Create(width, height);
  if (!canvas) return false;
  canvas->FillRect(0, 0, width, height, {232, 234, 237});
  std::vector<std::pair<int, int>> origins;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PreviewOutcome& out = outcomes[i];
    const int x = kGap + static_cast<int>(i % columns) * (cell_w + kGap);
    const int y = kGap + static_cast<int>(i / columns) * (box_h + kCaption + kGap);
    origins.emplace_back(x, y);
    const int bx = x + (cell_w - box_w) / 2;
    canvas->FillRect(bx, y, box_w, box_h, {246, 247, 248});
    // Checks only under the picture itself, where transparency can show.
    const int pw = static_cast<int>(std::min<std::uint32_t>(out.width, box_w));
    const int ph = static_cast<int>(std::min<std::uint32_t>(out.height, box_h));
    const int px = bx + (box_w - pw) / 2;
    const int py = y + (box_h - ph) / 2;
    constexpr int kCheck = 8;
    // An outcome without pixels gets no checks, just the plain box.
    for (int cy = 0; !out.pixels.empty() && cy < ph; cy += kCheck) {
      for (int cx = 0; cx < pw; cx += kCheck) {
        const bool dark = ((cx / kCheck) + (cy / kCheck)) % 2 != 0;
        const std::uint8_t g = dark ? 214 : 250;
        // The last check is trimmed to the picture: a width of 20 is drawn as 8, 8 and 4.
        canvas->FillRect(px + cx, py + cy, std::min(kCheck, pw - cx), std::min(kCheck, ph - cy),
                         {g, g, g});
      }
    }
    canvas->SelectFont({documents::FontFamily::Proportional, 13, 600, false});
    canvas->DrawLine(platform::FromUtf8(fs::path(out.file).filename().string()), x, y + box_h + 4,
                     cell_w, 18, {32, 33, 36});
    std::string line = out.answered ? PreviewStatusName(out.status) : "no answer";
    if (out.answered && out.source != 0 && !fill)
      line += std::string(" · ") + PreviewSourceName(out.source);
    if (out.width != 0 && !fill) {
      line += " · " + std::to_string(out.width) + "×" + std::to_string(out.height);
    }
    canvas->SelectFont({documents::FontFamily::Proportional, 12, 400, false});
    // Green for status 2 alone; any other status, or no answer, is red.
    const documents::Rgb colour =
        out.answered && out.status == 2 ? documents::Rgb{24, 128, 56} : documents::Rgb{197, 34, 31};
    canvas->DrawLine(platform::FromUtf8(line), x, y + box_h + 23, cell_w, 18, colour);
  }
  // Taken after all drawing is done, since what follows changes this copy and not the canvas.
  std::vector<std::uint8_t> pixels = canvas->ReadPixels();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PreviewOutcome& out = outcomes[i];
    if (out.pixels.empty()) continue;
    const int pw = static_cast<int>(std::min<std::uint32_t>(out.width, box_w));
    const int ph = static_cast<int>(std::min<std::uint32_t>(out.height, box_h));
    const int x0 = origins[i].first + (cell_w - box_w) / 2 + (box_w - pw) / 2;
    const int y0 = origins[i].second + (box_h - ph) / 2;
    for (int row = 0; row < ph; ++row) {
      for (int col = 0; col < pw; ++col) {
        const std::uint8_t* src =
            &out.pixels[(static_cast<std::size_t>(row) * out.width + col) * 4];
        std::uint8_t* dst = &pixels[(static_cast<std::size_t>(y0 + row) * width + x0 + col) * 4];
        // The source colour already has its alpha in it, so only the ground is scaled: 100 at
        // alpha 128 over 250 gives 100 + 250 * 127 / 255 = 224.
        const int keep = 255 - src[3];  // premultiplied "over"
        for (int c = 0; c < 3; ++c)
          dst[c] = static_cast<std::uint8_t>(src[c] + dst[c] * keep / 255);
        dst[3] = 255;
      }
    }
  }
  return imaging::EncodePngFile(path, pixels.data(), static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height), /*premultiplied=*/true);
}

}  // namespace velmora::host
