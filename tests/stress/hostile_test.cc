// Hostile peers and names: a data-object server of another user or with a
// wrong token; names from a descriptor, a file list or an HTTP answer that
// try to leave the target folder, name a device or run to 10,000
// characters; an https page that redirects to http and URLs that carry
// credentials; symlinks planted at part-file names, final names and in the
// preview cache; and retry credentials of another user or altered by one
// byte. Cases that need another user or a mount run as root and are
// skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "dataobject/wire.h"
#include "platform/crypto/credential.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"
#include "tests/e2e/http_servers.h"
#include "tests/stress/stress_support.h"

namespace velmora::stress {
namespace {

constexpr char kTakeOverFailed[] = "无法安全接管来源数据对象：";
constexpr char kCredentialInvalid[] = "URL 重试凭据已失效或不属于当前用户。";

// Whether a landed name is one a user can see and open safely anywhere:
// no control character, no separator, no device name, not "." or "..".
bool IsSafeName(const std::string& name, std::string* why) {
  const std::u16string units = platform::FromUtf8(name);
  for (char16_t c : units) {
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') {
      *why = "character " + std::to_string(static_cast<int>(c));
      return false;
    }
  }
  if (name == "." || name == ".." || name.empty()) return (*why = "dot name", false);
  if (name.size() > 255) return (*why = "too long", false);
  // A device name is defused by an underscore at the very end of the name.
  std::string stem = name.substr(0, name.rfind('.') == 0 ? name.size() : name.rfind('.'));
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* kDevices[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                   "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                   "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (const char* device : kDevices) {
    if (stem == device && !name.ends_with("_")) return (*why = "device name", false);
  }
  return true;
}

class HostileStress : public StressTest {
 protected:
  Figures figures_{"hostile-peers-and-names"};
};

TEST_F(HostileStress, DescriptorNamesAlwaysGiveASafeNameInsideTheTarget) {
  VELMORA_REQUIRE_HELPER();
  const std::vector<std::u16string> names = {
      u"../escape.txt",
      u"..\\escape-back.txt",
      u"../../../../../../tmp/velmora-escape.txt",
      u"/etc/velmora-absolute",
      u"C:\\Windows\\drive.txt",
      u"\\\\server\\share\\unc.txt",
      u"sub/dir/nested.txt",
      u"ctrl\x01\x1f\x0a\x0d.txt",
      std::u16string(u"visible\0hidden.txt", 18),
      u"CON",
      u"nul.txt",
      u"COM1.log",
      u"lpt9",
      u"..",
      u".",
      u"   ",
      u"dots and spaces. . .",
      u"<>:\"|?*.txt",
      std::u16string(259, u'x'),
      std::u16string(200, u'中') + u".txt",
  };
  std::vector<VirtualFile> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.push_back(Block(names[i], "content " + std::to_string(i)));
  }
  VirtualFile unterminated = Block(u"", "never landed");
  unterminated.unterminated = true;
  files.push_back(unterminated);

  // The folders around the target hold a canary each; none may change.
  const fs::path outside = temp();
  WriteBytes(outside / "canary.txt", "canary");
  const Snapshot around = TakeSnapshot(outside, /*recursive=*/false);
  HelperRun helper(temp() / "work", target(), "names-0123456789ab");
  OfferVirtualFiles(helper.server(), files);
  ASSERT_TRUE(helper.Start());
  EXPECT_EQ(helper.Wait(), 0);
  const host::StateFile state = helper.State();
  EXPECT_EQ(state.batch.Get("Status"), "NeedsAttention");
  ASSERT_EQ(state.items.size(), files.size());

