// The retry credential: sealed for this user, never in clear on disk, and
// refused whenever a byte, the key or the owner is not what was written.
#include "platform/crypto/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"
#include "transfer/adapters/url/retry_credential.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kUrl[] = u"https://example.com/图片/photo.jpg?id=42";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file in place, so its owner and mode stay as they were and a refusal in
// the tests below can only come from the bytes.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives each test a fresh temporary root, with the key's data folder and the sealed file as
// separate entries in it, so that one can be changed without the other. XDG_DATA_HOME has to be
// set before the first seal or read, since the key is looked up beneath it.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.path();
    data_home_ = root_ / "data";
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    retry_path_ = root_ / "retry.bin";
    request_.RetryPath = platform::FromUtf8(retry_path_.string());
  }
  // Gives the folder back to its owner in case a test changed its mode. The folder may not exist
  // when nothing was sealed, so the error goes to ec_ instead of being thrown.
  void TearDown() override {
    fs::permissions(data_home_ / "velmora", fs::perms::owner_all, fs::perm_options::replace, ec_);
  }

  std::u16string WriteAndRead(const std::u16string& url) {
    WriteRetryCredential(url, request_.RetryPath);
    return ReadRetryCredential(request_);
  }

  velmora::testing::TempDir temp_;  // removed with everything in it
  fs::path root_;
  fs::path data_home_;
  fs::path retry_path_;
  Request request_;
  std::error_code ec_;
};

TEST_F(CredentialTest, RoundTripKeepsTheUrlAndNeverStoresItInClear) {
  EXPECT_EQ(WriteAndRead(kUrl), kUrl);

  const std::string bytes = ReadAll(retry_path_);
  EXPECT_EQ(bytes.find(platform::ToUtf8(kUrl)), std::string::npos);
  // Both encodings are searched: the URL is sealed as UTF-16LE, so a search for UTF-8 alone would
  // miss it lying open.
  EXPECT_EQ(bytes.find(platform::ToUtf16LeBytes(kUrl)), std::string::npos);
  EXPECT_EQ(bytes.find("example.com"), std::string::npos);
  EXPECT_EQ(bytes.find(platform::ToUtf16LeBytes(u"example.com")), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(retry_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data_home_ / "velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data_home_ / "velmora" / "retry.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A retry rewrites the file in place, under the same key, with nothing left beside it.
  EXPECT_EQ(WriteAndRead(u"https://example.org/second"), u"https://example.org/second");
  int entries = 0;
  // Each comparison adds 0 or 1, so this counts what the root holds besides the data folder: the
  // retry file and nothing else.
  for (const auto& entry : fs::directory_iterator(root_)) entries += entry.path() != data_home_;
  EXPECT_EQ(entries, 1) << "temporary files left behind";
}

TEST_F(CredentialTest, EveryAlteredOrCutByteIsRefused) {
  WriteRetryCredential(kUrl, request_.RetryPath);
  const std::string good = ReadAll(retry_path_);
  ASSERT_FALSE(good.empty());
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with 1 flips exactly one bit, so no byte can stay as it was.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    WriteAll(retry_path_, bad);
    EXPECT_EQ(ReadRetryCredential(request_), u"") << "flipped byte " << i;
  }
  for (size_t keep : {size_t{0}, size_t{4}, size_t{20}, good.size() / 2, good.size() - 1}) {
    WriteAll(retry_path_, good.substr(0, keep));
    EXPECT_EQ(ReadRetryCredential(request_), u"") << "kept " << keep << " bytes";
  }
  WriteAll(retry_path_, good + "x");
  EXPECT_EQ(ReadRetryCredential(request_), u"") << "a byte appended";
  WriteAll(retry_path_, good);
  // Reading the original bytes again shows that the refusals came from the changes and not from a
  // lost key.
  EXPECT_EQ(ReadRetryCredential(request_), kUrl);
}

TEST_F(CredentialTest, MissingPathOrFileGivesNothing) {
  EXPECT_EQ(ReadRetryCredential(request_), u"");
  Request no_path;
  EXPECT_EQ(ReadRetryCredential(no_path), u"");
  WriteRetryCredential(kUrl, u"");
  WriteRetryCredential(u"", request_.RetryPath);
  EXPECT_FALSE(fs::exists(retry_path_));
}

TEST_F(CredentialTest, AnotherUsersKeyCannotOpenIt) {
  WriteRetryCredential(kUrl, request_.RetryPath);
  ::setenv("XDG_DATA_HOME", (root_ / "other-user").c_str(), 1);
  // The file is unchanged; the data folder now named holds no key that could open it.
  EXPECT_EQ(ReadRetryCredential(request_), u"");
}

TEST_F(CredentialTest, AKeyOpenToOthersIsRefused) {
  WriteRetryCredential(kUrl, request_.RetryPath);
  const fs::path folder = data_home_ / "velmora";
  const fs::path key = folder / "retry.key";

  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(ReadRetryCredential(request_), u"") << "folder open to the group";
  // Removed first, so that a file found afterwards could only come from the write that must be
  // refused.
  fs::remove(retry_path_);
  WriteRetryCredential(kUrl, request_.RetryPath);
  EXPECT_FALSE(fs::exists(retry_path_)) << "nothing may be sealed under an exposed key";
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);

  // Sealed anew with the folder private again, so the key's own mode is the one thing wrong at the
  // next read.
  WriteRetryCredential(kUrl, request_.RetryPath);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                  fs::perm_options::replace);
  EXPECT_EQ(ReadRetryCredential(request_), u"") << "key readable by others";
}

