// Link and picture drops end to end: velmora-host drop runs the real
// velmora-transfer against loopback servers (nginx for files, redirects and
// TLS; the scripted server for faults), and the names, states, codes and
// marks are read back from the state file and the target folder.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "imaging/image_codec.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "tests/e2e/http_servers.h"
#include "tests/e2e/transfer_support.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
// Folder of the sample pictures, set by the build. Only PictureDrops reads it, and that test skips
// its second half when the samples are absent.
const std::string kTestData = VELMORA_TESTDATA;

// Fixed beginning of a failed download's message; the code and its text follow directly after the
// colon.
constexpr char kDownloadFailed[] = "公开 URL 下载失败：";
// Reported for an answer that is no usable file: an error status, or a redirect that the helper
// declines to follow.
constexpr char kInvalidResponse[] =
    "0x80072F78 The server returned an invalid or unrecognized response";

// Repeatable bytes in which a lost or shifted block shows. i * 37 alone would repeat every 256
// bytes; adding i >> 8 raises each following block by one. Byte 0 is 0 and byte 1 is 37, while
// byte 256 is 1 and byte 257 is 38.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + (i >> 8)) & 0xFF);
  return s;
}

std::string Origin(const fs::path& path) {
  char value[2048];
  const ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// Gives each test a scripted server on loopback and an empty target. A test scripts a reply for a
// path, drops the address of that path, then checks the first item of the JSON report, the files
// in the target and, where it matters, the requests that the server received.
class DownloadE2eTest : public TransferE2eTest {
 protected:
  void SetUp() override {
    TransferE2eTest::SetUp();
    VELMORA_REQUIRE_BINARY("velmora-host");
    VELMORA_REQUIRE_BINARY("velmora-transfer");
    // The helper honours the proxy variables; loopback servers are reached directly.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    ASSERT_TRUE(scripted_.Start());
  }

  // Yields an empty object when the report has no item. The tests read fields with value() and a
  // default, which throws on null but works on an empty object, so a missing item shows as a
  // failed comparison.
  static nlohmann::json Item(const nlohmann::json& j) {
    return j.contains("Items") && !j["Items"].empty() ? j["Items"][0] : nlohmann::json::object();
  }

  // Needed between cases that share a target, because TargetNames() must see the files of the
  // current case alone.
  void ResetTarget() {
    fs::remove_all(target());
    fs::create_directory(target());
  }

  // Lists whatever is in the folder, so a part file left behind shows up too. The order is
  // unspecified, which is why the tests compare against one name or none.
  std::vector<std::string> TargetNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target())) names.push_back(e.path().filename());
    return names;
  }

  // Runs velmora-host with the test CA trusted through the system bundle.
  nlohmann::json DropTrusting(const TestCa& ca, const std::vector<std::string>& args) {
    std::vector<std::string> host = {"drop", "--json", "--into", target().string()};
    host.insert(host.end(), args.begin(), args.end());
    // The trust in the test CA holds only for this one run, so a plain Drop() in the same test
    // still sees the system's own store.
    const RunResult r =
        RunProgram("/usr/bin/unshare", WithCaBundle(ca.bundle, Binary("velmora-host"), host),
                   temp(), std::chrono::seconds(60));
    // Prints the raw output when there was no JSON. The null is still returned, and Item() turns
    // it into an empty object.
    EXPECT_FALSE(r.json.is_null()) << r.exit_code << "\n" << r.out << "\n" << r.err;
    return r.json;
  }

  // `velmora-host drop --url url` into target() once `mount` (a shell
  // command that finds the target in $0) has mounted a fresh file system on
  // it, in a private mount namespace so that nothing else sees the mount.
  RunResult DropUrlOnMount(const std::string& mount, const std::string& url) {
    // The shell receives the target as $0 and the host's command line as "$@", so no path has to
    // be quoted into the script. && keeps the drop from running on the bare folder when the mount
    // fails, and exec makes the host's exit code the result. Outside the namespace target()
    // remains the folder under the mount, so callers judge by the JSON and not by the files.
    return RunProgram("/usr/bin/unshare",
                      {"-m", "--propagation", "private", "/bin/sh", "-c", mount + " && exec \"$@\"",
                       target().string(), Binary("velmora-host").string(), "drop", "--json",
                       "--into", target().string(), "--url", url, "--allow-http"},
                      temp());
  }

  // Keeps the requests of the whole test, so an empty list at the end shows that no drop before it
  // reached the network.
  ScriptedServer scripted_;
};