  const Snapshot landed = TakeSnapshot(target());
  std::set<std::string> contents;
  for (const auto& [name, entry] : landed) {
    std::string why;
    EXPECT_EQ(entry.kind, Entry::Kind::kFile) << name << ": only plain files, no folders";
    EXPECT_EQ(fs::path(name).filename().string(), name) << "nested: " << name;
    EXPECT_TRUE(IsSafeName(name, &why)) << name << ": " << why;
    EXPECT_TRUE(contents.insert(entry.content).second) << name;
    figures_.Add("files-checked");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const host::StateSection& item = state.items[i];
    EXPECT_EQ(item.Get("Status"), "Completed") << i;
    const fs::path final_path = item.Get("FinalPath");
    EXPECT_EQ(final_path.parent_path(), target()) << i;
    EXPECT_EQ(ReadBytes(final_path), "content " + std::to_string(i)) << final_path;
    figures_.Add("names-tried");
  }
  EXPECT_EQ(state.items.back().Get("ErrorCode"), "InvalidDescriptorName");
  EXPECT_EQ(landed.size(), names.size());
  EXPECT_FALSE(fs::exists("/tmp/velmora-escape.txt"));
  EXPECT_FALSE(fs::exists("/etc/velmora-absolute"));
  const Snapshot around_after = TakeSnapshot(outside, /*recursive=*/false);
  for (const auto& [name, entry] : around) {
    if (name == "work") continue;
    ASSERT_TRUE(around_after.count(name)) << name;
    EXPECT_EQ(around_after.at(name).content, entry.content) << name;
  }
  // A descriptor name holds at most 259 units; the 10,000-character names
  // of file lists and HTTP answers come with those adapters.
}

TEST_F(HostileStress, SymlinksPlantedAtPartFileAndFinalNames) {
  VELMORA_REQUIRE_HELPER();
  const fs::path outside = MakeDir("outside");
  WriteBytes(outside / "victim.txt", "victim");
  const fs::path dangling = outside / "created-through-a-link";
  // The part files of this batch are ".<name>.planted-0123[-N].velmora-part".
  const std::string prefix = "planted-0123";
  fs::create_symlink(outside / "victim.txt", target() / (".a.txt." + prefix + ".velmora-part"));
  fs::create_symlink(dangling, target() / (".a.txt." + prefix + "-1.velmora-part"));
  fs::create_symlink(dangling, target() / (".c.txt." + prefix + ".velmora-part"));
  fs::create_symlink(outside / "victim.txt", target() / "b.txt");
  const Snapshot planted = TakeSnapshot(target());

  HelperRun helper(temp() / "work", target(), prefix + "456789");
  const std::string a = PatternBytes(100'000, 11);
  const std::string b = PatternBytes(5'000, 12);
  const std::string c = PatternBytes(7'000, 13);
  OfferVirtualFiles(helper.server(),
                    {Streamed(u"a.txt", a, 8192), Block(u"b.txt", b), Block(u"c.txt", c)});
  ASSERT_TRUE(helper.Start());
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(helper.State().batch.Get("Status"), "Completed");

  EXPECT_EQ(ReadBytes(outside / "victim.txt"), "victim");
  EXPECT_FALSE(fs::exists(dangling)) << "a link at a part-file name was followed";
  const Snapshot after = TakeSnapshot(target());
  for (const auto& [name, entry] : planted) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name).kind, Entry::Kind::kLink) << name;
    EXPECT_EQ(after.at(name).content, entry.content) << name;
  }
  for (const host::StateSection& item : helper.State().items) {
    const fs::path final_path = item.Get("FinalPath");
    EXPECT_FALSE(fs::is_symlink(final_path)) << final_path;
    const std::string name = item.Get("Name");
    EXPECT_EQ(ReadBytes(final_path), name == "a.txt" ? a : name == "b.txt" ? b : c) << name;
    figures_.Add("files-checked");
  }
  EXPECT_NE(helper.State().items[1].Get("FinalPath"), (target() / "b.txt").string());
  figures_.Add("links-planted", planted.size());
}

TEST_F(HostileStress, ADataObjectServerOfAnotherUser) {
  VELMORA_REQUIRE_HELPER();
  if (!IsRoot()) GTEST_SKIP() << "needs root to run a server as another user";
  std::u16string object_path;
  ASSERT_EQ(platform::NamedObjectPath(u"Velmora.DataObject.other-user", &object_path), S_OK);
  const std::string socket_path = platform::ToUtf8(object_path);
  const fs::path report = temp() / "received";
  // The server lives in our private folder but belongs to "nobody".
  platform::ChildProcess server;
  ASSERT_EQ(platform::ChildProcess::Start({fs::read_symlink("/proc/self/exe").string(),
                                           "--helper-mode", "listen-as", std::to_string(kOtherUid),
                                           std::to_string(kOtherGid), socket_path, report.string()},
                                          &server),
            S_OK);
  const auto deadline = std::chrono::steady_clock::now() + Millis(10'000);
  const fs::path listening = report.string() + ".listening";
  while (ReadBytes(listening) != "listening" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(5));
  }
  ASSERT_EQ(ReadBytes(listening), "listening");

  HelperRun helper(temp() / "work", target(), "other-0123456789ab");
  dataobject::wire::Token token{};
  token.fill(0x5A);
  const auto packet = dataobject::wire::EncodeMarshalPacket({socket_path, token});
  WriteBytes(helper.marshal(), std::string(packet.begin(), packet.end()));
  ASSERT_TRUE(helper.Start(/*serve=*/false));
  EXPECT_EQ(helper.Wait(), 3);
  const host::StateFile state = helper.State();
  EXPECT_EQ(state.batch.Get("Status"), "Failed");
  EXPECT_TRUE(state.batch.Get("Error").starts_with(std::string(kTakeOverFailed) + "0x80070005"))
      << state.batch.Get("Error");
  EXPECT_TRUE(fs::exists(helper.marshal()));
  int code = -1;
  while (server.TryWait(&code) != S_OK) std::this_thread::sleep_for(Millis(5));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadBytes(report), "0") << "the helper sent the token to another user's server";
  EXPECT_TRUE(fs::is_empty(target()));
  figures_.Add("peers-refused");
}

