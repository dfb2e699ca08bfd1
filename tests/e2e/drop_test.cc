// velmora-host drop on its own: its command line, and a drop landed by the
// real velmora-transfer when that has been built.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace velmora::e2e {
namespace {

class DropCommandTest : public E2eTest {};

TEST_F(DropCommandTest, HelpAndUsageErrors) {
  VELMORA_REQUIRE_BINARY("velmora-host");
  const RunResult help = RunHost({"drop", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* flag : {"--into", "--virtual", "--json", "--cancel-item", "--marshal-file",
                           "--fault-getdata", "--die-after"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"drop", "--virtual", "x"}, "--into DIR is required"},
      {{"drop", "--into", "."}, "say what to drop"},
      {{"drop", "--into", ".", "--virtual", "x", "--frobnicate"}, "unknown option --frobnicate"},
      {{"drop", "--into", ".", "--virtual", "x", "--marshal-file", "odd"}, "bad value"},
      {{"drop", "--into", ".", "--virtual", "x", "--fault-getdata", "FileContents"}, "bad value"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunHost(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velmora::e2e