TEST_F(DownloadE2eTest, NamesComeFromTheResponseThenThePath) {
  struct Case {
    const char* path;
    const char* disposition;  // null: none
    const char* expected;
  };
  // The rules in order: a UTF-8 filename* beats filename and is percent-decoded, while another
  // charset is taken literally and an empty filename* falls back to the path. The header is split
  // at every semicolon, even inside quotes, so "semi;colon.txt" leaves only _semi, its stray quote
  // replaced. A plain filename and the path are not percent-decoded. Folders are cut off after
  // decoding, so ..%2F..%2Fup.txt becomes up.txt. With no name at all the default is used.
  const Case cases[] = {
      {"/d/a.bin", "attachment; filename=\"plain.txt\"", "plain.txt"},
      {"/d/b.bin", "attachment; filename=\"plain.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf",
       "报告.pdf"},
      {"/d/c.bin", "attachment; filename*=iso-8859-1''%E4rger.txt", "iso-8859-1''%E4rger.txt"},
      {"/d/from-path.txt", "attachment; filename*=UTF-8''; filename=\"ignored.txt\"",
       "from-path.txt"},
      {"/d/semi.bin", "attachment; filename=\"semi;colon.txt\"", "_semi"},
      {"/d/pct.bin", "attachment; filename=\"50%25.txt\"", "50%25.txt"},
      {"/d/upper.bin", "ATTACHMENT; FILENAME=\"UPPER.TXT\"", "UPPER.TXT"},
      {"/d/my%20file.txt", nullptr, "my%20file.txt"},
      {"/", nullptr, "下载文件"},
      {"/d/evil.bin", "attachment; filename=\"../../escape.txt\"", "escape.txt"},
      {"/d/evil2.bin", "attachment; filename*=UTF-8''..%2F..%2Fup.txt", "up.txt"},
      {"/d/raw.bin", "attachment; filename=\"\xE6\x8A\xA5.txt\"", "报.txt"},
  };
  for (const Case& c : cases) {
    ResetTarget();
    ScriptedReply reply;
    // Carries the path, so a file from another case cannot pass for this one.
    reply.body = "content of " + std::string(c.path);
    if (c.disposition != nullptr) reply.headers.push_back({"Content-Disposition", c.disposition});
    scripted_.Script(c.path, reply);
    const nlohmann::json j = Drop({"--url", scripted_.Url(c.path), "--allow-http"});
    const nlohmann::json item = Item(j);
    EXPECT_EQ(item.value("Status", ""), "Completed") << c.path << " " << item.dump();
    EXPECT_EQ(item.value("Name", ""), c.expected) << c.path;
    // Checks the entire folder and so also that nothing else was written.
    EXPECT_EQ(TargetNames(), std::vector<std::string>{c.expected}) << c.path;
    EXPECT_EQ(ReadFile(target() / c.expected), reply.body) << c.path;
  }
  // Blanks and non-ASCII in a dropped URL go out escaped; the name keeps
  // the path as it was written.
  ResetTarget();
  ScriptedReply reply;
  reply.body = "raw";
  // Scripted under the escaped form, so a saved "raw" shows that the request went out with exactly
  // these escapes.
  scripted_.Script("/d/%E6%8A%A5%E5%91%8A%20final.txt", reply);
  const nlohmann::json item =
      Item(Drop({"--url", scripted_.Url("/d/报告 final.txt"), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Completed") << item.dump();
  EXPECT_EQ(item.value("Name", ""), "报告 final.txt");
  EXPECT_EQ(ReadFile(target() / "报告 final.txt"), "raw");
}

TEST_F(DownloadE2eTest, FailuresEndWithTheirCodesAndLeaveNoFile) {
  struct Case {
    const char* what;
    const char* path;
    ScriptedReply reply;
    const char* status;
    const char* error_code;
    std::string error;
    // Taken from the length the server declared, even when the body is not saved: "nope" gives 4,
    // the web page 13, and the short body 5000 although only 1000 bytes were sent.
    long long total;  // the Total seen at the end
  };
  ScriptedReply not_found;
  not_found.status = "404 Not Found";
  not_found.body = "nope";
  not_found.headers = {{"Content-Disposition", "attachment; filename=\"gone.bin\""}};
  // The status decides before any body byte: a 404 whose body never comes
  // fails at once, with the status's code rather than a time-out.
  ScriptedReply stalled_not_found = not_found;
  stalled_not_found.stall = true;
  ScriptedReply server_error;
  server_error.status = "500 Internal Server Error";
  server_error.body = "broken!";
  ScriptedReply page;
  // The odd case and the charset parameter show that the type is matched without regard to either.
  page.headers = {{"Content-Type", "Text/HTML; charset=utf-8"}};
  page.body = "<html></html>";
  ScriptedReply xhtml;
  xhtml.headers = {{"Content-Type", "application/xhtml+xml"},
                   {"Content-Disposition", "inline; filename=\"page.xhtml\""}};
  xhtml.body = "<html/>";
  ScriptedReply short_body;
  short_body.body = Pattern(1000);
  // The connection closes 4000 bytes too early, which must count as a failure and not as a small
  // file.
  short_body.declared_length = 5000;
  // Two sentences joined by a space after the first full stop; the comparison is exact, so that
  // space matters.
  const std::string page_message =
      "该拖拽只提供了网页地址，服务器没有返回可下载文件。 "
      "来源网站没有通过系统拖放提供文件内容，Velmora也无法继承浏览器登录状态。"
      "请先在浏览器中完成下载。";
  const Case cases[] = {
      {"404", "/f/missing.bin", not_found, "Failed", "HttpDownloadFailed",
       std::string(kDownloadFailed) + kInvalidResponse, 4},
      {"404 without its body", "/f/stalled.bin", stalled_not_found, "Failed", "HttpDownloadFailed",
       std::string(kDownloadFailed) + kInvalidResponse, 4},
      {"500", "/f/error.bin", server_error, "Failed", "HttpDownloadFailed",
       std::string(kDownloadFailed) + kInvalidResponse, 7},
      {"web page", "/f/page", page, "Failed", "HttpDownloadFailed", page_message, 13},
      {"xhtml inline", "/f/x", xhtml, "Failed", "HttpDownloadFailed", page_message, 7},
      {"body shorter than declared", "/f/short.bin", short_body, "Failed", "HttpDownloadFailed",
       std::string(kDownloadFailed) + "0x80070026 Reached the end of the file.", 5000},
  };
  for (const Case& c : cases) {
    ResetTarget();
    scripted_.Script(c.path, c.reply);
    const nlohmann::json j = Drop({"--url", scripted_.Url(c.path), "--allow-http"});
    const nlohmann::json item = Item(j);
    EXPECT_EQ(j.value("ExitCode", -1), 4) << c.what;
    EXPECT_EQ(item.value("Status", ""), c.status) << c.what;
    EXPECT_EQ(item.value("ErrorCode", ""), c.error_code) << c.what;
    EXPECT_EQ(item.value("Error", ""), c.error) << c.what;
    // The default is -9 because -1 is a real value here, meaning an unknown length.
    EXPECT_EQ(item.value("Total", -9LL), c.total) << c.what;
    EXPECT_EQ(item.value("Source", ""), "127.0.0.1") << c.what;
    EXPECT_TRUE(TargetNames().empty()) << c.what;
  }
  // The 404's name came from its headers all the same.
  ResetTarget();
  // Uses the reply that the loop scripted for this path.
  const nlohmann::json j = Drop({"--url", scripted_.Url("/f/missing.bin"), "--allow-http"});
  EXPECT_EQ(Item(j).value("Name", ""), "gone.bin");

  // Nobody listens on a port that was just closed.
  const int closed = FreeLoopbackPort();
  const nlohmann::json refused =
      Drop({"--url", "http://127.0.0.1:" + std::to_string(closed) + "/x", "--allow-http"});
  EXPECT_EQ(Item(refused).value("Error", ""),
            std::string(kDownloadFailed) +
                "0x80072EFD A connection with the server could not be established");
  // No answer came, so no length was ever known.
  EXPECT_EQ(Item(refused).value("Total", 0), -1);
}

// A body ends where its framing says: at its Content-Length, at the last
// (zero-length) chunk, or, with neither, when the server closes. Anything that
// stops before is a receive that failed, whatever the status said, and leaves
// no file. The client asks for no content coding, so a gzip body is the file's
// bytes and its framing alone decides.
TEST_F(DownloadE2eTest, ABodyThatEndsBeforeItsFramingSaysFails) {
  // The bytes contain NULs, so the length is given. It is 33, which is 21 in hexadecimal, the
  // chunk size that the chunked rows below announce.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x4b\xcd\xc9\xcd\x2f\x4a\x54\x28\x1b\xa5\x47"
      "\x24\x0d\x00\x53\xf7\x19\xc6\x00\x02\x00\x00",
      33);
  // 100 bytes are 64 in hexadecimal, the size line of a whole chunk below.
  const std::string data = Pattern(100);
  const std::string cut = std::string(kDownloadFailed) + "0x80070026 Reached the end of the file.";
  // An aborted connection has a code of its own, while a normal close before the end reads as the
  // end of the file.
  const std::string reset = std::string(kDownloadFailed) +
                            "0x80072EFE The connection with the server was terminated abnormally";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers chunked = {{"Transfer-Encoding", "chunked"}};
  const Headers gzipped = {{"Content-Encoding", "gzip"}};
  const Headers gzip_chunked = {{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}};
  struct Case {
    const char* what;
    Headers headers;
    std::string wire;   // the bytes after the headers, as sent
    long long length;   // the Content-Length sent; -1: none
    // Also selects the branch of the loop: an empty error means that the download has to succeed.
    std::string error;  // empty: saved as `saved`
    std::string saved = "";
    bool reset = false;  // RST instead of a normal close
  };
  // Chunk sizes are hexadecimal, so "1000" announces 4096 bytes. Each failing chunked row stops at
  // a later point: inside the data, after a whole chunk, inside the next size line, and before the
  // empty line that follows the last chunk. In the first row that succeeds, 100 bytes and "Z" are
  // saved as 101 bytes without the trailer. In the last row the close is the only framing, so 20
  // bytes of gzip are a complete file.
  const Case cases[] = {
      {"a chunk of 4096 announced, 100 sent", chunked, "1000\r\n" + data, -1, cut},
      {"a whole chunk, no last chunk", chunked, "64\r\n" + data + "\r\n", -1, cut},
      {"cut in a chunk's size line", chunked, "64\r\n" + data + "\r\n1", -1, cut},
      {"the last chunk without its empty line", chunked, "64\r\n" + data + "\r\n0\r\n", -1, cut},
      {"gzip, Content-Length, cut short", gzipped, gzip.substr(0, 20), 33, cut},
      {"gzip, chunked, cut short", gzip_chunked, "21\r\n" + gzip.substr(0, 20), -1, cut},
      {"no framing, reset half-way", {}, data, -1, reset, "", true},
      // What ends as its framing says is saved as sent.
      {"chunks, a last chunk and a trailer", chunked,
       "64\r\n" + data + "\r\n1\r\nZ\r\n0\r\nX-Trailer: 1\r\n\r\n", -1, "", data + "Z"},
      {"gzip, chunked, whole", gzip_chunked, "21\r\n" + gzip + "\r\n0\r\n\r\n", -1, "", gzip},
      {"gzip cut inside, framed whole", gzipped, gzip.substr(0, 20), -1, "", gzip.substr(0, 20)},
  };
  for (const Case& c : cases) {
    ResetTarget();
    ScriptedReply reply;
    reply.headers = c.headers;
    // The chunk framing is part of the scripted body and a length of -1 leaves out Content-Length,
    // so the server sends exactly the bytes of the row.
    reply.body = c.wire;
    reply.declared_length = c.length;
    reply.reset = c.reset;
    scripted_.Script("/framed.bin", reply);
    const nlohmann::json j = Drop({"--url", scripted_.Url("/framed.bin"), "--allow-http"});
    const nlohmann::json item = Item(j);
    if (c.error.empty()) {
      EXPECT_EQ(j.value("ExitCode", -1), 0) << c.what;
      EXPECT_EQ(item.value("Status", ""), "Completed") << c.what << " " << item.dump();
      EXPECT_EQ(ReadFile(target() / "framed.bin"), c.saved) << c.what;
      EXPECT_EQ(TargetNames(), std::vector<std::string>{"framed.bin"}) << c.what;
      continue;
    }
    EXPECT_EQ(j.value("ExitCode", -1), 4) << c.what;
    EXPECT_EQ(item.value("Status", ""), "Failed") << c.what;
    EXPECT_EQ(item.value("ErrorCode", ""), "HttpDownloadFailed") << c.what;
    EXPECT_EQ(item.value("Error", ""), c.error) << c.what;
    EXPECT_TRUE(TargetNames().empty()) << c.what;
  }
  // No content coding was asked for, so none was applied.
  for (const std::string& request : scripted_.Requests()) {
    EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;
    // The line break in front ties the search to the start of a header line, so a longer header
    // name that ends in these letters does not match.
    EXPECT_EQ(request.find("\r\nTE:"), std::string::npos) << request;
  }
}

// An HTML answer is normally refused as a mere web page. The attachment disposition marks it as a
// file and must win over the content type.
TEST_F(DownloadE2eTest, AnAttachmentPageOrABodyWithoutLengthIsSaved) {
  ScriptedReply page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"},
                  {"Content-Disposition", "attachment; filename=\"saved.html\""}};
  page.body = "<html>kept</html>";
  scripted_.Script("/p", page);
  nlohmann::json item = Item(Drop({"--url", scripted_.Url("/p"), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Completed");
  EXPECT_EQ(ReadFile(target() / "saved.html"), page.body);

  ResetTarget();
  ScriptedReply unsized;
  unsized.body = Pattern(300000);
  // Without a declared length the total is unknown at first. The 300000 bytes arrive in 6 pieces
  // of 50000, and at the end Total has to be set to the number received.
  unsized.declared_length = -1;
  unsized.chunk = 50000;
  unsized.delay = std::chrono::milliseconds(20);
  scripted_.Script("/unsized.bin", unsized);
  const nlohmann::json j = Drop({"--url", scripted_.Url("/unsized.bin"), "--allow-http"});
  item = Item(j);
  EXPECT_EQ(item.value("Status", ""), "Completed");
  EXPECT_EQ(item.value("Total", 0), 300000);
  EXPECT_EQ(item.value("Done", 0), 300000);
  EXPECT_EQ(item.value("Retryable", 0), 1);
  EXPECT_EQ(ReadFile(target() / "unsized.bin"), unsized.body);
  const std::string origin = Origin(target() / "unsized.bin");
  // The mark records the address that was dropped.
  EXPECT_EQ(origin, scripted_.Url("/unsized.bin"));
  // One anonymous GET with our user agent and nothing of the user's.
  const auto requests = scripted_.Requests();
  // The requests are in order of arrival, so the last one belongs to the drop just made.
  ASSERT_FALSE(requests.empty());
  const std::string& last = requests.back();
  EXPECT_TRUE(last.starts_with("GET /unsized.bin HTTP/1.1\r\n")) << last;
  EXPECT_NE(last.find("User-Agent: Velmora/0.9.0"), std::string::npos) << last;
  EXPECT_EQ(last.find("Cookie"), std::string::npos) << last;
  EXPECT_EQ(last.find("Authorization"), std::string::npos) << last;
}

// ramfs keeps no extended attributes at all, so the origin mark fails for
// real on a target folder mounted from it (in a private mount namespace).
TEST_F(DownloadE2eTest, AFailedOriginMarkLeavesTheFileSavedButNeedingAttention) {
  std::string why;
  // The mount and the replaced CA bundle both run under unshare, so one probe decides for both
  // whether this machine allows it.
  if (!CanReplaceSystemCaBundle(&why)) GTEST_SKIP() << why;
  ScriptedReply reply;
  reply.body = "kept without its mark";
  scripted_.Script("/unmarked.txt", reply);
  const RunResult r = DropUrlOnMount("mount -t ramfs none \"$0\"", scripted_.Url("/unmarked.txt"));
  ASSERT_FALSE(r.json.is_null()) << r.out << r.err;
  // The content is complete, so the exit code stays 0 and only the status asks for attention.
  EXPECT_EQ(r.json.value("ExitCode", -1), 0);
  EXPECT_EQ(r.json.value("Status", ""), "NeedsAttention");
  const nlohmann::json item = Item(r.json);
  EXPECT_EQ(item.value("Status", ""), "NeedsAttention");
  EXPECT_EQ(item.value("Done", 0), static_cast<long long>(reply.body.size()));
  // 0x80070032 is the HRESULT for an operation that is not supported, which is what the missing
  // attribute support amounts to.
  EXPECT_TRUE(item.value("Error", "")
                  .starts_with("文件已保存，但 Windows 网络来源安全标记失败：0x80070032"))
      << item.dump();
  // Only checked for being present, since the file lies on a mount that this process cannot see.
  EXPECT_NE(item.value("FinalPath", ""), "");
}

// A target on a tiny tmpfs fills up half-way: the write failure ends the
// download.
TEST_F(DownloadE2eTest, AFullDiskFailsTheDownload) {
  std::string why;
  if (!CanReplaceSystemCaBundle(&why)) GTEST_SKIP() << why;
  ScriptedReply reply;
  // Eight times the 256 KiB of the mount, so the disk is full long before the body ends.
  reply.body = Pattern(2 * 1024 * 1024);
  scripted_.Script("/big.bin", reply);
  const RunResult r =
      DropUrlOnMount("mount -t tmpfs -o size=256k none \"$0\"", scripted_.Url("/big.bin"));
  ASSERT_FALSE(r.json.is_null()) << r.out << r.err;
  const nlohmann::json item = Item(r.json);
  EXPECT_EQ(item.value("Status", ""), "Failed");
  EXPECT_EQ(item.value("ErrorCode", ""), "HttpDownloadFailed");
  // 0x80070070 is the HRESULT for a full disk. The test pins the code and leaves the text after it
  // open.
  EXPECT_TRUE(item.value("Error", "").starts_with(std::string(kDownloadFailed) + "0x80070070"))
      << item.dump();
  EXPECT_EQ(r.json.value("ExitCode", -1), 4);
}

// The host's queue cannot be opened when something that is not a
// semaphore sits at its name.
TEST_F(DownloadE2eTest, AnUnusableHostQueueFailsTheDownload) {
  // Rebuilds the name that the helper gives to a host's queue: each byte of the host is mixed in
  // with xor, then the key is multiplied modulo 2^64. The start value, the multiplier and the
  // format must match the helper, or the folder below lands at a name nobody opens and the
  // download goes through.
  std::uint64_t key = 0x14650FB0739D0383ull;
  for (char c : std::string("127.0.0.1"))
    key = (key ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  // 16 hexadecimal digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(key));
  std::u16string path;
  ASSERT_EQ(
      platform::NamedObjectPath(u"Local\\Velmora.TransferHost." + platform::FromUtf8(hex), &path),
      S_OK);
  // Must be in place before the drop, while nobody has created the queue yet.
  fs::create_directories(platform::ToUtf8(path));
  const nlohmann::json item = Item(Drop({"--url", scripted_.Url("/x"), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Failed");
  EXPECT_EQ(item.value("ErrorCode", ""), "HostQueueFailed");
  EXPECT_EQ(item.value("Error", ""), "无法创建同主机下载队列。");
  // The place in the queue comes before the connection, so the server must not have heard
  // anything.
  EXPECT_TRUE(scripted_.Requests().empty());
}

TEST_F(DownloadE2eTest, RefusedAndMissingUrls) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // velmora-host refuses the first and the last two itself; --unchecked lets
  // them through to the helper.
  const Case cases[] = {
      {"http without --allow-http", {"--url", scripted_.Url("/x"), "--unchecked"}},
      {"user name", {"--url", "https://user@127.0.0.1/x"}},
      {"user and password", {"--url", "https://user:pw@127.0.0.1/x", "--allow-http"}},
      {"ftp", {"--url", "ftp://127.0.0.1/x", "--allow-http", "--unchecked"}},
      {"file", {"--url", "file:///etc/hostname", "--allow-http", "--unchecked"}},
      {"empty host", {"--url", "https:///x"}},
  };
  for (const Case& c : cases) {
    const nlohmann::json item = Item(Drop(c.args));
    EXPECT_EQ(item.value("Status", ""), "Failed") << c.what;
    EXPECT_EQ(item.value("ErrorCode", ""), "UnsafeUrl") << c.what;
    EXPECT_EQ(item.value("Error", ""), "URL 协议、凭据或主机不符合安全策略。") << c.what;
    // A refused address gives no host to show, so the source is a general word and not 127.0.0.1.
    EXPECT_EQ(item.value("Source", ""), "公开 URL") << c.what;
  }
  EXPECT_TRUE(scripted_.Requests().empty());

  // A "Url" drop whose data object offers no address.
  DirectDrop drop(temp() / "missing", target(), "Url");
  drop.Start();
  EXPECT_EQ(drop.Wait(), 4);
  const host::StateFile state = drop.State();
  // Has to be fatal, because the lines after it index the first item.
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].Get("ErrorCode"), "MissingUrl");
  EXPECT_EQ(state.items[0].Get("Error"), "来源没有提供可读取的规范 URL。");
}

TEST_F(DownloadE2eTest, ARetryAfterARefusedUrlFailsTheSameWay) {
  ScriptedReply reply;
  reply.body = "retried content";
  scripted_.Script("/retry.txt", reply);
  const std::string url = scripted_.Url("/retry.txt");
  const fs::path credential = temp() / "retry.credential";
  // Together with --url, --retry names the file that receives the credential; without --url it
  // names the one to read. The credential is written even though the download is refused.
  nlohmann::json item = Item(Drop({"--url", url, "--retry", credential.string(), "--unchecked"}));
  EXPECT_EQ(item.value("ErrorCode", ""), "UnsafeUrl");
  ASSERT_TRUE(fs::exists(credential));
  const std::string sealed = ReadFile(credential);
  // The address must not be readable in the file, neither as UTF-8 nor as UTF-16, and neither may
  // the host on its own.
  EXPECT_EQ(sealed.find(url), std::string::npos);
  EXPECT_EQ(sealed.find(platform::ToUtf16LeBytes(platform::FromUtf8(url))), std::string::npos);
  EXPECT_EQ(sealed.find("127.0.0.1"), std::string::npos);

  // The permission for plain http is not part of the credential, so the retry needs --allow-http
  // again and is refused without it.
  item = Item(Drop({"--retry", credential.string()}));
  EXPECT_EQ(item.value("ErrorCode", ""), "UnsafeUrl");
  EXPECT_TRUE(scripted_.Requests().empty());

  // Allowed, the retry fetches the stored address.
  item = Item(Drop({"--retry", credential.string(), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Completed");
  EXPECT_EQ(ReadFile(target() / "retry.txt"), reply.body);
  EXPECT_EQ(ReadFile(credential).find(url), std::string::npos);
}

// A link dropped with --keep leaves its retry credential in the kept work
// folder, and a retry from there fetches the link again.
TEST_F(DownloadE2eTest, TheCredentialIsStoredWhereTheDropKeepsIt) {
  ScriptedReply reply;
  reply.body = "kept for a retry";
  scripted_.Script("/kept.txt", reply);
  nlohmann::json j = Drop({"--url", scripted_.Url("/kept.txt"), "--allow-http", "--keep"});
  EXPECT_EQ(Item(j).value("Status", ""), "Completed");
  // The report names the folder that --keep left behind. With the empty default a missing entry
  // fails at the check below and does not throw.
  const fs::path work = j.value("WorkFolder", "");
  ASSERT_FALSE(work.empty());
  const fs::path credential = work / "retry.credential";
  ASSERT_TRUE(fs::exists(credential)) << "no credential in the kept work folder";
  // Removed first, so that the file checked at the end can only come from the retry.
  fs::remove(target() / "kept.txt");
  j = Drop({"--retry", credential.string(), "--allow-http"});
  EXPECT_EQ(Item(j).value("Status", ""), "Completed");
  EXPECT_EQ(ReadFile(target() / "kept.txt"), reply.body);
  // --keep leaves the folder to the test. The overload with an error code does not throw, so a
  // failed clean-up does not fail the test.
  std::error_code error;
  fs::remove_all(work, error);
}

TEST_F(DownloadE2eTest, CancellingTheItemDuringTheBodyDeletesThePartFile) {
  ScriptedReply slow;
  // 400 KiB in pieces of 4096 bytes makes 100 pieces; at 20 ms each they take about 2 seconds, so
  // a cancel after 500 ms lands roughly a quarter of the way in.
  slow.body = Pattern(400 * 1024);
  slow.chunk = 4096;
  slow.delay = std::chrono::milliseconds(20);
  scripted_.Script("/slow.bin", slow);
  const nlohmann::json j = Drop({"--url", scripted_.Url("/slow.bin"), "--allow-http",
                                 "--cancel-item", "1", "--cancel-after", "500"});
  const nlohmann::json item = Item(j);
  EXPECT_EQ(item.value("Status", ""), "Cancelled");
  EXPECT_EQ(item.value("ErrorCode", ""), "Cancelled");
  // A cancelled item carries the download's own message with the cancel code, unlike the plain
  // text it gets when the batch is cancelled while it waits for the host.
  EXPECT_EQ(item.value("Error", ""),
            std::string(kDownloadFailed) + "0x800704C7 The operation was canceled by the user.");
  EXPECT_TRUE(TargetNames().empty());
}

// The receive time-out is 30 s, so this waits that long: only with
// VELMORA_SLOW_TESTS set.
TEST_F(DownloadE2eTest, AStalledServerTimesOut) {
  if (std::getenv("VELMORA_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set VELMORA_SLOW_TESTS=1";
  ScriptedReply stall;
  stall.body = "never";
  stall.stall = true;
  scripted_.Script("/stall", stall);
  // Given 90 seconds, so that the helper's own time-out ends the run and not the limit of the
  // test.
  const RunResult r = RunDrop(target(), {"--url", scripted_.Url("/stall"), "--allow-http"},
                              std::chrono::seconds(90));
  EXPECT_EQ(Item(r.json).value("Error", ""),
            std::string(kDownloadFailed) + "0x80072EE2 The operation timed out");
}

TEST_F(DownloadE2eTest, AThirdDownloadFromOneHostWaitsAndCanBeCancelled) {
  ScriptedReply slow;
  // 512 KiB in pieces of 4096 bytes makes 128 pieces; at 25 ms each a download lasts about 3.2
  // seconds. That has to cover the start of the third helper and the pause of 800 ms, during which
  // the first two must keep their places.
  slow.body = Pattern(512 * 1024);
  slow.chunk = 4096;
  slow.delay = std::chrono::milliseconds(25);
  scripted_.Script("/queue.bin", slow);
  const std::string url = scripted_.Url("/queue.bin");
  std::vector<std::uint8_t> wide;
  // The source offers the address as UTF-16, low byte first, with a closing NUL. Adding the NUL as
  // a character makes it part of the string, which adding an empty literal would not do.
  for (char16_t c : platform::FromUtf8(url) + u'\0') {
    wide.push_back(static_cast<std::uint8_t>(c));
    wide.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  std::vector<std::unique_ptr<DirectDrop>> drops;
  // Each drop gets its own work folder and target, so the equal file names do not collide. The
  // vector holds pointers, so the address returned here stays valid when later drops make the
  // vector grow.
  auto start = [&](const std::string& name) {
    auto drop = std::make_unique<DirectDrop>(temp() / name, MakeDir("into-" + name), "Url");
    host::Offer offer;
    offer.bytes = wide;
    drop->server().OfferRegistered(u"UniformResourceLocatorW", -1, std::move(offer));
    drop->keys()["AllowHttp"] = "1";
    // Asks for more session slots than the three helpers need, so that only the queue of the host
    // can hold the third one back.
    drop->keys()["MaxConcurrent"] = "8";
    drop->Start();
    drops.push_back(std::move(drop));
    return drops.back().get();
  };
  auto item_status = [](DirectDrop* d) {
    const host::StateFile s = d->State();
    return s.items.empty() ? std::string() : s.items[0].Get("Status");
  };
  auto wait_for = [&](DirectDrop* d, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the status appears or 20 seconds have passed, then reads the state once more for
    // the result.
    while (std::chrono::steady_clock::now() < deadline && item_status(d) != status) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return item_status(d) == status;
  };
  DirectDrop* first = start("first");
  DirectDrop* second = start("second");
  // Both must be receiving before the third one starts, or it could take one of the two places
  // itself.
  ASSERT_TRUE(wait_for(first, "Receiving"));
  ASSERT_TRUE(wait_for(second, "Receiving"));
  DirectDrop* third = start("third");
  ASSERT_TRUE(third->WaitForBatchStatus("Preparing"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(item_status(third), "Preparing");
  // Shows that the third was waiting for an occupied host and not merely slow to start.
  EXPECT_EQ(item_status(first), "Receiving");

  const auto cancelled_at = std::chrono::steady_clock::now();
  third->WriteCancel("BATCH");
  EXPECT_EQ(third->Wait(std::chrono::seconds(10)), 4);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  // Far less than a download takes, so the cancel must be noticed during the wait and not when a
  // place becomes free.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  const host::StateFile state = third->State();
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].Get("Status"), "Cancelled");
  EXPECT_EQ(state.items[0].Get("Error"), "用户取消。");
  for (DirectDrop* d : {first, second}) {
    // Cancelled only to save time. The result of Wait() is not checked, because a download may
    // have finished in the meantime.
    d->WriteCancel("BATCH");
    d->Wait(std::chrono::seconds(20));
  }
}

// A drop loads the picture and network libraries only when it has a picture
// to save or an address to fetch: both are plug-in modules beside the helper,
// opened on first use. The dynamic loader's own log (LD_DEBUG=files) of every
// program of the drop tells what was mapped.
TEST_F(DownloadE2eTest, EachDropLoadsOnlyTheLibrariesItsKindNeeds) {
  ScriptedReply reply;
  reply.body = "fetched";
  scripted_.Script("/fetched.txt", reply);
  const fs::path text = WriteFile(temp() / "notes.txt", "plain text");
  const fs::path virtual_source = WriteFile(temp() / "virtual.txt", "virtual content");
  const fs::path png = temp() / "picture.png";
  {
    // 4 by 4 pixels with 4 bytes each. The picture is encoded here because the picture cases need
    // a PNG that really can be read.
    const std::vector<std::uint8_t> bgra(4 * 4 * 4, 0x80);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(imaging::EncodePngMemory(bgra.data(), 4, 4, false, bytes));
    WriteFile(png, std::string(bytes.begin(), bytes.end()));
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool pictures;  // the codec module and libvips
    bool network;   // the client module and libcurl
    bool sealing;   // the credential module
  };
  const std::string credential = (temp() / "fetched.credential").string();
  const Case cases[] = {
      {"a virtual file", {"--virtual", virtual_source.string()}, false, false, false},
      {"a file list without pictures", {"--files", text.string()}, false, false, false},
      {"a file list with a picture", {"--files", png.string()}, true, false, false},
      {"PNG data", {"--png", png.string()}, true, false, false},
      {"a link", {"--url", scripted_.Url("/fetched.txt"), "--allow-http"}, false, true, false},
      {"a link with a retry credential",
       {"--url", scripted_.Url("/fetched.txt"), "--allow-http", "--retry", credential},
       false,
       true,
       true},
  };
  const fs::path logs = temp() / "ld-debug";
  for (const Case& c : cases) {
    ResetTarget();
    // The loader writes one log for each process and adds the process id to the name, so logs of
    // an earlier case would otherwise be counted again.
    fs::remove_all(logs);
    fs::create_directory(logs);
    ::setenv("LD_DEBUG", "files", 1);
    ::setenv("LD_DEBUG_OUTPUT", (logs / "ld").c_str(), 1);
    // The variables are inherited by the host and by the helper it starts. They are set around
    // this call alone, so that no other program writes a log.
    const nlohmann::json j = Drop(c.args);
    ::unsetenv("LD_DEBUG");
    ::unsetenv("LD_DEBUG_OUTPUT");
    EXPECT_EQ(j.value("ExitCode", -1), 0) << c.what << " " << j.dump();
    std::string loaded;
    for (const auto& e : fs::directory_iterator(logs)) loaded += ReadFile(e.path());
    // Proves that the helper was logged at all. With an empty log every expectation that a library
    // is absent would hold for no reason.
    ASSERT_NE(loaded.find("velmora-transfer"), std::string::npos) << c.what;
    // The loader names a library after "file=", so this finds it by the beginning of its name. The
    // plug-in modules are searched for without that prefix, since a path may stand before their
    // names.
    const auto mapped = [&loaded](const char* name) {
      return loaded.find(std::string("file=") + name) != std::string::npos;
    };
    EXPECT_EQ(mapped("libvips"), c.pictures) << c.what;
    EXPECT_EQ(loaded.find("velmora-imaging-codec.so") != std::string::npos, c.pictures) << c.what;
    // libvips's own stack (HDF5 through matio) brings libcurl as well.
    EXPECT_EQ(mapped("libcurl"), c.network || c.pictures) << c.what;
    EXPECT_EQ(loaded.find("velmora-net-http.so") != std::string::npos, c.network) << c.what;
    // A link's retry credential is sealed only when the drop asks for one.
    EXPECT_EQ(loaded.find("velmora-credential.so") != std::string::npos, c.sealing) << c.what;
  }
}

// Adds a real web server for what the scripted one does not cover: a chain of redirects and TLS.
// The server is started by the test and not in SetUp, because the TLS blocks differ from test to
// test and a failed start skips the test.
class NginxDownloadTest : public DownloadE2eTest {
 protected:
  void SetUp() override {
    DownloadE2eTest::SetUp();
    www_ = MakeDir("www");
    // 307207 bytes; the odd 7 at the end make sure that the last read does not fill a buffer of a
    // round size.
    WriteFile(www_ / "file.bin", Pattern(300 * 1024 + 7));
  }

  // Returns false with the reason in `problem`. The caller's server blocks are placed after the
  // plain http one.
  bool StartNginx(const std::string& extra_servers, std::string* problem) {
    std::string chain;
    // Each step points to the one below it, so /r/k needs exactly k redirects to reach /r/0, which
    // serves file.bin. Steps up to 11 are enough to go one past the limit.
    for (int k = 1; k <= 11; ++k) {
      chain += "    location = /r/" + std::to_string(k) + " { return 302 /r/" +
               std::to_string(k - 1) + "; }\n";
    }
    // The words between @ signs mark the places of the ports, which are known only once nginx_ has
    // started; the tests then ask it for the numbers.
    const std::string blocks =
        "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " + www_.string() + ";\n" + chain +
        "    location = /r/0 { try_files /file.bin =404; }\n"
        "    location = /up { return 302 https://127.0.0.1:@HTTPS@/down; }\n  }\n" +
        extra_servers;
    return nginx_.Start(temp() / "nginx", blocks, problem);
  }

  // Usable only after StartNginx() has succeeded, as the port comes from the running server.
  std::string HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + path;
  }

  fs::path www_;
  NginxServer nginx_;
};

TEST_F(NginxDownloadTest, FilesAndRedirectChains) {
  std::string problem;
  if (!StartNginx("", &problem)) GTEST_SKIP() << problem;
  const std::string expected = ReadFile(www_ / "file.bin");
  nlohmann::json item = Item(Drop({"--url", HttpUrl("/file.bin"), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Completed") << item.dump();
  EXPECT_EQ(item.value("Total", 0), static_cast<long long>(expected.size()));
  EXPECT_EQ(ReadFile(target() / "file.bin"), expected);
  EXPECT_EQ(Origin(target() / "file.bin"), HttpUrl("/file.bin"));

  ResetTarget();
  // Ten redirects are still followed. The file is called "10" because the name comes from the
  // address that was dropped and not from where the chain ends.
  item = Item(Drop({"--url", HttpUrl("/r/10"), "--allow-http"}));
  EXPECT_EQ(item.value("Status", ""), "Completed") << item.dump();
  EXPECT_EQ(ReadFile(target() / "10"), expected);

  ResetTarget();
  // One redirect more is too many, and nothing may be saved.
  item = Item(Drop({"--url", HttpUrl("/r/11"), "--allow-http"}));
  EXPECT_EQ(item.value("Error", ""),
            std::string(kDownloadFailed) + "0x80072F7C The HTTP redirect request failed");
  EXPECT_TRUE(TargetNames().empty());
}

TEST_F(NginxDownloadTest, HttpsThroughTheSystemCaStore) {
  std::string why;
  if (!CanReplaceSystemCaBundle(&why)) GTEST_SKIP() << why;
  TestCa ca;
  std::string problem;
  ASSERT_TRUE(MakeTestCa(temp() / "ca", &ca, &problem)) << problem;
  // Two TLS servers with the same content: one with the certificate that the test CA vouches for,
  // one with the rogue certificate. /down on the first leads back to plain http.
  const std::string tls =
      "  server {\n    listen 127.0.0.1:@HTTPS@ ssl;\n    ssl_certificate " +
      ca.server_cert.string() + ";\n    ssl_certificate_key " + ca.server_key.string() +
      ";\n    root " + www_.string() +
      ";\n    location = /down { return 302 http://127.0.0.1:@HTTP@/file.bin; }\n"
      "  }\n"
      "  server {\n    listen 127.0.0.1:@ROGUE@ ssl;\n    ssl_certificate " +
      ca.rogue_cert.string() + ";\n    ssl_certificate_key " + ca.rogue_key.string() +
      ";\n    root " + www_.string() + ";\n  }\n";
  if (!StartNginx(tls, &problem)) GTEST_SKIP() << problem;
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx_.https_port());
  const std::string rogue = "https://127.0.0.1:" + std::to_string(nginx_.rogue_port());

  nlohmann::json item = Item(DropTrusting(ca, {"--url", https + "/file.bin"}));
  EXPECT_EQ(item.value("Status", ""), "Completed") << item.dump();
  EXPECT_EQ(ReadFile(target() / "file.bin"), ReadFile(www_ / "file.bin"));

  ResetTarget();
  // The rogue server is reached with the test CA trusted, so the refusal is due to its certificate
  // alone.
  item = Item(DropTrusting(ca, {"--url", rogue + "/file.bin"}));
  EXPECT_EQ(item.value("Error", ""),
            std::string(kDownloadFailed) + "0x80072F8F A security error occurred");

  // Without the test CA in the store the good server is no better.
  item = Item(Drop({"--url", https + "/file.bin"}));
  EXPECT_EQ(item.value("Error", ""),
            std::string(kDownloadFailed) + "0x80072F8F A security error occurred");

  // From https down to http is never followed: the redirect is the answer.
  item = Item(DropTrusting(ca, {"--url", https + "/down", "--allow-http"}));
  EXPECT_EQ(item.value("Error", ""), std::string(kDownloadFailed) + kInvalidResponse);
  // Nor at a later hop of a chain that started on plain http.
  item = Item(DropTrusting(ca, {"--url", HttpUrl("/up"), "--allow-http"}));
  EXPECT_EQ(item.value("Error", ""), std::string(kDownloadFailed) + kInvalidResponse);
  // Covers the four refused downloads since the last ResetTarget().
  EXPECT_TRUE(TargetNames().empty());
}

TEST_F(DownloadE2eTest, PictureDrops) {
  // Seven bytes of the eight-byte PNG signature, one short of passing as a PNG.
  const fs::path short_png = WriteFile(temp() / "short.png", std::string("\x89PNG\r\n\x1A", 7));
  // Not a PNG: velmora-host would refuse it; the helper's own refusal.
  nlohmann::json j = Drop({"--png", short_png.string(), "--unchecked"});
  EXPECT_EQ(j.value("ExitCode", -1), 4);
  EXPECT_EQ(Item(j).value("ErrorCode", ""), "ImageEncodeFailed");
  EXPECT_EQ(Item(j).value("Error", ""), "图片保存为 PNG 失败：0x8007000D The data is invalid.");
  EXPECT_TRUE(TargetNames().empty());

  const fs::path bmp = kTestData + "/images/bmp/bmpsuite/g/rgb24.bmp";
  const fs::path dump = kTestData + "/images/dib/image-rs-windows_dibv5_dump.bin";
  // Comes after the refusal above, so that part is tested even without the sample files.
  if (!fs::exists(bmp) || !fs::exists(dump)) GTEST_SKIP() << "no test data at " << kTestData;
  // The first element spells out its type so that the element type of the list can be deduced; the
  // second then follows it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dib", bmp.string()}, {"--dibv5", dump.string()}}) {
    ResetTarget();
    j = Drop(args);
    const nlohmann::json item = Item(j);
    EXPECT_EQ(item.value("Status", ""), "Completed") << args[0];
    EXPECT_EQ(item.value("Source", ""), "位图数据");
    // The bytes are already at hand, so there is no speed to report. The default of -1 makes a
    // missing field fail.
    EXPECT_EQ(item.value("Speed", -1), 0);
    // The test does not predict the name of the picture and takes the path from the report.
    const fs::path saved = item.value("FinalPath", "");
    ASSERT_TRUE(fs::exists(saved)) << args[0];
    // Done and Total both count the bytes of the PNG that was written, not those of the bitmap
    // that was dropped.
    EXPECT_EQ(item.value("Done", 0), static_cast<long long>(fs::file_size(saved)));
    EXPECT_EQ(item.value("Total", 0), static_cast<long long>(fs::file_size(saved)));
    EXPECT_TRUE(ReadFile(saved).starts_with("\x89PNG\r\n\x1A\n"));
  }
}

}  // namespace
}  // namespace velmora::e2e
