/*
 * Finds, makes and decodes a file's thumbnail on Linux. A request either looks for a cache entry
 * whose URI and modification time still match the file, or picks a registered thumbnailer by MIME
 * type, runs it in a child process and stores its tagged PNG under the MD5 of the URI. Either way
 * the PNG bytes then go through header checks, fitting and alpha handling before a picture is
 * returned. The facts read from the file at the start of a request name the entry, tag it and
 * validate it. State between requests lives on disk, including failure entries that stop repeated
 * runs.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "documents/thumbnails.h"
#include "imaging/fit_size.h"
#include "imaging/image_codec.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::documents {
namespace {

// Smallest to largest, which ReadCachedThumbnail relies on to move only to larger flavours. The
// names have to equal the folders FlavourForBox returns, or the search never starts.
constexpr const char* kFlavourOrder[] = {"normal", "large", "x-large", "xx-large"};
constexpr char kSandboxInput[] = "/tmp/velmora-file-to-thumbnail";
// The scratch folder is mounted as /tmp in the sandbox, so this path and kOutputName inside the
// scratch folder are the same file. Their last parts must stay equal.
constexpr char kSandboxOutput[] = "/tmp/thumbnail.png";
constexpr char kOutputName[] = "thumbnail.png";
constexpr std::size_t kMimeSniffBytes = 4096;
// Failure entries of this program, below the thumbnail root.
constexpr char kFailFolder[] = "fail/velmora";

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;
struct GStrvFree {
  void operator()(char** p) const { g_strfreev(p); }
};
using GTextList = std::unique_ptr<char*, GStrvFree>;
struct KeyFileFree {
  void operator()(GKeyFile* p) const { g_key_file_free(p); }
};

// What the cache knows a file by.
struct FileFacts {
  std::string absolute;
  std::string uri;
  std::string mtime;  // whole seconds, as Thumb::MTime holds it
  std::uint64_t size = 0;
  std::string md5;  // of the URI: the entry's file name
};

// False unless the path leads to a regular file; stat follows links, so a link to one is accepted.
// The URI built here is both hashed for the entry's name and compared with the entry's tag, so its
// spelling must be the same on writing and reading.
bool ReadFacts(const std::u16string& path, FileFacts& facts) {
  facts.absolute = platform::ToUtf8(platform::PathKey(path));
  struct stat info {};
  if (::stat(facts.absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  GText uri(g_filename_to_uri(facts.absolute.c_str(), nullptr, nullptr));
  if (!uri) return false;
  facts.uri = uri.get();
  facts.mtime = std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
  facts.size = static_cast<std::uint64_t>(info.st_size);
  GText md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, facts.uri.c_str(), -1));
  if (!md5) return false;
  facts.md5 = md5.get();
  return true;
}

std::optional<std::string> CacheRoot() {
  const std::optional<std::string> cache = platform::EnvironmentVariable("XDG_CACHE_HOME");
  // A relative value is ignored, as an empty one is, and HOME is tried next; otherwise the cache
  // would depend on the current folder.
  if (cache && !cache->empty() && cache->front() == '/') return *cache + "/thumbnails";
  const std::optional<std::string> home = platform::EnvironmentVariable("HOME");
  if (home && !home->empty() && home->front() == '/') return *home + "/.cache/thumbnails";
  return std::nullopt;
}

// A plain file of at most `max_bytes`, never followed through a link and
// never waited on.
bool ReadSmallFile(const std::string& path, std::size_t max_bytes, std::vector<std::uint8_t>& out) {
  out.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes it fail
  // when the last part of the path is a link.
  platform::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (fd.Descriptor() < 0) return false;
  struct stat info {};
  // Type and size come from the open descriptor, not from the path, so they describe the very file
  // that is read even if the name is replaced meanwhile. An empty file counts as unreadable.
  if (::fstat(fd.Descriptor(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return false;
  }
  out.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  platform::ReadWhole(fd.Descriptor(), out.data(), out.size(),
                      &done);  // what was read before a failure counts
  // A file that shrank after the size check leaves fewer bytes than planned; the unused tail is
  // cut off so that callers never see zero padding.
  out.resize(done);
  return !out.empty();
}

// Both tags must be present and equal as text. The time is not parsed as a number, so "0123" does
// not match "123".
bool EntryMatches(std::span<const std::uint8_t> png, const FileFacts& facts) {
  const auto text = ReadPngText(png);
  if (!text) return false;
  const auto uri = text->find("Thumb::URI");
  const auto mtime = text->find("Thumb::MTime");
  return uri != text->end() && mtime != text->end() && uri->second == facts.uri &&
         mtime->second == facts.mtime;
}

std::string MimeTypeOf(const FileFacts& facts) {
  // A file that cannot be read is told by its name alone.
  std::vector<std::uint8_t> head;
  platform::ReadFileHead(platform::FromUtf8(facts.absolute), kMimeSniffBytes, &head);
  GText type(g_content_type_guess(facts.absolute.c_str(), head.data(), head.size(), nullptr));
  if (!type) return {};
  GText mime(g_content_type_get_mime_type(type.get()));
  return mime ? std::string(mime.get()) : std::string();
}

std::vector<std::string> DataFolders() {
  std::vector<std::string> folders;
  const auto home_data = platform::EnvironmentVariable("XDG_DATA_HOME");
  const auto home = platform::EnvironmentVariable("HOME");
  if (home_data && !home_data->empty()) {
    folders.push_back(*home_data);
  } else if (home && !home->empty()) {
    folders.push_back(*home + "/.local/share");
  }
  auto dirs = platform::EnvironmentVariable("XDG_DATA_DIRS");
  if (!dirs || dirs->empty()) dirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Empty parts are skipped: "/a::/b" gives "/a" and "/b". On the last part find returns npos,
  // which min turns into the size, and start then becomes size + 1 and ends the loop.
  while (start <= dirs->size()) {
    const std::size_t end = std::min(dirs->find(':', start), dirs->size());
    if (end > start) folders.push_back(dirs->substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// A program named by a thumbnailer entry, as a full path.
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is not searched in PATH and has to be absolute, because a relative one
  // would resolve against the current folder.
  if (name.find('/') != std::string::npos) {
    return name.front() == '/' && ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  GText found(g_find_program_in_path(name.c_str()));
  return found ? std::string(found.get()) : std::string();
}

struct Thumbnailer {
  std::string exec;
};

bool Handles(GKeyFile* entry, const std::string& mime) {
  gsize count = 0;
  GTextList types(
      g_key_file_get_string_list(entry, "Thumbnailer Entry", "MimeType", &count, nullptr));
  if (!types) return false;
  for (gsize i = 0; i < count; ++i) {
    if (mime == types.get()[i]) return true;
  }
  // No type is listed literally, so a listed parent type is accepted too: an entry for text/plain
  // also serves types that derive from it. Empty list items are passed over.
  for (gsize i = 0; i < count; ++i) {
    if (types.get()[i][0] != '\0' && g_content_type_is_a(mime.c_str(), types.get()[i])) {
      return true;
    }
  }
  return false;
}

// The first entry for the MIME type, the user's own folder first, then the
// system's folders in order, and by file name within a folder.
std::optional<Thumbnailer> FindThumbnailer(const std::string& mime) {
  if (mime.empty()) return std::nullopt;
  for (const std::string& folder : DataFolders()) {
    const std::string dir = folder + "/thumbnailers";
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
      while (const dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        // The suffix itself is 12 characters long, so a file named just ".thumbnailer" is left
        // out.
        if (name.size() > 12 && name.ends_with(".thumbnailer")) names.push_back(name);
      }
      ::closedir(listing);
    }
    // readdir returns names in no particular order; sorting makes the choice between two entries
    // for one type repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::unique_ptr<GKeyFile, KeyFileFree> entry(g_key_file_new());
      if (!g_key_file_load_from_file(entry.get(), (dir + "/" + name).c_str(), G_KEY_FILE_NONE,
                                     nullptr)) {
        continue;
      }
      if (!Handles(entry.get(), mime)) continue;
      GText try_exec(g_key_file_get_string(entry.get(), "Thumbnailer Entry", "TryExec", nullptr));
      // TryExec is optional. Only when it is given and names no runnable program is the entry
      // passed over, and the search goes on to the next one.
      if (try_exec && ResolveProgram(try_exec.get()).empty()) continue;
      GText exec(g_key_file_get_string(entry.get(), "Thumbnailer Entry", "Exec", nullptr));
      if (!exec) continue;
      // The Exec template is not parsed here. If it turns out malformed, GenerateThumbnail gives
      // up rather than coming back for another entry.
      return Thumbnailer{exec.get()};
    }
  }
  return std::nullopt;
}

// The file's extension when it is short and plain, so that a thumbnailer
// that goes by the name still sees the type under the fixed sandbox name.
std::string PlainExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/a.b/file" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  const std::string extension = path.substr(dot);
  // The 16 characters include the dot. A longer or non-alphanumeric extension is dropped rather
  // than shortened, and the input then carries the bare sandbox name.
  if (extension.size() > 16) return {};
  for (char c : extension.substr(1)) {
    if (!g_ascii_isalnum(c)) return {};
  }
  return extension;
}

// A private folder, removed with its contents on every path.
class ScratchFolder {
 public:
  // When the folder cannot be created path_ stays empty, and the caller must test for that before
  // use.
  ScratchFolder() {
    std::u16string folder;
    if (Succeeded(platform::CreatePrivateTempFolder(u"velmora-thumbnail-", &folder)))
      path_ = platform::ToUtf8(folder);
  }
  ~ScratchFolder() {
    // The overload taking an error code does not throw on a file system error, which matters in a
    // destructor. A folder that cannot be removed is left behind silently.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Two objects holding one path would have the first destructor delete the folder under the
  // other.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where /bin is a link, say to usr/bin, the same link is recreated in the sandbox and leads into
// the bound /usr. Otherwise the folder is bound read-only, and the "try" form lets a folder that
// does not exist, such as /lib32 on many systems, be skipped. readlink adds no terminating zero,
// so the target is built from the returned length.
void AddSystemFolder(std::vector<std::string>& argv, const char* folder) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(folder, target, sizeof target - 1);
  if (length > 0) {
    argv.insert(argv.end(),
                {"--symlink", std::string(target, static_cast<std::size_t>(length)), folder});
  } else {
    argv.insert(argv.end(), {"--ro-bind-try", folder, folder});
  }
}

// bubblewrap's arguments for a thumbnailer: the system read-only, no
// network or other namespaces shared, the output folder as /tmp and the
// input read-only inside it.
std::vector<std::string> SandboxArguments(const std::string& bwrap, const std::string& output,
                                          const std::string& input,
                                          const std::string& sandbox_input) {
  std::vector<std::string> argv = {bwrap, "--ro-bind", "/usr", "/usr"};
  for (const char* folder : {"/bin", "/lib", "/lib64", "/lib32", "/sbin"}) {
    AddSystemFolder(argv, folder);
  }
  for (const char* etc :
       {"/etc/ld.so.cache", "/etc/alternatives", "/etc/fonts", "/var/cache/fontconfig"}) {
    argv.insert(argv.end(), {"--ro-bind-try", etc, etc});
  }
  // bubblewrap applies its mounts in the order given. The output folder must be bound on /tmp
  // before the input is bound inside it, or the second mount would hide the input. HOME points at
  // /tmp because that is the writable folder. The closing "--" ends bubblewrap's own options, so
  // the thumbnailer's arguments that follow are not taken for them.
  argv.insert(argv.end(), {"--proc",        "/proc",
                           "--dev",         "/dev",
                           "--chdir",       "/",
                           "--setenv",      "GIO_USE_VFS",
                           "local",         "--setenv",
                           "HOME",          "/tmp",
                           "--unshare-all", "--die-with-parent",
                           "--new-session", "--bind",
                           output,          "/tmp",
                           "--ro-bind",     input,
                           sandbox_input,   "--"});
  return argv;
}

// Runs argv (argv[0] a full path) with no input or output, in a process
// group of its own, under the memory limit; kills the group when the time
// is up. True when it ended by itself with exit code 0.
bool RunLimited(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlives the call. The array is completed
  // before the fork because the child must not allocate: another thread may have held the
  // allocator's lock at that moment.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  platform::File null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.Descriptor() < 0) return false;
  // An empty mask for the child, which would otherwise inherit the signals blocked in the calling
  // thread and keep them blocked across exec.
  sigset_t none;
  sigemptyset(&none);
  // A second more than the whole seconds of the limit, so that one busy thread meets the
  // wall-clock deadline first: 20,000 ms gives 21 and 1,500 ms gives 2. RLIMIT_CPU counts per
  // process.
  const rlim_t cpu_seconds =
      static_cast<rlim_t>(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count() + 1);

  // Parent and child both call setpgid, so the group exists whichever of them runs first, and the
  // later kill of -pid reaches the thumbnailer and the children that stayed in its group.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null.Descriptor(), 0);
    ::dup2(null.Descriptor(), 1);
    ::dup2(null.Descriptor(), 2);
    // Soft and hard limits are equal, so the program cannot raise its own limit without
    // privileges. Limits set here survive the exec and are inherited by what it starts.
    const rlimit memory{kThumbnailerMemoryBytes, kThumbnailerMemoryBytes};
    ::setrlimit(RLIMIT_AS, &memory);
    const rlimit cpu{cpu_seconds, cpu_seconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  int status = 0;
  bool ended = false;
  // Polls every 5 ms, since waitpid has no timeout of its own. WNOHANG returns 0 while the child
  // still runs. The deadline is tested after the wait, so a child that has already finished is not
  // reported as late.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
      break;
    }
    // An error other than an interrupted call means the exit status cannot be learned; ended stays
    // false and the run counts as failed.
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // Whatever the thumbnailer left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  // A killed child still has to be collected, or it would remain as a zombie.
  if (!ended) ::waitpid(pid, &status, 0);
  // An end by signal is a failure, and so is the 127 with which the child exits when execv fails.
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "/home/u/.cache/thumbnails" gives "/home/u/.cache", and a path directly below the root gives
// "/".
std::string ParentPathOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// mkdir makes a single level, so callers go from the top down. A folder that already exists is
// accepted with the mode it has; lstat is used so that a link in its place is not.
bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat info {};
  return errno == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Written under a private temporary name in the same folder and renamed, so
// that no reader ever sees half a thumbnail. `folder` is below the thumbnail root
// ("x-large", "fail/velmora"); every level is made 0700 when missing.
bool StoreInCache(const std::string& root, const std::string& folder, const std::string& md5,
                  std::span<const std::uint8_t> png) {
  // Only the thumbnail root and its direct parent are created; the levels above must already
  // exist, or nothing is stored.
  if (!MakePrivateFolder(ParentPathOf(root)) || !MakePrivateFolder(root)) return false;
  std::string path = root;
  // Makes one level per pass: "fail/velmora" creates root/fail, then root/fail/velmora, and start
  // reaches 13, past the size of 12.
  for (std::size_t start = 0; start <= folder.size();) {
    const std::size_t end = std::min(folder.find('/', start), folder.size());
    path += "/" + folder.substr(start, end - start);
    if (!MakePrivateFolder(path)) return false;
    start = end + 1;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  return Succeeded(platform::ReplaceWithPrivateFile(platform::FromUtf8(path + "/" + md5 + ".png"),
                                                    bytes, platform::ReplaceFlush::kContent));
}

// Used for thumbnails and failure entries alike. EntryMatches compares only the URI and the time;
// size and software are not read back here.
std::map<std::string, std::string> EntryText(const FileFacts& facts) {
  return {{"Thumb::URI", facts.uri},
          {"Thumb::MTime", facts.mtime},
          {"Thumb::Size", std::to_string(facts.size)},
          {"Software", "Velmora"}};
}

// A thumbnailer that failed on this file as it is now is not run again
// until the file changes: the standard's failure entry, a tagged 1 x 1 PNG.
bool FailedBefore(const std::string& root, const FileFacts& facts) {
  // The entry's name depends on the URI alone, so a changed file finds the old failure entry
  // again. Its modification time then no longer matches, which permits a new run, and a further
  // failure replaces the entry.
  std::vector<std::uint8_t> bytes;
  return ReadSmallFile(root + "/" + kFailFolder + "/" + facts.md5 + ".png", kMaxThumbnailFileBytes,
                       bytes) &&
         EntryMatches(bytes, facts);
}

// Done as far as possible, with no result for the caller. If encoding or storing fails, the next
// request simply runs the thumbnailer again.
void RecordFailure(const std::string& root, const FileFacts& facts) {
  const std::uint8_t transparent[4] = {0, 0, 0, 0};
  std::vector<std::uint8_t> png;
  if (!imaging::EncodePngMemory(transparent, 1, 1, false, png)) return;
  const std::vector<std::uint8_t> entry = AddPngText(png, EntryText(facts));
  if (!entry.empty()) StoreInCache(root, kFailFolder, facts.md5, entry);
}

}  // namespace

bool ReadCachedThumbnail(const std::u16string& path, std::uint32_t box_side,
                         std::vector<std::uint8_t>& png) {
  png.clear();
  FileFacts facts;
  const std::optional<std::string> root = CacheRoot();
  if (!root || !ReadFacts(path, facts)) return false;
  const std::string wanted = FlavourForBox(box_side).folder;
  bool reached = false;
  for (const char* flavour : kFlavourOrder) {
    // Stays true once the wanted flavour has come up. For a box side of 200 "normal" is skipped,
    // then "large", "x-large" and "xx-large" are tried, and the first valid entry wins.
    reached = reached || wanted == flavour;
    if (!reached) continue;
    std::vector<std::uint8_t> bytes;
    if (ReadSmallFile(*root + "/" + flavour + "/" + facts.md5 + ".png", kMaxThumbnailFileBytes,
                      bytes) &&
        EntryMatches(bytes, facts)) {
      png = std::move(bytes);
      return true;
    }
  }
  return false;
}

bool GenerateThumbnail(const std::u16string& path, std::uint32_t box_side,
                       std::vector<std::uint8_t>& png, std::chrono::milliseconds time_limit) {
  png.clear();
  FileFacts facts;
  const std::optional<std::string> root = CacheRoot();
  if (!root || !ReadFacts(path, facts)) return false;
  const std::optional<Thumbnailer> thumbnailer = FindThumbnailer(MimeTypeOf(facts));
  // A missing thumbnailer is not recorded as a failure, so one installed later is used at the next
  // request.
  if (!thumbnailer || FailedBefore(*root, facts)) return false;
  // Has to live until the output has been read below; its destructor removes the folder on each
  // return from here on.
  ScratchFolder scratch;
  if (scratch.path().empty()) return false;

  const ThumbnailFlavour flavour = FlavourForBox(box_side);
  const std::string bwrap = ResolveProgram("bwrap");
  std::vector<std::string> argv;
  ThumbnailerFields fields;
  fields.size = flavour.size;
  if (!bwrap.empty()) {
    // "/home/u/a.svg" becomes "/tmp/velmora-file-to-thumbnail.svg", so the thumbnailer is not told
    // the real name or folder in its arguments.
    const std::string sandbox_input = kSandboxInput + PlainExtension(facts.absolute);
    fields.input_path = sandbox_input;
    GText uri(g_filename_to_uri(sandbox_input.c_str(), nullptr, nullptr));
    if (!uri) return false;
    fields.input_uri = uri.get();
    fields.output = kSandboxOutput;
    argv = SandboxArguments(bwrap, scratch.path(), facts.absolute, sandbox_input);
  } else {
    // Without bubblewrap the program sees the real paths and writes straight into the scratch
    // folder; the time and memory limits of RunLimited still apply.
    fields.input_path = facts.absolute;
    fields.input_uri = facts.uri;
    fields.output = scratch.path() + "/" + kOutputName;
  }
  std::optional<std::vector<std::string>> command =
      ExpandThumbnailerCommand(thumbnailer->exec, fields);
  if (!command) return false;
  // execv does no PATH search, so the program's name has to become a full path first. That holds
  // under bubblewrap too, where it follows the "--".
  const std::string program = ResolveProgram(command->front());
  if (program.empty()) return false;
  command->front() = program;
  // argv holds the sandbox prefix, or nothing when there is no bubblewrap, in which case the
  // command alone is run.
  argv.insert(argv.end(), command->begin(), command->end());
  std::vector<std::uint8_t> made;
  std::vector<std::uint8_t> entry;
  if (RunLimited(argv, time_limit) &&
      ReadSmallFile(scratch.path() + "/" + kOutputName, kMaxThumbnailFileBytes, made)) {
    // The tags go in right after the header chunk and ReadPngText keeps the first of equal
    // keywords, so they take precedence over Thumb:: tags the thumbnailer wrote itself.
    entry = AddPngText(made, EntryText(facts));
  }
  // Empty covers a bad exit, the time limit, an absent or oversized output and output that is not
  // a PNG. All are recorded alike, while the early returns above record nothing.
  if (entry.empty()) {
    RecordFailure(*root, facts);
    return false;
  }
  // A cache that cannot be written costs the next request a new thumbnail,
  // not this one its answer.
  StoreInCache(*root, flavour.folder, facts.md5, entry);
  png = std::move(entry);
  return true;
}

// The template is split into words before the codes are filled in, so spaces or quotes in a file
// name cannot add arguments. With size 256, "prog -s %s %i %o" gives five arguments, the third
// being "256". A code may also stand inside a word, as in "--out=%o", and "%%s" yields the literal
// "%s".
std::optional<std::vector<std::string>> ExpandThumbnailerCommand(const std::string& exec,
                                                                 const ThumbnailerFields& fields) {
  int count = 0;
  char** raw = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &count, &raw, nullptr)) return std::nullopt;
  // Takes over the list at once, so that each return below frees it.
  GTextList words(raw);
  std::vector<std::string> argv;
  bool has_output = false;
  for (int i = 0; i < count; ++i) {
    const std::string word = words.get()[i];
    std::string arg;
    for (std::size_t at = 0; at < word.size(); ++at) {
      if (word[at] != '%') {
        arg.push_back(word[at]);
        continue;
      }
      // A lone "%" at the end of a word has no code after it and makes the whole template invalid.
      if (++at == word.size()) return std::nullopt;
      switch (word[at]) {
        case '%':
          arg.push_back('%');
          break;
        case 'i':
          arg += fields.input_path;
          break;
        case 'u':
          arg += fields.input_uri;
          break;
        case 'o':
          arg += fields.output;
          has_output = true;
          break;
        case 's':
          arg += std::to_string(fields.size);
          break;
        default:
          return std::nullopt;
      }
    }
    argv.push_back(std::move(arg));
  }
  if (argv.empty() || !has_output) return std::nullopt;
  return argv;
}

namespace {

// Thumbnails are at most 1024 pixels a side by the standard; anything far
// larger came from a misbehaving thumbnailer and is not decoded at all.
constexpr std::uint32_t kMaxThumbnailSide = 8192;
// Needed beside the side limit: 8192 x 8192 passes that one but holds 67,108,864 pixels. 4096 x
// 4096 is exactly this limit and is still accepted.
constexpr std::uint64_t kMaxThumbnailPixels = 16'777'216;

// The buffer's size is checked against width * 4 * height because callers step through it as
// tightly packed rows. On failure the pixels are cleared, but width and height are left to the
// caller.
bool DecodeFitted(const std::vector<std::uint8_t>& png, imaging::ImageDecodeRequest request,
                  ThumbnailPicture& picture) {
  if (!imaging::DecodeImageMemory(png, request, picture.bgra) ||
      picture.bgra.size() != static_cast<std::size_t>(request.width) * 4 * request.height) {
    picture.bgra.clear();
    return false;
  }
  return true;
}

bool DecodeThumbnail(const std::vector<std::uint8_t>& png, const ThumbnailRequest& box,
                     ThumbnailPicture& picture) {
  imaging::ImageHeader header;
  // Format and dimensions are tested before any pixels are decoded. The product is taken in 64
  // bits so that it cannot wrap.
  if (!imaging::ProbeImageMemory(png, header) || header.loader.find("png") == std::string::npos ||
      header.width > kMaxThumbnailSide || header.height > kMaxThumbnailSide ||
      static_cast<std::uint64_t>(header.width) * header.height > kMaxThumbnailPixels) {
    return false;
  }
  const auto [width, height] =
      imaging::FitSize(header.width, header.height, box.box_width, box.box_height);
  // A 256 x 128 result needs 131,072 bytes. max_pixel_bytes defaults to 0, which refuses every
  // picture, so a caller has to set it.
  if (width == 0 || height == 0 ||
      static_cast<std::uint64_t>(width) * 4 * height > box.max_pixel_bytes) {
    return false;
  }
  imaging::ImageDecodeRequest request;
  request.width = width;
  request.height = height;
  if (!DecodeFitted(png, request, picture)) return false;
  picture.width = width;
  picture.height = height;

  bool any_alpha = false;
  // Alpha is the fourth byte of each BGRA pixel, hence the start at 3 and the step of 4. The scan
  // stops at the first non-zero one.
  for (std::size_t i = 3; i < picture.bgra.size() && !any_alpha; i += 4) {
    any_alpha = picture.bgra[i] != 0;
  }
  if (header.has_alpha && any_alpha) {
    picture.has_alpha = true;
    return true;
  }
  if (header.has_alpha) {
    // Premultiplied by an alpha of zero every colour is black: the
    // picture such a thumbnail carries is in its colours alone.
    request.ignore_alpha = true;
    if (!DecodeFitted(png, request, picture)) return false;
  }
  // Reached for a thumbnail without an alpha channel and for one decoded again with alpha ignored;
  // both are made fully opaque here whatever the decoder left in that byte.
  for (std::size_t i = 3; i < picture.bgra.size(); i += 4) picture.bgra[i] = 0xFF;
  picture.has_alpha = false;
  return true;
}

}  // namespace

bool ThumbnailInBox(const std::u16string& path, const ThumbnailRequest& request,
                    ThumbnailPicture& picture) {
  picture = ThumbnailPicture{};
  if (path.empty() || request.box_width == 0 || request.box_height == 0) return false;
  // The longer side chooses the flavour: a 300 x 200 box asks for 300 and so gets "x-large" (512).
  const std::uint32_t side = std::max(request.box_width, request.box_height);
  std::vector<std::uint8_t> png;
  const bool found = request.cache_only ? ReadCachedThumbnail(path, side, png)
                                        : GenerateThumbnail(path, side, png, request.time_limit);
  if (!found || !DecodeThumbnail(png, request, picture)) {
    // DecodeThumbnail may already have set width and height when its second decode fails, so the
    // whole picture is reset and not just its pixels.
    picture = ThumbnailPicture{};
    return false;
  }
  return true;
}

}  // namespace velmora::documents
