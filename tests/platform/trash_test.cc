/*
 * Checks MoveToTrash against the real file system: where a file ends up, what its info file says,
 * which names are chosen and what is refused. TrashTest points XDG_DATA_HOME into a temp folder
 * and looks at the files and info folders there afterwards. TopFolderTrashTest adds a second file
 * system by forking a child that mounts a tmpfs; the child does the move and sends a text answer
 * through a pipe, which the parent compares. Tests skip where the system does not allow the
 * immutable flag or the private mount.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/immutable_file.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadBytes;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

constexpr HRESULT kHrFileNotFound = MakeHResult(0x80070002u);
constexpr HRESULT kHrWriteProtect = MakeHResult(0x80070013u);

// A folder that cannot be opened gives an empty set instead of an exception, so an empty answer
// also fits a folder that does not exist.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(folder, ignored)) names.insert(e.path().filename());
  return names;
}

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which matches none of the modes expected below.
unsigned Mode(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Resolves links in the parent folder only and leaves out the last name. The expected Path lines
// are built from this, so they hold even if the temp folder is reached through a link.
std::string RealFolder(const std::string& path) {
  return fs::canonical(fs::path(path).parent_path()).string();
}

// Every test trashes into a home Trash of its own: never the user's.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // A file `name` holding `bytes` in a folder of its own (so that equal
  // names can be trashed one after another).
  std::string Made(const std::string& name, const std::string& bytes) {
    const fs::path folder = fs::path(dir_.path()) / ("folder" + std::to_string(++folders_));
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return (folder / name).string();
  }
  fs::path Trash() const { return fs::path(dir_.path()) / "data" / "Trash"; }
  std::string Info(const std::string& name) const {
    return ReadBytes((Trash() / "info" / (name + ".trashinfo")).string());
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in order of declaration, and this one needs
  // dir_.path().
  ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path() + "/data"};
  int folders_ = 0;
};

TEST_F(TrashTest, AFileGoesToTheHomeTrashWithItsInfoFile) {
  const std::string file = Made("cat (2).jpg", "picture bytes");
  const std::time_t before = std::time(nullptr);
  std::u16string trashed;
  ASSERT_EQ(MoveToTrash(FromUtf8(file), &trashed), S_OK);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(ToUtf8(trashed), (Trash() / "files" / "cat (2).jpg").string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadBytes(ToUtf8(trashed)), "picture bytes");
  // The folders the Trash needed were made for this user only.
  EXPECT_EQ(Mode(Trash()), 0700u);
  EXPECT_EQ(Mode(Trash() / "files"), 0700u);
  EXPECT_EQ(Mode(Trash() / "info"), 0700u);
  EXPECT_EQ(Mode(Trash() / "info" / "cat (2).jpg.trashinfo"), 0600u);

  const std::string info = Info("cat (2).jpg");
  std::smatch m;
  // regex_match must cover the whole text, so an extra line or a missing final newline fails the
  // test.
  ASSERT_TRUE(std::regex_match(info, m,
                               std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=("
                                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
      << info;
  EXPECT_EQ(m[1], RealFolder(file) + "/cat%20%282%29.jpg");
  // The date is local time.
  struct tm local = {};
  ASSERT_NE(::strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr);
  // Lets mktime work out whether daylight saving time applies; the parsed text does not say, and
  // the zero left in the struct would claim that it does not.
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  // The date holds whole seconds, so one second of slack on each side keeps a move close to a
  // second's boundary from failing.
  EXPECT_GE(when, before - 1);
  EXPECT_LE(when, after + 1);
}

TEST_F(TrashTest, TheInfoFileNamesTheOriginalPathPercentEncoded) {
  const struct {
    std::string name;
    std::string path_end;
  } cases[] = {
      {"100% cat.jpg", "/100%25%20cat.jpg"},
      {"a+b~c_d-e.f", "/a%2Bb~c_d-e.f"},
      {"\xE7\x8C\xAB.png", "/%E7%8C%AB.png"},
      {"\xFF\xFE.png", "/%FF%FE.png"},  // not UTF-8: the bytes as they are
      {"#?&=.gif", "/%23%3F%26%3D.gif"},
  };
  for (const auto& c : cases) {
    const std::string file = Made(c.name, "x");
    ASSERT_EQ(MoveToTrash(FromUtf8(file)), S_OK) << c.name;
    // The line breaks on both sides pin the whole line, so nothing can follow the encoded name
    // unnoticed.
    EXPECT_NE(Info(c.name).find("\nPath=" + RealFolder(file) + c.path_end + "\n"),
              std::string::npos)
        << Info(c.name);
  }
}

TEST_F(TrashTest, NamesAreMadeUniqueInFilesAndInfoTogether) {
  // A file without info and an info file without its file, as a crash or
  // another program may leave them: neither name is taken again.
  fs::create_directories(Trash() / "files");
  fs::create_directories(Trash() / "info");
  std::ofstream(Trash() / "files" / "cat.jpg") << "orphan";
  std::ofstream(Trash() / "info" / "cat (2).jpg.trashinfo") << "orphan info";

  // ".trashinfo" takes 10 of the 255 bytes a name may have, which leaves 245 for the trashed name:
  // 241 + 4 for ".jpg". With " (2)" the stem shrinks by 4 more, to 237.
  const std::string long_stem(241, 'a');
  // Each character is 3 bytes, so a cut may fall only on a multiple of 3. Of the 241 bytes left
  // for the stem, 240 are used, which is 80 characters; with " (2)" the 237 left are exactly 79.
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 83; ++i) s += "\xE7\x8C\xAB";  // 249 bytes
    return s;
  }();
  const struct {
    const char* what;
    std::string name;
    std::vector<std::string> trashed;  // the names of the same name trashed in turn
  } cases[] = {
      {"taken names are passed over", "cat.jpg", {"cat (3).jpg", "cat (4).jpg"}},
      {"a name without extension", "README", {"README", "README (2)"}},
      {"a hidden name", ".gitignore", {".gitignore", ".gitignore (2)"}},
      // 254 and 253 bytes: the info file's name must still fit in 255.
      {"a long name",
       std::string(250, 'a') + ".jpg",
       {long_stem + ".jpg", std::string(237, 'a') + " (2).jpg"}},
      {"a long name cut between characters",
       cjk + ".jpg",
       {cjk.substr(0, 240) + ".jpg", cjk.substr(0, 237) + " (2).jpg"}},
  };
  for (const auto& c : cases) {
    // Made puts each file in a new folder, so the same name can be trashed again while the earlier
    // ones are still in the Trash. For "cat.jpg" the orphan file blocks the plain name and the
    // orphan info blocks "(2)", so the first free number is 3.
    for (const std::string& expected : c.trashed) {
      const std::string file = Made(c.name, c.what);
      std::u16string trashed;
      ASSERT_EQ(MoveToTrash(FromUtf8(file), &trashed), S_OK) << c.what;
      EXPECT_EQ(fs::path(ToUtf8(trashed)).filename().string(), expected) << c.what;
      EXPECT_TRUE(IsValidUtf8(expected)) << c.what;
      EXPECT_EQ(ReadBytes(ToUtf8(trashed)), c.what);
      EXPECT_NE(Info(expected).find("[Trash Info]\nPath="), std::string::npos) << c.what;
    }
  }
  EXPECT_EQ(ReadBytes((Trash() / "files" / "cat.jpg").string()), "orphan");
  EXPECT_EQ(ReadBytes((Trash() / "info" / "cat (2).jpg.trashinfo").string()), "orphan info");
}

TEST_F(TrashTest, ALinkGoesToTheTrashItselfNeverItsTarget) {
  const std::string target = Made("target.jpg", "kept");
  const std::string link = fs::path(target).parent_path() / "link.jpg";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::u16string trashed;
  ASSERT_EQ(MoveToTrash(FromUtf8(link), &trashed), S_OK);
  EXPECT_TRUE(fs::is_symlink(ToUtf8(trashed)));
  EXPECT_EQ(ReadBytes(target), "kept");
  // symlink_status looks at the link itself; plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(TrashTest, WithoutXdgDataHomeTheTrashIsInTheHomeFolder) {
  const ScopedEnv home("HOME", dir_.path() + "/home");
  const fs::path expected = fs::path(dir_.path()) / "home/.local/share/Trash/files/x.jpg";
  // Unset, empty and relative values must all count as no value, so each pass expects the same
  // path below HOME.
  for (const std::optional<std::string>& data :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/data")}) {
    const ScopedEnv data_home("XDG_DATA_HOME", data);
    // Without this the second pass would find "x.jpg" taken and get "x (2).jpg".
    fs::remove_all(fs::path(dir_.path()) / "home");
    std::u16string trashed;
    ASSERT_EQ(MoveToTrash(FromUtf8(Made("x.jpg", "x")), &trashed), S_OK) << data.value_or("unset");
    EXPECT_EQ(ToUtf8(trashed), expected.string()) << data.value_or("unset");
    EXPECT_TRUE(fs::exists(expected));
  }
}

TEST_F(TrashTest, WhatNoTrashCanTakeStaysWhereItIs) {
  const std::string missing = dir_.File("missing.jpg");
  EXPECT_EQ(MoveToTrash(FromUtf8(missing)), kHrFileNotFound);
  const std::string folder = dir_.File("a folder");
  fs::create_directory(folder);
  EXPECT_EQ(MoveToTrash(FromUtf8(folder)), E_INVALIDARG);
  EXPECT_TRUE(fs::is_directory(folder));

  // A Trash nobody can write into, not even root.
  fs::create_directories(Trash());
  // The flag is set on the Trash folder itself, so the files and info folders cannot be made in
  // it. The checks above come first, so they still run where the flag is not supported.
  const velmora::testing::ImmutableFile pinned(Trash().string());
  if (!pinned.ok()) GTEST_SKIP() << "no immutable flag on this file system";
  const std::string file = Made("cat.jpg", "mine");
  EXPECT_EQ(MoveToTrash(FromUtf8(file)), E_ACCESSDENIED);
  EXPECT_EQ(ReadBytes(file), "mine");
  EXPECT_EQ(Names(Trash()), std::set<std::string>{});
}

TEST_F(TrashTest, AFolderPlantedAsALinkInTheTrashIsNeverFollowed) {
  const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(Trash() / "info");
  fs::create_directory_symlink(elsewhere, Trash() / "files");
  const std::string file = Made("cat.jpg", "mine");
  EXPECT_EQ(MoveToTrash(FromUtf8(file)), E_ACCESSDENIED);
  EXPECT_EQ(ReadBytes(file), "mine");
  EXPECT_EQ(Names(elsewhere), std::set<std::string>{});
  // The refusal must leave no info file behind either, or the Trash would list a file it does not
  // hold.
  EXPECT_EQ(Names(Trash() / "info"), std::set<std::string>{});
}

// A file on another file system than the home Trash goes to the Trash at
// the top of its own. The file system is a tmpfs mounted in a child process
// with a mount namespace of its own, so nothing outside the test sees it;
// the child reports what it found as text.
class TopFolderTrashTest : public TrashTest {
 protected:
  // Runs `body` in the child with a fresh tmpfs at `mount`; its answer, or
  // "skip: ..." when no private mount can be made here.
  std::string InPrivateMount(const std::function<std::string(const fs::path&)>& body) {
    const fs::path mount = fs::path(dir_.path()) / "mnt";
    fs::create_directories(mount);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "skip: no pipe";
    // The child starts with a copy of this process's memory, so `body` can use what it captured.
    // Changes it makes there, failed expectations included, do not reach the parent; only the text
    // written to the pipe does. It leaves by _exit, so neither the fixture's destructors nor the
    // rest of the test program run twice.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      const std::string answer = PrivateMount(mount) ? body(mount) : "skip: no private mount";
      const ssize_t ignored = ::write(pipe_fds[1], answer.data(), answer.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The read ends only when no write end is open, which is why the parent closes its own first.
    // Reading comes before waitpid, since a child blocked on a full pipe would never end.
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
  }

 private:
  // A mount namespace of this process alone (as root, or through a user
  // namespace that maps the user to itself), and a tmpfs in it.
  static bool PrivateMount(const fs::path& mount) {
    // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      // The kernel lets an unprivileged process write gid_map only after setgroups has been
      // denied, so this order matters.
      std::ofstream("/proc/self/setgroups") << "deny";
      // Maps one id to itself, such as "1000 1000 1", so getuid in the child still gives the
      // number the parent puts into the expected folder name.
      std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    // Mounts are often shared between namespaces, so the whole tree is made private first;
    // otherwise the tmpfs could appear outside the child as well.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "mode=0755") == 0;
  }
};

TEST_F(TopFolderTrashTest, AFileOnAnotherFileSystemGoesToTheTrashAtItsTop) {
  const std::string uid = std::to_string(::getuid());
  const struct {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string trash;  // the Trash folder used, below the mount
  } cases[] = {
      {"no shared Trash", [](const fs::path&) {}, ".Trash-" + uid},
      {"a shared Trash with the sticky bit",
       [](const fs::path& m) {
         fs::create_directory(m / ".Trash");
         ::chmod((m / ".Trash").c_str(), 01777);
       },
       ".Trash/" + uid},
      {"a shared Trash without the sticky bit",
       [](const fs::path& m) {
         fs::create_directory(m / ".Trash");
         ::chmod((m / ".Trash").c_str(), 0777);
       },
       ".Trash-" + uid},
      {"a shared Trash that is a link",
       [](const fs::path& m) {
         // The target has the sticky bit, so being a link is the only reason left to pass this
         // folder over.
         fs::create_directory(m / "sticky");
         ::chmod((m / "sticky").c_str(), 01777);
         fs::create_directory_symlink(m / "sticky", m / ".Trash");
       },
       ".Trash-" + uid},
  };
  for (const auto& c : cases) {
    // Each case gets its own child and so an empty tmpfs; a Trash folder made by one case cannot
    // affect the next.
    const std::string answer = InPrivateMount([&](const fs::path& m) {
      c.prepare(m);
      fs::create_directories(m / "photos");
      std::ofstream(m / "photos" / "cat (2).jpg") << "on another file system";
      std::u16string trashed;
      const HRESULT hr = MoveToTrash(FromUtf8((m / "photos" / "cat (2).jpg").string()), &trashed);
      // The answer reads mode, bytes and info from the folder the case expects, so a file put into
      // another Trash shows up as empty fields and a different mode.
      const fs::path trash = m / c.trash;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", Mode(trash));
      return "hr=" + std::to_string(hr) + " mode=" + mode +
             " trashed=" + fs::relative(ToUtf8(trashed), m).string() +
             " bytes=" + ReadBytes((trash / "files" / "cat (2).jpg").string()) +
             " info=" + ReadBytes((trash / "info" / "cat (2).jpg.trashinfo").string());
    });
    if (answer.starts_with("skip:")) GTEST_SKIP() << answer;
    // The dots of the folder name are escaped to match literally. Path is relative to the top of
    // the mount here, "photos/..." with no leading slash, unlike the absolute path in the home
    // Trash.
    const std::regex expected(
        "hr=0 mode=700 trashed=" + std::regex_replace(c.trash, std::regex("\\."), "\\.") +
        "/files/cat \\(2\\)\\.jpg bytes=on another file system "
        "info=\\[Trash Info\\]\nPath=photos/cat%20%282%29\\.jpg\n"
        "DeletionDate=[-0-9]{10}T[:0-9]{8}\n");
    EXPECT_TRUE(std::regex_match(answer, expected)) << c.what << ": " << answer;
  }
  // The home Trash was never used.
  EXPECT_FALSE(fs::exists(Trash()));
}

TEST_F(TopFolderTrashTest, AFileSystemWhereNoTrashCanBeMadeKeepsTheFile) {
  const std::string answer = InPrivateMount([](const fs::path& m) {
    std::ofstream(m / "cat.jpg") << "mine";
    // Made read-only only after the file has been written, since nothing can be added afterwards.
    if (::mount(nullptr, m.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: no read-only remount");
    }
    const HRESULT hr = MoveToTrash(FromUtf8((m / "cat.jpg").string()));
    return "hr=" + std::to_string(hr) + " bytes=" + ReadBytes((m / "cat.jpg").string()) +
           " names=" + std::to_string(Names(m).size());
  });
  if (answer.starts_with("skip:")) GTEST_SKIP() << answer;
  // One name means that only cat.jpg is there and no Trash folder was left. The code for a
  // read-only file system is also distinct from the E_ACCESSDENIED of a Trash that cannot be
  // written.
  EXPECT_EQ(answer, "hr=" + std::to_string(kHrWriteProtect) + " bytes=mine names=1");
  // The home Trash was writable, yet the file must not be copied there as a way out.
  EXPECT_FALSE(fs::exists(Trash()));
}

}  // namespace
}  // namespace velmora::platform
