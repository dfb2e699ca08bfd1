// The system PDF renderer: a document opened read-only and its pages drawn
// on white into 32-bit premultiplied BGRA rows. It tells the reasons a
// document cannot be opened apart (the file cannot be reached, it needs a
// password, it is damaged, reading it would cost more than allowed), which
// decide the status a preview reports. The renderer's own diagnostics are
// swallowed; nothing reaches the terminal.
//
// The renderer reads the file only through a stream of this module that
// keeps to the caller's limits: the renderer rebuilds a damaged document by
// scanning the whole file, which for a large broken file would otherwise
// read every byte of it.
//
// One PdfDocument per thread at a time; distinct documents may be used on
// different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora::documents {

enum class PdfOpenResult {
  Opened,
  // open(2) failed with access denied, not found or a busy file.
  Unreachable,
  // The document needs a password that was not given.
  Encrypted,
  // Not a PDF, or damaged beyond what the renderer repairs.
  Damaged,
  // Opening needed more reads than the limits allow.
  OverReadLimit,
};

// What reading one document may cost: the bytes read from the file in all
// (a block read twice counts twice) and the CPU time of the thread that
// opened it (platform/clock.h), counted from the opening, after which no
// read is served. A refused read fails the renderer's call that made it.
struct PdfReadLimits {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::chrono::nanoseconds cpu_time = std::chrono::nanoseconds::max();
};

class PdfDocument {
 public:
  PdfDocument();
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Opens the file at `path` (UTF-16, converted only here) without a
  // password, reading it within `limits` from now on until the document is
  // closed. A FIFO or a device in the file's place is Unreachable, never
  // waited on.
  PdfOpenResult Open(const std::u16string& path, const PdfReadLimits& limits = {});

  // Whether a read of this document was refused for the limits, while it
  // was opened or at any later call (a page drawn after that is
  // incomplete).
  bool ReadLimitReached() const;

  int PageCount() const;

  // The page's media box in points; false when there is no such page.
  bool PageSize(int index, double* width, double* height) const;

  // Draws the page scaled to exactly width x height pixels on opaque white
  // into `bgra` (replaced; width * 4 bytes per row, rows top-down). False,
  // with `bgra` empty, when the canvas cannot be made.
  bool RenderPage(int index, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& bgra) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::documents
