// The HTTP client against a real nginx on loopback.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/temp_dir.h"

namespace velmora::net {
namespace {

// Byte i of the served file: no run of it repeats within a buffer, so a
// piece delivered twice, dropped or out of order shows.
std::uint8_t PatternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13 ^ (i >> 20));
}

// A body much larger than the client's 1 MiB hold-back arrives whole and in
// order, and a caller that keeps taking it is never made to wait for the
// network while bytes are already there (a pause of the transfer used to
// sleep the client's full poll time for every MiB: 32 seconds here).
TEST(HttpClientTest, ALargeBodyArrivesWholeInOrderAndWithoutStalls) {
  velmora::testing::TempDir temp;
  ASSERT_TRUE(temp.ok());
  constexpr std::uint64_t kBytes = 32ull << 20;
  {
    std::ofstream out(temp.File("big.bin"), std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < kBytes; at += block.size()) {
      for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<char>(PatternByte(at + k));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  e2e::NginxServer nginx;
  std::string problem;
  if (!nginx.Start(temp.File("nginx"),
                   "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " + temp.path() + ";\n  }\n",
                   &problem)) {
    GTEST_SKIP() << problem;
  }

  std::unique_ptr<HttpClient> client;
  ASSERT_EQ(HttpClient::Open(HttpSettings{}, &client), S_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client->Send("http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/big.bin"),
            S_OK);
  int status = 0;
  ASSERT_TRUE(client->StatusCode(&status));
  EXPECT_EQ(status, 200);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t received = 0;
  std::uint64_t first_wrong = kBytes;
  for (;;) {
    std::size_t read = 0;
    ASSERT_EQ(client->Read(buffer.data(), buffer.size(), &read), S_OK);
    if (read == 0) break;
    for (std::size_t k = 0; k < read && first_wrong == kBytes; ++k) {
      if (buffer[k] != PatternByte(received + k)) first_wrong = received + k;
    }
    received += read;
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(first_wrong, kBytes) << "the body differs from byte " << first_wrong;
  // Loopback moves this in well under a second; a stall per MiB would take
  // about half a minute. The bound only tells the two apart.
  EXPECT_LT(seconds, 12.0);
}

// A redirect to an address with credentials is never taken: libcurl would
// send them as Basic credentials, and the download is anonymous. The
// redirect arrives as the response itself; one without credentials is
// followed.
TEST(HttpClientTest, ARedirectToAnAddressWithCredentialsIsNotFollowed) {
  velmora::testing::TempDir temp;
  ASSERT_TRUE(temp.ok());
  std::ofstream(temp.File("file.txt")) << "anonymous";
  e2e::NginxServer nginx;
  std::string problem;
  const std::string blocks =
      "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " + temp.path() +
      ";\n"
      "    location = /user-pw { return 302 http://user:pw@127.0.0.1:@HTTP@/file.txt; }\n"
      "    location = /user { return 302 http://user@127.0.0.1:@HTTP@/file.txt; }\n"
      "    location = /mail-in-path { return 302 http://127.0.0.1:@HTTP@/file.txt?to=a@b; }\n"
      "    location = /relative { return 302 /file.txt; }\n  }\n";
  if (!nginx.Start(temp.File("nginx"), blocks, &problem)) GTEST_SKIP() << problem;
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/user-pw", 302},
      {"/user", 302},
      {"/mail-in-path", 200},
      {"/relative", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<HttpClient> client;
    ASSERT_EQ(HttpClient::Open(HttpSettings{}, &client), S_OK);
    ASSERT_EQ(client->Send("http://127.0.0.1:" + std::to_string(nginx.http_port()) + c.path), S_OK);
    int status = 0;
    ASSERT_TRUE(client->StatusCode(&status));
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace velmora::net