TEST_F(HostileStress, ADataObjectServerWithAnotherToken) {
  VELMORA_REQUIRE_HELPER();
  HelperRun helper(temp() / "work", target(), "token-0123456789ab");
  OfferVirtualFiles(helper.server(), {Block(u"a.txt", "never landed")});
  ASSERT_EQ(helper.server().Start(), S_OK);
  dataobject::wire::Token token = helper.server().token();
  token[15] ^= 0x01;
  const auto packet = dataobject::wire::EncodeMarshalPacket({helper.server().socket_path(), token});
  WriteBytes(helper.marshal(), std::string(packet.begin(), packet.end()));
  ASSERT_TRUE(helper.Start(/*serve=*/false));
  EXPECT_EQ(helper.Wait(), 3);
  EXPECT_TRUE(
      helper.State().batch.Get("Error").starts_with(std::string(kTakeOverFailed) + "0x80070005"));
  helper.server().Stop();
  EXPECT_EQ(helper.server().record().connections, 0);
  EXPECT_EQ(helper.server().record().refused_connections, 1);
  EXPECT_TRUE(helper.server().record().get_data.empty());
  EXPECT_TRUE(fs::is_empty(target()));
  figures_.Add("peers-refused");
}

// Retry credentials: a sealed URL of this user, and UrlRetry batches run
// over credential files a test prepares.
class RetryCredentialStress : public HostileStress {
 protected:
  void SetUp() override {
    HostileStress::SetUp();
    VELMORA_REQUIRE_HELPER();
    ASSERT_EQ(platform::SealForUser(platform::ToUtf16LeBytes(platform::FromUtf8(url_) + u'\0'),
                                    "Velmora URL retry", &good_),
              S_OK);
  }

  // Runs a UrlRetry batch whose credential file `prepare` makes; true when
  // the helper refused the credential.
  bool Refused(const std::function<void(const fs::path&)>& prepare) {
    HelperRun helper(temp() / ("work-" + std::to_string(runs_++)), target(), "retry-0123456789ab",
                     "UrlRetry");
    helper.keys()["MarshalPath"] = "";
    prepare(helper.retry());
    if (!helper.Start(/*serve=*/false)) return false;
    const int code = helper.Wait();
    figures_.Add("credentials-tried");
    return code == 3 && helper.State().batch.Get("Error") == kCredentialInvalid;
  }

  const std::string url_ = "https://127.0.0.1:1/file.bin";
  std::string good_;
  int runs_ = 0;
};

TEST_F(RetryCredentialStress, AlteredOrLinkedCredentialsAreRefused) {
  const std::string& good = good_;
  // The control: our own credential gets past the check (to a download
  // from a loopback port nobody serves).
  EXPECT_FALSE(Refused([&](const fs::path& p) {
    platform::WritePrivateFile(platform::FromUtf8(p.string()), good);
  }));

  // One byte flipped anywhere: the header, the nonce, the ciphertext, the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{16},
                         std::size_t{17}, good.size() / 2, good.size() - 17, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] ^= 0x01;
    EXPECT_TRUE(Refused([&](const fs::path& p) {
      platform::WritePrivateFile(platform::FromUtf8(p.string()), flipped);
    })) << "byte "
        << at;
  }
  // A link to our own good credential is not our file.
  const fs::path real = temp() / "real.credential";
  ASSERT_EQ(platform::WritePrivateFile(platform::FromUtf8(real.string()), good), S_OK);
  EXPECT_TRUE(Refused([&](const fs::path& p) { fs::create_symlink(real, p); }));
}

TEST_F(RetryCredentialStress, CredentialsOfAnotherUserAreRefusedBothWays) {
  const std::string& good = good_;
  const std::string& url = url_;
  if (!IsRoot()) GTEST_SKIP() << "the other-user cases need root";
  const fs::path other_home = MakeDir("other-home");
  const fs::path other_out = MakeDir("other-out");
  for (const fs::path& folder : {other_home, other_out}) {
    ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherGid), 0);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  ::chmod(temp().c_str(), 0755);  // so that "nobody" reaches its folders
  const fs::path theirs = other_out / "theirs.credential";
  ASSERT_EQ(RunHelperMode({"seal-as", std::to_string(kOtherUid), std::to_string(kOtherGid),
                           other_home.string(), theirs.string(), url}),
            0);
  const std::string their_bytes = ReadBytes(theirs);
  ASSERT_FALSE(their_bytes.empty());
  // Their file, as it is: owned by them.
  EXPECT_TRUE(Refused([&](const fs::path& p) {
    fs::copy_file(theirs, p);
    ::chown(p.c_str(), kOtherUid, kOtherGid);
  }));
  // Their bytes in a file of ours: sealed under their key.
  EXPECT_TRUE(Refused([&](const fs::path& p) {
    platform::WritePrivateFile(platform::FromUtf8(p.string()), their_bytes);
  }));
  // They can open theirs, and cannot open ours.
  EXPECT_EQ(RunHelperMode({"open-as", std::to_string(kOtherUid), std::to_string(kOtherGid),
                           other_home.string(), theirs.string()}),
            0);
  const fs::path ours = other_out / "ours.credential";
  WriteBytes(ours, good);
  ::chmod(ours.c_str(), 0644);
  EXPECT_EQ(RunHelperMode({"open-as", std::to_string(kOtherUid), std::to_string(kOtherGid),
                           other_home.string(), ours.string()}),
            3);
  figures_.Add("credentials-tried");
}

