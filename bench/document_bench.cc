// Document previews against the peer tool that does the same job:
//   pdf-fill: a cache fill of a one-page PDF at 1024 (FillCache: the page
//     rendered by the system PDF renderer, encoded as PNG and moved into the
//     cache) against `pdftoppm -png -f 1 -l 1 -scale-to 1024` on the same
//     file, which renders and writes a PNG of the page. pdftoppm's time
//     includes starting its process; the fill runs inside this one, as it
//     does inside the long-lived helper. Target: at most 1.1.
// Both run alternately, so that a busy machine slows both alike; the
// medians are compared. --quick runs fewer rounds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "tests/preview/pdf_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Milliseconds(const std::function<bool()>& run, bool* ok) {
  const auto start = Clock::now();
  *ok = run() && *ok;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  const int rounds = quick ? 5 : 25;
  const std::string pdftoppm = "/usr/bin/pdftoppm";
  if (::access(pdftoppm.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "velmora-document-bench: %s is missing; run ./scripts/setup\n",
                 pdftoppm.c_str());
    return 1;
  }

  char folder[] = "/tmp/velmora-document-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root = folder;
  fs::path pdf = fs::path(VELMORA_TESTDATA) / "pdf" / "pypdf-crazyones.pdf";
  if (!fs::exists(pdf)) {
    pdf = root / "letter.pdf";
    std::ofstream(pdf, std::ios::binary) << velmora::preview::testing::MakePdf({{}});
  }

  velmora::preview::PreviewJob job;
  job.Path = velmora::platform::FromUtf8(pdf.string());
  job.Width = job.Height = 1024;
  job.CacheDirectory = velmora::platform::FromUtf8((root / "preview-cache-v1").string());
  velmora::preview::FileIdentity identity;
  if (!velmora::preview::GetFileIdentity(job.Path, &identity)) return 1;
  const auto fill = [&] {
    velmora::preview::PreviewStatus status;
    return velmora::preview::FillCache(job, identity, &status);
  };
  const std::vector<std::string> tool = {
      pdftoppm, "-png",      "-f",   "1",          "-l",
      "1",      "-scale-to", "1024", pdf.string(), (root / "pdftoppm").string()};
  const auto peer = [&] { return RunTool(tool); };

  bool ok = true;
  Milliseconds(fill, &ok);  // first use sets up fonts and libraries for both
  Milliseconds(peer, &ok);
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(Milliseconds(fill, &ok));
    theirs.push_back(Milliseconds(peer, &ok));
  }
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "velmora-document-bench: a run failed\n");
    return 1;
  }

  const double ours_ms = Median(ours);
  const double theirs_ms = Median(theirs);
  std::printf("%-10s %-12s %12s %12s  %s\n", "row", "file", "ours (ms)", "peer (ms)", "peer");
  std::printf("%-10s %-12s %12.2f %12.2f  pdftoppm -png -f 1 -l 1 -scale-to 1024\n", "pdf-fill",
              pdf.filename().string().substr(0, 12).c_str(), ours_ms, theirs_ms);
  std::printf("ratio pdf-fill %.3f target <=1.1\n", theirs_ms > 0 ? ours_ms / theirs_ms : 0.0);
  return 0;
}
