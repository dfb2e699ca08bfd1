// Fuzzes the name of a download: FileNameFromDisposition, PercentDecodeUtf8
// and the whole name choice, on inputs grown from the real
// Content-Disposition headers of the test data (read when the fuzzer starts,
// never copied into the project). Whatever the header, the chosen name is
// one plain, non-empty name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transfer/adapters/url/response_name.h"

namespace {

std::vector<std::string>* g_headers = nullptr;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::vector<std::string> headers;
  std::ifstream in(VELMORA_TESTDATA "/content-disposition/cases.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') headers.push_back(line.substr(0, line.find('\t')));
  }
  g_headers = &headers;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first two bytes pick a real header and a place to splice the rest into.
  if (size >= 2 && g_headers != nullptr && !g_headers->empty()) {
    std::string header = (*g_headers)[data[0] % g_headers->size()];
    header.insert(data[1] % (header.size() + 1), bytes.substr(2));
    bytes = header;
  }
  const std::u16string value = platform::FromUtf8(bytes);
  const std::u16string name = transfer::FileNameFromDisposition(value);
  const std::u16string decoded = transfer::PercentDecodeUtf8(value);
  Check(decoded.size() <= value.size() || decoded == value);
  const std::u16string chosen = transfer::ChooseDownloadName(value, name);
  Check(!chosen.empty());
  Check(chosen.find_first_of(u"/\\") == std::u16string::npos);
  Check(chosen != u"." && chosen != u"..");
  return 0;
}