TEST_F(HostileStress, SymlinksInThePreviewCache) {
  if (::access(Binary("velmora-host").c_str(), X_OK) != 0 ||
      ::access(Binary("velmora-preview").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "velmora-host or velmora-preview not built";
  }
  const fs::path outside = MakeDir("outside");
  WriteBytes(outside / "victim.png", "victim");
  fs::create_directory(outside / "folder");
  WriteBytes(outside / "folder" / "kept.png", "kept");
  const fs::path cache = MakeDir("cache") / "preview-cache-v1";
  fs::create_directory(cache);
  const std::string hex_a(64, 'a');
  const std::string hex_b(64, 'b');
  fs::create_symlink(outside / "victim.png", cache / (hex_a + ".png"));
  fs::create_symlink(outside / "folder", cache / (hex_b + ".png"));
  // Old enough for any age limit to prune them, were they files.
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ::utimensat(AT_FDCWD, (cache / (hex_a + ".png")).c_str(), old_times, AT_SYMLINK_NOFOLLOW);
  ::utimensat(AT_FDCWD, (cache / (hex_b + ".png")).c_str(), old_times, AT_SYMLINK_NOFOLLOW);
  const fs::path sample = temp() / "sample.txt";
  WriteBytes(sample, "A few lines of text\nfor a cached preview.\n");

  auto fill = [&] {
    std::vector<std::string> argv = {Binary("velmora-host").string(),
                                     "preview",
                                     "--json",
                                     "--fill",
                                     "--cache",
                                     cache.string(),
                                     "--out",
                                     (temp() / "out").string(),
                                     "--set",
                                     "CacheMaxAgeDays=1",
                                     "--set",
                                     "CacheMaxEntries=10",
                                     sample.string()};
    // Its JSON report is of no interest here.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null"});
    platform::ChildProcess child;
    if (Failed(platform::ChildProcess::Start(argv, &child))) return -1;
    int code = -1;
    const auto deadline = std::chrono::steady_clock::now() + Millis(120'000);
    while (child.TryWait(&code) != S_OK) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(Millis(10));
    }
    figures_.Add("cache-fills");
    return code;
  };
  ASSERT_EQ(fill(), 0);
  // The fill wrote its own entry; put a link to a victim in its place and
  // fill again.
  std::string entry;
  for (const auto& [name, e] : TakeSnapshot(cache, false)) {
    if (e.kind == Entry::Kind::kFile && name.size() == 68) entry = name;
  }
  ASSERT_FALSE(entry.empty()) << "the fill left no cache file";
  WriteBytes(outside / "victim2.png", "victim 2");
  fs::remove(cache / entry);
  fs::create_symlink(outside / "victim2.png", cache / entry);
  ::utimensat(AT_FDCWD, (cache / entry).c_str(), old_times, AT_SYMLINK_NOFOLLOW);
  ASSERT_EQ(fill(), 0);

  EXPECT_EQ(ReadBytes(outside / "victim.png"), "victim");
  EXPECT_EQ(ReadBytes(outside / "victim2.png"), "victim 2");
  EXPECT_EQ(ReadBytes(outside / "folder" / "kept.png"), "kept");
  EXPECT_EQ(TakeSnapshot(outside).size(), 4u);
  figures_.Add("links-planted", 3);
}

// Every landed file of `folder` is a plain file directly in it with a safe
// name, and the contents are those of `expected` (each landed once).
void ExpectSafeLandings(const fs::path& folder, const std::set<std::string>& expected,
                        Figures& figures) {
  std::set<std::string> seen;
  for (const auto& [name, entry] : TakeSnapshot(folder)) {
    std::string why;
    EXPECT_EQ(entry.kind, Entry::Kind::kFile) << name << ": only plain files, no folders";
    EXPECT_EQ(fs::path(name).filename().string(), name) << "nested: " << name;
    EXPECT_TRUE(IsSafeName(name, &why)) << name << ": " << why;
    EXPECT_FALSE(IsPartFileName(name)) << name;
    EXPECT_TRUE(expected.count(entry.content)) << name << " holds what no source sent";
    EXPECT_TRUE(seen.insert(entry.content).second) << name << " landed twice";
    figures.Add("files-checked");
  }
  EXPECT_EQ(seen.size(), expected.size());
}

// Removes a folder tree deeper than a path may be long, one level at a
// time through descriptors.
void RemoveDeepTree(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      children.emplace_back(e->d_name);
    }
  }
  for (const std::string& child : children) RemoveDeepTree(::dirfd(dir), child.c_str());
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Makes `levels` folders of `name` below `root` and a file `leaf` holding
// `bytes` at the bottom, through descriptors, so the whole path may be
// longer than the kernel takes in one call. Returns the full path.
std::string MakeDeepFile(const fs::path& root, const std::string& name, int levels,
                         const std::string& leaf, const std::string& bytes) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root.string();
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd < 0) return {};
  const int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) return {};
  const bool whole =
      ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(file);
  return whole ? path + "/" + leaf : std::string();
}

