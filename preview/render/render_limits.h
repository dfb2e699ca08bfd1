// What one document rendering may cost, whichever renderer draws it. A
// document is untrusted: a broken or hostile file must end in a status
// within about a second or two, not in a scan of gigabytes.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::preview {

// Bytes a PDF renderer may read from the file in all.
constexpr std::uint64_t kPdfReadBudget = 67'108'864;  // 64 MiB
// After this long a PDF renderer's reads are refused, so that a renderer
// that keeps reading (rebuilding a damaged file by scanning it) stops with
// a status.
constexpr std::chrono::milliseconds kPdfReadTime{1'200};
// The desktop's thumbnailer for a PDF or DOCX draws with a PDF library of
// its own, beyond any budget of ours; its time is what bounds it.
constexpr std::chrono::milliseconds kDocumentThumbnailerTime{2'000};

}  // namespace velmora::preview
