// Fuzzes the expansion of a thumbnailer's Exec line, a template from a file
// any package may install. An expansion that succeeds writes somewhere: one
// argument holds the output path, and a field value only ever lands inside
// an argument, never splitting it, so a file name cannot add an argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "documents/thumbnails.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string exec(reinterpret_cast<const char*>(data), size);
  // Values with the characters a shell or the template's own quoting would
  // act on: none of them may change how the line splits.
  const velmora::documents::ThumbnailerFields fields{
      "/in/a b\";rm -rf ~ %o.pdf", "file:///in/a%20b%22.pdf", "/out/t 'x'.png", 256};
  const auto argv = velmora::documents::ExpandThumbnailerCommand(exec, fields);
  if (!argv) return 0;
  Check(!argv->empty());
  bool output = false;
  for (const std::string& arg : *argv) {
    if (arg.find(fields.output) != std::string::npos) output = true;
  }
  Check(output);

  // The same line with other values splits into as many arguments.
  const velmora::documents::ThumbnailerFields plain{"i", "u", "o", 1};
  const auto plain_argv = velmora::documents::ExpandThumbnailerCommand(exec, plain);
  Check(plain_argv && plain_argv->size() == argv->size());
  return 0;
}
