// The request file velmora-host writes for the helper: where it asks for a
// link's retry credential.
#include "host/drop/request_files.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::host {
namespace {

std::string RetryLine(const DropOptions& options) {
  WorkFiles files;
  files.folder = "/work";
  files.retry = "/work/retry.credential";
  const std::string text = RequestText(options, files, "/into");
  const std::size_t at = text.find("\r\nRetryPath=");
  if (at == std::string::npos) return "(none)";
  const std::size_t begin = at + 2;
  return text.substr(begin, text.find("\r\n", begin) - begin);
}

// The credential is asked for only where it lasts beyond the drop: the
// work folder is removed afterwards unless --keep keeps it, and a credential
// written there would cost a link drop its two flushes for nothing.
TEST(RequestTextTest, AsksForARetryCredentialOnlyWhereItLasts) {
  struct Case {
    const char* what;
    std::string retry;
    bool keep;
    std::string line;
  };
  const Case cases[] = {
      {"a plain drop", "", false, "RetryPath="},
      {"a kept work folder", "", true, "RetryPath=/work/retry.credential"},
      {"--retry FILE", "/home/u/link.credential", false, "RetryPath=/home/u/link.credential"},
      {"--retry FILE and --keep", "/home/u/link.credential", true,
       "RetryPath=/home/u/link.credential"},
  };
  for (const Case& c : cases) {
    DropOptions options;
    options.adapter = "Url";
    options.media.retry_path = c.retry;
    options.keep = c.keep;
    EXPECT_EQ(RetryLine(options), c.line) << c.what;
  }
}

}  // namespace
}  // namespace velmora::host