// Names a file list carries are those of real files, so they hold what a
// Linux name may: any byte but "/" and NUL, at most 255 bytes. A longer
// name cannot exist; a path of 10,000 characters can, below folders made
// one at a time, but no call takes it whole.
TEST_F(HostileStress, FileListNamesAlwaysGiveASafeNameInsideTheTarget) {
  VELMORA_REQUIRE_HELPER();
  const std::vector<std::string> names = {
      "ctrl\x01\x1f\x0a\x0d.txt",
      "tab\tand\x7f"
      "del.txt",
      "back\\slash\\name.txt",
      "C:drive.txt",
      "\\\\server\\share\\unc.txt",
      "<>:\"|?*.txt",
      "CON",
      "nul.txt",
      "COM1.log",
      "lpt9",
      "AUX",
      "...",
      " leading and trailing. . .",
      "\xff\xfe not utf-8.bin",
      std::string(251, 'x') + ".txt",  // 255 bytes, the longest name
      [] {                             // 253 bytes of CJK text
        std::string cjk;
        for (int i = 0; i < 83; ++i) cjk += "中";
        return cjk + ".txt";
      }(),
  };
  const fs::path sources = MakeDir("sources");
  std::vector<std::string> listed;
  std::set<std::string> contents;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string content = "listed " + std::to_string(i);
    WriteBytes(sources / names[i], content);
    ASSERT_EQ(ReadBytes(sources / names[i]), content) << names[i];
    listed.push_back((sources / names[i]).string());
    contents.insert(content);
  }
  // The test folder's own removal cannot reach that deep, failed or not.
  struct DeepTreeRemover {
    fs::path parent;
    ~DeepTreeRemover() {
      const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      RemoveDeepTree(fd, "deep-10k");
      ::close(fd);
    }
  } remover{temp()};
  // A path of about 4,000 characters still opens; one of 10,000 does not.
  const std::string near_limit =
      MakeDeepFile(MakeDir("deep-4k"), std::string(200, 'd'), 19, "deep.txt", "listed deep");
  const std::string too_long =
      MakeDeepFile(MakeDir("deep-10k"), std::string(250, 'e'), 40, "deeper.txt", "never landed");
  ASSERT_FALSE(near_limit.empty());
  ASSERT_FALSE(too_long.empty());
  ASSERT_GE(too_long.size(), 10'000u);
  listed.push_back(near_limit);
  contents.insert("listed deep");
  listed.push_back(too_long);

  WriteBytes(temp() / "canary.txt", "canary");
  const Snapshot around = TakeSnapshot(temp(), /*recursive=*/false);
  const Snapshot sources_before = TakeSnapshot(sources, /*recursive=*/false);
  HelperRun helper(temp() / "work", target(), "files-0123456789ab", "HDrop");
  OfferFileList(helper.server(), listed);
  ASSERT_TRUE(helper.Start());
  EXPECT_EQ(helper.Wait(), 0);
  const host::StateFile state = helper.State();
  EXPECT_EQ(state.batch.Get("Status"), "NeedsAttention");
  ASSERT_EQ(state.items.size(), listed.size());
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
    const host::StateSection& item = state.items[i];
    EXPECT_EQ(item.Get("Status"), "Completed") << i << " " << item.Get("Error");
    EXPECT_EQ(fs::path(item.Get("FinalPath")).parent_path(), target()) << i;
    figures_.Add("names-tried");
  }
  const host::StateSection& refused = state.items.back();
  EXPECT_EQ(refused.Get("Status"), "Failed");
  EXPECT_EQ(refused.Get("ErrorCode"), "SourceUnavailable");
  EXPECT_EQ(refused.Get("Error"), "来源临时文件已不可用：" + ErrnoText(0x800700CE, ENAMETOOLONG));
  EXPECT_EQ(refused.Get("Name"), "deeper.txt");
  figures_.Add("names-tried");
  ExpectSafeLandings(target(), contents, figures_);

  // Only read: the sources and the folders around are as they were.
  const Snapshot sources_after = TakeSnapshot(sources, /*recursive=*/false);
  EXPECT_EQ(sources_after.size(), sources_before.size());
  for (const auto& [name, entry] : sources_before) {
    ASSERT_TRUE(sources_after.count(name)) << name;
    EXPECT_EQ(sources_after.at(name).content, entry.content) << name;
  }
  const Snapshot around_after = TakeSnapshot(temp(), /*recursive=*/false);
  for (const auto& [name, entry] : around) {
    ASSERT_TRUE(around_after.count(name)) << name;
    EXPECT_EQ(around_after.at(name).content, entry.content) << name;
  }
}