TEST_F(CredentialTest, AFileOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  WriteRetryCredential(kUrl, request_.RetryPath);
  // Root can read the file whoever owns it, so the refusal has to come from a check of the owner.
  ASSERT_EQ(::chown(retry_path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadRetryCredential(request_), u"");
}

TEST_F(CredentialTest, PlainTextRulesOnReading) {
  struct Case {
    std::string plain;
    std::u16string expected;
  };
  // The embedded NUL needs the explicit length: 9 units, the NUL and 4 more make 14, and reading
  // stops after the first 9. The last case is 19 bytes, 9 whole units and one byte over.
  const Case cases[] = {
      {std::string("a", 1), u""},                                  // shorter than one unit
      {platform::ToUtf16LeBytes(u"https://a/b"), u"https://a/b"},  // no NUL: every unit
      {platform::ToUtf16LeBytes(std::u16string(u"https://a\0junk", 14)), u"https://a"},
      {platform::ToUtf16LeBytes(u"https://a") + "z", u"https://a"},  // odd byte ignored
  };
  for (const Case& c : cases) {
    std::string sealed;
    // Sealed directly, since WriteRetryCredential takes a URL and could not be given half a unit.
    ASSERT_EQ(platform::SealForUser(c.plain, kRetryCredentialDescription, &sealed), S_OK);
    ASSERT_EQ(platform::WritePrivateFile(platform::FromUtf8(retry_path_.string()), sealed), S_OK);
    EXPECT_EQ(ReadRetryCredential(request_), c.expected) << c.plain.size() << " bytes";
  }

  // Sealed under another description, it is not a retry credential.
  std::string sealed;
  ASSERT_EQ(platform::SealForUser(platform::ToUtf16LeBytes(u"https://a/"), "other", &sealed), S_OK);
  ASSERT_EQ(platform::WritePrivateFile(platform::FromUtf8(retry_path_.string()), sealed), S_OK);
  EXPECT_EQ(ReadRetryCredential(request_), u"");
}

// No key exists when the children start, so they race to create it. A child that sealed under a
// key of its own, lost to another's, would leave a file the parent cannot open.
TEST_F(CredentialTest, ProcessesStartingTogetherAgreeOnOneKey) {
  constexpr int kChildren = 6;
  pid_t children[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    // The child has to leave through _exit: returning normally would run the rest of the test and
    // remove the temporary folder while its siblings still use it.
    if (children[i] == 0) {
      const std::string path = (root_ / ("retry-" + std::to_string(i))).string();
      WriteRetryCredential(kUrl, platform::FromUtf8(path));
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  for (int i = 0; i < kChildren; ++i) {
    Request request;
    request.RetryPath = platform::FromUtf8((root_ / ("retry-" + std::to_string(i))).string());
    EXPECT_EQ(ReadRetryCredential(request), kUrl) << "child " << i;
  }
}

}  // namespace
}  // namespace velmora::transfer
