// The process entry: which argument names the request, which requests may
// run, and that a refused request leaves no trace at all.
#include "transfer/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;

// Decides from the command line and the request's fields whether a transfer may start, and checks
// that a refusal changes nothing on disk. The path is taken from the arguments first, then the
// request is judged by IsRunnableRequest, and RunTransferProcess is run on command lines that fail
// at either stage. The fixture supplies a real target folder and a complete request, which each
// case spoils in one respect, so a wrong verdict points at a single rule.
TEST(RequestPathFromArguments, FollowsTheSwitchRules) {
  struct Case {
    std::vector<std::u16string> args;
    std::u16string expected;
  };
  // The switch must match a whole argument exactly, case included. The argument after it is taken
  // as its value even when it is itself "--request", and a later pair replaces an earlier one. A
  // switch with nothing after it leaves the earlier value standing: "--request /a.ini --request"
  // gives "/a.ini".
  const Case cases[] = {
      {{u"velmora-transfer"}, u""},
      {{u"velmora-transfer", u"--request"}, u""},  // a trailing switch is ignored
      {{u"velmora-transfer", u"--request", u"/r.ini"}, u"/r.ini"},
      {{u"velmora-transfer", u"--Request", u"/r.ini"}, u""},
      {{u"velmora-transfer", u"--REQUEST", u"/r.ini"}, u""},
      {{u"velmora-transfer", u"-request", u"/r.ini"}, u""},
      {{u"velmora-transfer", u"--request=/r.ini"}, u""},
      {{u"velmora-transfer", u"--request", u"/a.ini", u"--request", u"/b.ini"}, u"/b.ini"},
      {{u"velmora-transfer", u"--request", u"/a.ini", u"--request"}, u"/a.ini"},
      {{u"velmora-transfer", u"x", u"--request", u"/r.ini", u"y"}, u"/r.ini"},
      {{u"velmora-transfer", u"--request", u"--request"}, u"--request"},
      {{u"velmora-transfer", u"--request", u""}, u""},
      {{u"velmora-transfer", u"--request", u"/路径/r.ini"}, u"/路径/r.ini"},
      {{}, u""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += platform::ToUtf8(a) + " ";
    EXPECT_EQ(RequestPathFromArguments(c.args), c.expected) << shown;
  }
}

class EntryTest : public ::testing::Test {
 protected:
  // The target has to exist as a folder for a request to be runnable; "afile" serves the case
  // where the target path leads to a plain file.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.path();
    fs::create_directory(root_ / "target");
    std::ofstream(root_ / "afile") << "x";
  }

  // Of the paths set here, just the target exists. The marshal, state and ready files are not
  // created, and the request still counts as runnable, so those paths need to be set but not
  // present.
  Request Valid() const {
    Request r;
    r.Protocol = 2;
    r.BatchId = u"b1";
    r.Adapter = u"VirtualFiles";
    r.TargetPath = U16(root_ / "target");
    r.MarshalPath = U16(root_ / "marshal");
    r.StatePath = U16(root_ / "state.ini");
    r.ReadyPath = U16(root_ / "ready");
    return r;
  }
  // Static, so that the lambdas in the case table can call it without capturing the fixture.
  static std::u16string U16(const fs::path& p) { return platform::FromUtf8(p.string()); }

  velmora::testing::TempDir temp_;  // removed with everything in it
  fs::path root_;
};

TEST_F(EntryTest, RunnableRequestRules) {
  struct Case {
    const char* what;
    // A plain function pointer, which accepts lambdas that capture nothing; the folder is
    // therefore handed in as the second argument.
    void (*change)(Request&, const fs::path&);
    bool runnable;
  };
  // An unknown adapter name passes, because this check asks only that the name is not empty. The
  // name matters in one place: "UrlRetry" may omit the marshal path, and that comparison is
  // case-sensitive, so "urlretry" may not.
  const Case cases[] = {
      {"valid", [](Request&, const fs::path&) {}, true},
      {"protocol 3", [](Request& r, const fs::path&) { r.Protocol = 3; }, false},
      {"protocol 0", [](Request& r, const fs::path&) { r.Protocol = 0; }, false},
      {"no batch id", [](Request& r, const fs::path&) { r.BatchId.clear(); }, false},
      {"no adapter", [](Request& r, const fs::path&) { r.Adapter.clear(); }, false},
      {"unknown adapter", [](Request& r, const fs::path&) { r.Adapter = u"Whatever"; }, true},
      {"no target", [](Request& r, const fs::path&) { r.TargetPath.clear(); }, false},
      {"target is a file",
       [](Request& r, const fs::path& root) { r.TargetPath = U16(root / "afile"); }, false},
      {"target missing",
       [](Request& r, const fs::path& root) { r.TargetPath = U16(root / "nothing"); }, false},
      {"no marshal path", [](Request& r, const fs::path&) { r.MarshalPath.clear(); }, false},
      {"UrlRetry without marshal path",
       [](Request& r, const fs::path&) {
         r.Adapter = u"UrlRetry";
         r.MarshalPath.clear();
       },
       true},
      {"urlretry in lower case without marshal path",
       [](Request& r, const fs::path&) {
         r.Adapter = u"urlretry";
         r.MarshalPath.clear();
       },
       false},
      {"no state path", [](Request& r, const fs::path&) { r.StatePath.clear(); }, false},
      {"no ready path", [](Request& r, const fs::path&) { r.ReadyPath.clear(); }, false},
      {"no cancel path is fine", [](Request& r, const fs::path&) { r.CancelPath.clear(); }, true},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so one change cannot carry over into the next.
    Request r = Valid();
    c.change(r, root_);
    EXPECT_EQ(IsRunnableRequest(r), c.runnable) << c.what;
  }
}

TEST_F(EntryTest, RefusedRequestsExitWithTwoAndLeaveNoTrace) {
  const fs::path request = root_ / "request.ini";
  // Complete except for Protocol=3, so the protocol alone makes it unfit. The stream is a
  // temporary that closes at the end of the statement, which puts the text on disk before any run
  // reads it.
  std::ofstream(request) << "[Transfer]\nProtocol=3\nBatchId=b1\nAdapter=VirtualFiles\n"
                         << "TargetPath=" << (root_ / "target").string() << "\n"
                         << "MarshalPath=" << (root_ / "marshal").string() << "\n"
                         << "StatePath=" << (root_ / "state.ini").string() << "\n"
                         << "ReadyPath=" << (root_ / "ready").string() << "\n";
  // The first three give no request path, the third because of the capital R although the file
  // exists. The fourth names a file that is not there, and the last is read and then refused for
  // its protocol.
  const std::vector<std::vector<std::u16string>> command_lines = {
      {u"velmora-transfer"},
      {u"velmora-transfer", u"--request"},
      {u"velmora-transfer", u"--Request", U16(request)},
      {u"velmora-transfer", u"--request", U16(root_ / "missing.ini")},
      {u"velmora-transfer", u"--request", U16(request)},  // Protocol 3
  };
  for (const auto& args : command_lines) {
    EXPECT_EQ(RunTransferProcess(args), kExitBadRequest) << args.size();
  }
  // The request file must survive too: a refusal neither deletes its input nor creates the state
  // and ready files the request names.
  EXPECT_TRUE(fs::exists(request));
  EXPECT_FALSE(fs::exists(root_ / "state.ini"));
  EXPECT_FALSE(fs::exists(root_ / "ready"));
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

}  // namespace
}  // namespace velmora::transfer
