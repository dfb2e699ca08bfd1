// The URL splitter, the download policy and the per-host queue: what is
// accepted and refused, the host key, and the slots shared between holders.
#include "transfer/adapters/url/url_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

TEST(SplitUrl, ReturnsEveryComponentAsWritten) {
  UrlParts p;
  ASSERT_TRUE(SplitUrl(u"HTTPS://Example.COM:8443/a%20b/c.pdf?x=%41&y#frag", &p));
  EXPECT_EQ(p.SchemeText, u"HTTPS");
  EXPECT_EQ(p.Scheme, UrlScheme::kHttps);
  EXPECT_EQ(p.Host, u"Example.COM");
  EXPECT_EQ(p.Port, 8443);
  EXPECT_EQ(p.Path, u"/a%20b/c.pdf");
  EXPECT_EQ(p.Extra, u"?x=%41&y#frag");

  ASSERT_TRUE(SplitUrl(u"http://u:p%40ss@[::1]/", &p));
  EXPECT_EQ(p.User, u"u");
  EXPECT_EQ(p.Password, u"p%40ss");
  EXPECT_EQ(p.Host, u"[::1]");
  EXPECT_EQ(p.Port, 80);
  EXPECT_EQ(p.Path, u"/");

  ASSERT_TRUE(SplitUrl(u"https://host?q", &p));
  EXPECT_EQ(p.Port, 443);
  EXPECT_EQ(p.Path, u"");
  EXPECT_EQ(p.Extra, u"?q");
}

TEST(CheckUrlPolicy, AcceptsOnlyAnonymousHttpsOrAllowedHttp) {
  const std::u16string long_host(2047, u'h');
  struct Case {
    const char* what;
    std::u16string url;
    bool allow_http;
    bool accepted;
  };
  const Case cases[] = {
      {"https", u"https://example.org/file.zip", false, true},
      {"empty host", u"https:///file.zip", false, false},
      {"only the scheme", u"https://", false, false},
      {"user name", u"https://user@example.org/", false, false},
      {"user and password", u"https://user:pw@example.org/", false, false},
      {"password only", u"https://:pw@example.org/", false, false},
      {"http not allowed", u"http://example.org/", false, false},
      {"http allowed", u"http://example.org/", true, true},
      {"ftp", u"ftp://example.org/file", true, false},
      {"file", u"file:///etc/passwd", true, false},
      {"no scheme", u"example.org/file", true, false},
      {"IPv4 literal", u"https://127.0.0.1:8443/x", false, true},
      {"IPv6 literal", u"https://[::1]:8443/x", false, true},
      {"bad port", u"https://example.org:99999/", false, false},
      {"port not a number", u"https://example.org:8o/", false, false},
      {"2047-unit host", u"https://" + long_host + u"/", false, true},
      {"2048-unit host", u"https://" + long_host + u"h/", false, false},
      {"32767-unit path", u"https://h/" + std::u16string(32766, u'p'), false, true},
      {"32768-unit path", u"https://h/" + std::u16string(32767, u'p'), false, false},
      {"32768-unit query", u"https://h/?" + std::u16string(32767, u'q'), false, false},
      {"1024-unit user", u"https://" + std::u16string(1024, u'u') + u"@h/", false, false},
  };
  for (const Case& c : cases) {
    UrlParts parts;
    EXPECT_EQ(CheckUrlPolicy(c.url, c.allow_http, &parts), c.accepted) << c.what;
  }
}

TEST(HostKey, IsTheVariantFnvOfTheLowerCasedHost) {
  EXPECT_EQ(HostKey(u""), 0x14650FB0739D0383ull);
  std::uint64_t expected = 0x14650FB0739D0383ull;
  for (char16_t c : std::u16string(u"example.org")) {
    expected = (expected ^ c) * 0x100000001B3ull;
  }
  EXPECT_EQ(HostKey(u"EXAMPLE.org"), expected);
  EXPECT_EQ(HostSemaphoreName(u"Example.ORG"), HostSemaphoreName(u"example.org"));
  EXPECT_NE(HostSemaphoreName(u"example.org"), HostSemaphoreName(u"example.net"));
  EXPECT_EQ(HostSemaphoreName(u""), u"Local\\Velmora.TransferHost.14650FB0739D0383");
  // Only ASCII letters fold: a non-ASCII capital keeps its own queue.
  EXPECT_NE(HostKey(u"\u00C9.org"), HostKey(u"\u00E9.org"));
}

class HostSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    runtime_ = temp_.File("runtime");
    std::filesystem::create_directory(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    saved_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    request_.CancelPath = temp_.File16("cancel");
  }
  void TearDown() override {
    if (saved_runtime_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    }
  }

  velmora::testing::TempDir temp_;
  std::string runtime_;
  std::string saved_runtime_;
  Request request_;
};

TEST_F(HostSlotTest, TwoHoldersPerHostAndTheThirdWaitsUntilCancelled) {
  auto first = AcquireHostSlot(u"Example.org", request_);
  auto second = AcquireHostSlot(u"example.ORG", request_);
  ASSERT_TRUE(first && second);
  // Another host has slots of its own.
  EXPECT_TRUE(AcquireHostSlot(u"example.net", request_));

  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(temp_.File("cancel")) << "BATCH";
  });
  const auto start = std::chrono::steady_clock::now();
  auto third = AcquireHostSlot(u"example.org", request_);
  const auto waited = std::chrono::steady_clock::now() - start;
  cancel.join();
  EXPECT_FALSE(third);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(300 + 1500));
}

TEST_F(HostSlotTest, AReleasedSlotLetsTheWaiterIn) {
  auto first = AcquireHostSlot(u"example.org", request_);
  auto second = AcquireHostSlot(u"example.org", request_);
  ASSERT_TRUE(first && second);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    second.reset();
  });
  auto third = AcquireHostSlot(u"example.org", request_);
  release.join();
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace velmora::transfer