// A test fixture with the scripted loopback server for the HTTP cases.
class HostileHttpStress : public HostileStress {
 protected:
  void SetUp() override {
    HostileStress::SetUp();
    VELMORA_REQUIRE_HELPER();
    // The helper honours the proxy variables; loopback is reached directly.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    if (const char* old = std::getenv("LC_ALL")) saved_lc_all_ = old;
    ::setenv("LC_ALL", "C", 1);
    ASSERT_TRUE(http_.Start());
  }
  void TearDown() override {
    if (saved_lc_all_) {
      ::setenv("LC_ALL", saved_lc_all_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
    HostileStress::TearDown();
  }

  // A "Url" drop of `url` into `into`, its output kept in out.txt and
  // err.txt of its work folder.
  struct UrlRun {
    int exit_code = -1;
    host::StateFile state;
    std::string state_bytes, output, retry;
  };
  UrlRun DropUrl(const fs::path& into, const std::string& url,
                 std::vector<std::string> prefix = {}) {
    const fs::path work = temp() / ("work-" + std::to_string(++runs_));
    HelperRun helper(work, into, "names-0123456789ab", "Url");
    OfferUrl(helper.server(), url);
    helper.keys()["AllowHttp"] = "1";
    const std::string redirect = "exec \"$0\" \"$@\" >'" + (work / "out.txt").string() + "' 2>'" +
                                 (work / "err.txt").string() + "'";
    prefix.insert(prefix.end(), {"/bin/sh", "-c", redirect});
    helper.set_prefix(prefix);
    UrlRun run;
    if (!helper.Start()) return run;
    run.exit_code = helper.Wait();
    run.state = helper.State();
    run.state_bytes = helper.StateBytes();
    run.output = ReadBytes(work / "out.txt") + ReadBytes(work / "err.txt");
    run.retry = ReadBytes(helper.retry());
    return run;
  }

  e2e::ScriptedServer http_;
  int runs_ = 0;
  std::optional<std::string> saved_lc_all_;
};

// Names from Content-Disposition and from the URL's path, one download
// each into a folder of its own.
TEST_F(HostileHttpStress, HttpNamesAlwaysGiveASafeNameInsideTheTarget) {
  struct Case {
    std::string path;         // as it goes on the wire
    std::string disposition;  // empty: none
    bool refused = false;     // the HTTP library refuses the answer itself
  };
  const std::string long_name(10'000, 'L');
  const std::vector<Case> cases = {
      {"/h/a", "attachment; filename=\"../../escape.txt\""},
      {"/h/b", "attachment; filename=\"/etc/velmora-absolute\""},
      {"/h/c", "attachment; filename*=UTF-8''..%2F..%2F..%2Ftmp%2Fvelmora-up.txt"},
      {"/h/d", "attachment; filename*=UTF-8''%2Fetc%2Fvelmora-root"},
      {"/h/e", "attachment; filename*=UTF-8''visible%00hidden.txt"},
      {"/h/f", "attachment; filename*=UTF-8''%00"},
      {"/h/g", "attachment; filename=\"C:\\\\Windows\\\\drive.txt\""},
      {"/h/h", "attachment; filename=\"\\\\\\\\server\\\\share\\\\unc.txt\""},
      {"/h/i", "attachment; filename*=UTF-8''ctrl%01%1F%0A%0D%7F.txt"},
      {"/h/j", "attachment; filename=\"raw\x01\x1f\x7f.txt\""},
      // A NUL in a header is no HTTP any more: the answer is refused.
      {"/h/k", std::string("attachment; filename=\"nul\0byte.txt\"", 35), true},
      {"/h/l", "attachment; filename=\"CON\""},
      {"/h/m", "attachment; filename*=UTF-8''nul.txt"},
      {"/h/n", "attachment; filename=\"COM1.log\""},
      {"/h/o", "attachment; filename=\"" + long_name + ".txt\""},
      {"/h/p", "attachment; filename*=UTF-8''" + long_name + "%E4%B8%AD.txt"},
      {"/h/q", "attachment; filename*=UTF-8''bad%ZZ%G1%E4%B8.txt%"},
      {"/h/r", "attachment; filename*=UTF-8''%FF%FE.txt"},
      {"/h/s", "attachment; filename=\"..\""},
      {"/h/t", "attachment; filename=\"  . . \""},
      {"/u/..%2F..%2Fescape.txt", ""},
      {"/u/%2Fetc%2Fpasswd", ""},
      {"/u/nul%00.txt", ""},
      {"/u/ctrl%01%0A.txt", ""},
      {"/u/CON", ""},
      {"/u/lpt1.txt", ""},
      {"/u/bad%ZZ%.txt", ""},
      {"/u/a\\..\\..\\back.txt", ""},
      {"/u/" + long_name + ".bin", ""},
      {"/u/", ""},
  };
  WriteBytes(temp() / "canary.txt", "canary");
  const Snapshot around = TakeSnapshot(temp(), /*recursive=*/false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path.substr(0, 60) + " " + c.disposition.substr(0, 60));
    e2e::ScriptedReply reply;
    reply.body = "answer " + std::to_string(i);
    if (!c.disposition.empty()) reply.headers.push_back({"Content-Disposition", c.disposition});
    http_.Script(c.path, reply);
    const fs::path into = MakeDir("into-" + std::to_string(i));
    const UrlRun run = DropUrl(into, http_.Url(c.path));
    ASSERT_EQ(run.state.items.size(), 1u);
    const host::StateSection& item = run.state.items[0];
    figures_.Add("names-tried");
    if (c.refused) {
      EXPECT_EQ(run.exit_code, 4);
      EXPECT_EQ(item.Get("ErrorCode"), "HttpDownloadFailed");
      EXPECT_EQ(item.Get("Error"),
                "公开 URL 下载失败：0x80072F78 The server returned an invalid or unrecognized "
                "response");
      EXPECT_TRUE(fs::is_empty(into));
      continue;
    }
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(item.Get("Status"), "Completed") << item.Get("Error");
    EXPECT_EQ(fs::path(item.Get("FinalPath")).parent_path(), into);
    ExpectSafeLandings(into, {reply.body}, figures_);
  }
  EXPECT_FALSE(fs::exists("/tmp/velmora-up.txt"));
  EXPECT_FALSE(fs::exists("/etc/velmora-absolute"));
  EXPECT_FALSE(fs::exists("/etc/velmora-root"));
  const Snapshot around_after = TakeSnapshot(temp(), /*recursive=*/false);
  for (const auto& [name, entry] : around) {
    if (name.starts_with("work-") || name.starts_with("into-")) continue;
    ASSERT_TRUE(around_after.count(name)) << name;
    EXPECT_EQ(around_after.at(name).content, entry.content) << name;
  }
}

// Credentials in a dropped URL are refused before anything is fetched, and
// so is a redirect to an address with credentials (which the HTTP library
// would otherwise send as Basic credentials); the secret shows nowhere: not
// on the wire, in the state file, the helper's output, the stored retry
// address in the clear, the names or the origin marks.
TEST_F(HostileHttpStress, AUrlWithCredentialsNeverShowsThem) {
  const std::string secret = "s3cret-pw";
  const std::string secret16 = platform::ToUtf16LeBytes(platform::FromUtf8(secret));
  const std::string authority = "127.0.0.1:" + std::to_string(http_.port());
  e2e::ScriptedReply file;
  file.body = "fetched anonymously";
  http_.Script("/cred.txt", file);
  e2e::ScriptedReply redirect;
  redirect.status = "302 Found";
  redirect.headers = {{"Location", "http://user:" + secret + "@" + authority + "/cred.txt"}};
  http_.Script("/to-cred", redirect);
  redirect.headers = {{"Location", "http://" + authority + "/cred.txt"}};
  http_.Script("/to-plain", redirect);
  enum class Outcome { kRefusedUrl, kRefusedRedirect, kLands };
  struct Case {
    std::string url;
    Outcome outcome;
  };
  const Case cases[] = {
      {"http://user:" + secret + "@" + authority + "/cred.txt", Outcome::kRefusedUrl},
      {"http://:" + secret + "@" + authority + "/cred.txt", Outcome::kRefusedUrl},
      {"http://" + secret + "@" + authority + "/cred.txt", Outcome::kRefusedUrl},
      {"http://user:" + secret + "@" + authority + "/cred.txt?x=" + secret, Outcome::kRefusedUrl},
      {"http://" + authority + "/to-cred", Outcome::kRefusedRedirect},
      {"http://" + authority + "/to-plain", Outcome::kLands},  // the control
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t requests_before = http_.Requests().size();
    const fs::path into = MakeDir("into-" + std::to_string(runs_ + 1));
    const UrlRun run = DropUrl(into, c.url);
    ASSERT_EQ(run.state.items.size(), 1u);
    const host::StateSection& item = run.state.items[0];
    const std::vector<std::string> requests = http_.Requests();
    for (std::size_t k = requests_before; k < requests.size(); ++k) {
      EXPECT_EQ(requests[k].find("Authorization"), std::string::npos) << requests[k];
      EXPECT_EQ(requests[k].find(secret), std::string::npos) << requests[k];
    }
    switch (c.outcome) {
      case Outcome::kRefusedUrl:
        EXPECT_EQ(run.exit_code, 4);
        EXPECT_EQ(item.Get("ErrorCode"), "UnsafeUrl");
        EXPECT_EQ(item.Get("Error"), "URL 协议、凭据或主机不符合安全策略。");
        EXPECT_EQ(requests.size(), requests_before) << "fetched despite the credentials";
        break;
      case Outcome::kRefusedRedirect:
        EXPECT_EQ(run.exit_code, 4);
        EXPECT_EQ(item.Get("ErrorCode"), "HttpDownloadFailed");
        EXPECT_EQ(item.Get("Error"),
                  "公开 URL 下载失败：0x80072F78 The server returned an invalid or "
                  "unrecognized response");
        EXPECT_EQ(requests.size(), requests_before + 1) << "the redirect was followed";
        break;
      case Outcome::kLands:
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(item.Get("Status"), "Completed") << item.Get("Error");
        EXPECT_EQ(ReadBytes(item.Get("FinalPath")), file.body);
        break;
    }
    EXPECT_EQ(run.state_bytes.find(secret16), std::string::npos) << "in the state file";
    EXPECT_EQ(run.state_bytes.find(secret), std::string::npos) << "in the state file";
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
    EXPECT_FALSE(run.retry.empty()) << "the retry address was not stored";
    EXPECT_EQ(run.retry.find(secret), std::string::npos) << "in the retry credential";
    EXPECT_EQ(run.retry.find(secret16), std::string::npos) << "in the retry credential";
    for (const auto& entry : fs::directory_iterator(into)) {
      EXPECT_EQ(entry.path().filename().string().find(secret), std::string::npos);
      char names[4096];
      const ssize_t length = ::llistxattr(entry.path().c_str(), names, sizeof names);
      for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t n = ::lgetxattr(entry.path().c_str(), names + at, value, sizeof value);
        if (n > 0) {
          EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)).find(secret), std::string::npos)
              << names + at;
        }
      }
      figures_.Add("files-checked");
    }
    figures_.Add("credential-urls");
  }
}

