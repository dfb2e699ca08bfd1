// The system PDF renderer: a document opened read-only and its pages drawn
// on white into 32-bit premultiplied BGRA rows. It tells the reasons a
// document cannot be opened apart (the file cannot be reached, it needs a
// password, it is damaged), which decide the status a preview reports.
// The renderer's own diagnostics are swallowed; nothing reaches the
// terminal.
//
// One PdfDocument per thread at a time; distinct documents may be used on
// different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

enum class PdfOpenResult {
  Opened,
  // open(2) failed with access denied, not found or a busy file.
  Unreachable,
  // The document needs a password that was not given.
  Encrypted,
  // Not a PDF, or damaged beyond what the renderer repairs.
  Damaged,
};

class PdfDocument {
 public:
  PdfDocument();
  ~PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Opens the file at `path` (UTF-16, converted only here) without a
  // password. A FIFO or a device in the file's place is Unreachable, never
  // waited on.
  PdfOpenResult Open(const std::u16string& path);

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

}  // namespace velmora::platform
