// The text-like preview: the first page of a plain-text, source, Markdown or
// table file (or of a text handed in, such as a document's extracted text)
// drawn as an image with a header band carrying the title. Every call makes
// and frees its own canvas and fonts; only the filled bitmap, owned by the
// caller, outlives it. No state is shared between calls, so calls on
// different threads do not interfere.
#pragma once

#include <optional>
#include <string_view>

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// Draws the page for job.Path into `bitmap` at job.Width x job.Height
// (clamped to 240..1024 x 180..1024), fonts scaled by job.Dpi. `text`, when
// given, is drawn instead of the file's content (the file is not read);
// `title`, when given, replaces the file-name part of job.Path in the header.
// Markdown files are drawn through TransformMarkdownLine, .csv and .tsv files
// as tables through ParseDelimitedRows; everything else line by line in the
// fixed-pitch font.
//
// Returns true with status Ready and a filled, opaque bitmap (every alpha
// 255, HasAlpha false). Returns false, leaving the bitmap untouched, with
// Unavailable when the file cannot be opened or read, Unreadable when its
// bytes are refused as binary or undecodable, TooLarge when the canvas
// cannot be made.
bool RenderTextPreview(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status,
                       std::optional<std::u16string_view> text = std::nullopt,
                       std::optional<std::u16string_view> title = std::nullopt);

}  // namespace velmora::preview
