// What one document rendering may cost, whichever renderer draws it. A
// document is untrusted: a broken or hostile file must end in a status
// within about a second or two, not in a scan of gigabytes, and a renderer
// that crashes, hangs or eats memory must cost only its request.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::preview {

// Bytes a PDF renderer may read from the file in all.
constexpr std::uint64_t kPdfReadBudget = 67'108'864;  // 64 MiB
// After this much CPU time a PDF renderer's reads are refused, so that a
// renderer that keeps reading (rebuilding a damaged file by scanning it)
// stops with a status. CPU time, not wall time: a cache fill renders at
// idle priority and may wait long for its turn on a busy machine.
constexpr std::chrono::milliseconds kPdfReadTime{1'200};
// The desktop's thumbnailer for a PDF or DOCX draws with a PDF library of
// its own, beyond any budget of ours; its time is what bounds it.
constexpr std::chrono::milliseconds kDocumentThumbnailerTime{2'000};

// Each PDF renderer and the DOCX reader runs in a contained child
// (preview/render/contained_renderer.h) that is killed when it has used its
// CPU time, when it has run four times that long in wall time (a child
// stuck without using the CPU), or when it holds this much memory beyond
// the service's own. A PDF renderer's reads end earlier (kPdfReadTime), so
// a slow document usually stops with a status of its own first. Reading a
// DOCX is bounded by its unpacking cap; its limit only catches a reader
// that does not stop.
constexpr std::chrono::milliseconds kPdfRendererTime{1'500};
constexpr std::chrono::milliseconds kDocxReaderTime{5'000};
constexpr int kRendererWallTimeFactor = 4;
constexpr std::uint64_t kRendererMemoryBytes = 1ull << 30;

}  // namespace velmora::preview
