/*
 * Every function here returns false at once without reading the job or touching the bitmap or
 * status, so a status the caller preset survives.
 */
#include "preview/job/absent_renderers.h"

namespace velmora::preview {

bool RenderPdfWithPdfium(const PreviewJob&, PreviewBitmap&, PreviewStatus&) { return false; }
bool RenderPdfWithSystem(const PreviewJob&, PreviewBitmap&, PreviewStatus&) { return false; }
bool RenderDocumentText(const PreviewJob&, PreviewBitmap&, PreviewStatus&) { return false; }

bool ShellThumbnail(std::u16string_view, std::uint32_t, std::uint32_t, bool, PreviewBitmap&) {
  return false;
}

}  // namespace velmora::preview