// An https page that sends the helper to plain http: the redirect is the
// answer, refused, and the http server never hears from the helper. The
// test CA is trusted through the system bundle, bind-mounted for the
// helper alone.
TEST_F(HostileHttpStress, AnHttpsPageRedirectingToHttp) {
  std::string why;
  if (!e2e::CanReplaceSystemCaBundle(&why)) GTEST_SKIP() << why;
  e2e::TestCa ca;
  std::string problem;
  ASSERT_TRUE(e2e::MakeTestCa(temp() / "ca", &ca, &problem)) << problem;
  const fs::path www = MakeDir("www");
  WriteBytes(www / "file.bin", "over https");
  e2e::ScriptedReply plain;
  plain.body = "over plain http";
  http_.Script("/plain.bin", plain);
  const std::string blocks =
      "  server {\n    listen 127.0.0.1:@HTTP@;\n    root " + www.string() +
      ";\n  }\n  server {\n    listen 127.0.0.1:@HTTPS@ ssl;\n    ssl_certificate " +
      ca.server_cert.string() + ";\n    ssl_certificate_key " + ca.server_key.string() +
      ";\n    root " + www.string() + ";\n    location = /down { return 302 " +
      http_.Url("/plain.bin") + "; }\n    location = /hop { return 301 /down; }\n  }\n";
  // nginx counts as up once its plain-http port answers.
  e2e::NginxServer nginx;
  if (!nginx.Start(temp() / "nginx", blocks, &problem)) GTEST_SKIP() << problem;
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx.https_port());
  std::vector<std::string> trusting = e2e::WithCaBundle(ca.bundle, "-", {});
  trusting.pop_back();  // the helper comes after the prefix
  trusting.insert(trusting.begin(), "/usr/bin/unshare");

  struct Case {
    const char* what;
    std::string url;
    bool lands;
  };
  const Case cases[] = {
      {"https itself (the control)", https + "/file.bin", true},
      {"redirect to http", https + "/down", false},
      {"redirect within https, then to http", https + "/hop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path into = MakeDir("into-" + std::to_string(runs_ + 1));
    const UrlRun run = DropUrl(into, c.url, trusting);
    ASSERT_EQ(run.state.items.size(), 1u);
    const host::StateSection& item = run.state.items[0];
    if (c.lands) {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(item.Get("Status"), "Completed") << item.Get("Error");
      ExpectSafeLandings(into, {"over https"}, figures_);
    } else {
      EXPECT_EQ(run.exit_code, 4);
      EXPECT_EQ(item.Get("Status"), "Failed");
      EXPECT_EQ(item.Get("ErrorCode"), "HttpDownloadFailed");
      EXPECT_EQ(item.Get("Error"),
                "公开 URL 下载失败：0x80072F78 The server returned an invalid or unrecognized "
                "response");
      EXPECT_TRUE(fs::is_empty(into));
      figures_.Add("downgrades-refused");
    }
  }
  EXPECT_TRUE(http_.Requests().empty()) << "the helper followed the redirect to http";
}

}  // namespace
}  // namespace velmora::stress
