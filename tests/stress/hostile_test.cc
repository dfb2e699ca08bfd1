// Hostile peers and names: a data-object server of another user or with a
// wrong token, descriptor names that try to leave the target folder or
// name a device, symlinks planted at part-file names, final names and in
// the preview cache, and retry credentials of another user or altered by
// one byte. Cases that need another user run as root and are skipped
// otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <thread>

#include "platform/credential.h"
#include "platform/data_object_wire.h"
#include "platform/named_objects.h"
#include "platform/text.h"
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
  std::string socket_path;
  ASSERT_EQ(platform::NamedObjectPath(u"Velmora.DataObject.other-user", &socket_path), S_OK);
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
  platform::wire::Token token{};
  token.fill(0x5A);
  const auto packet = platform::wire::EncodeMarshalPacket({socket_path, token});
  WriteBytes(helper.marshal(), std::string(packet.begin(), packet.end()));
  ASSERT_TRUE(helper.Start(/*serve=*/false));
  EXPECT_EQ(helper.Wait(), 3);
  const host::StateFile state = helper.State();
  EXPECT_EQ(state.batch.Get("Status"), "Failed");
  EXPECT_TRUE(state.batch.Get("Error").starts_with(std::string(kTakeOverFailed) + "0x80070005"))
      << state.batch.Get("Error");
  EXPECT_TRUE(fs::exists(helper.marshal()));
  int code = -1;
  while (!server.TryWait(&code)) std::this_thread::sleep_for(Millis(5));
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
  platform::wire::Token token = helper.server().token();
  token[15] ^= 0x01;
  const auto packet = platform::wire::EncodeMarshalPacket({helper.server().socket_path(), token});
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
  EXPECT_FALSE(Refused([&](const fs::path& p) { platform::WritePrivateFile(p.string(), good); }));

  // One byte flipped anywhere: the header, the nonce, the ciphertext, the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{16},
                         std::size_t{17}, good.size() / 2, good.size() - 17, good.size() - 1}) {
    std::string flipped = good;
    flipped[at] ^= 0x01;
    EXPECT_TRUE(Refused([&](const fs::path& p) {
      platform::WritePrivateFile(p.string(), flipped);
    })) << "byte "
        << at;
  }
  // A link to our own good credential is not our file.
  const fs::path real = temp() / "real.credential";
  ASSERT_EQ(platform::WritePrivateFile(real.string(), good), S_OK);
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
  EXPECT_TRUE(
      Refused([&](const fs::path& p) { platform::WritePrivateFile(p.string(), their_bytes); }));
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
    while (!child.TryWait(&code)) {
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

}  // namespace
}  // namespace velmora::stress
