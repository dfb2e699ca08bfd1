// What `velmora-host preview` tells about each file: the outcome of its
// request, a one-line reason for every file that was not shown, the text
// and JSON reports, and the exit code they add up to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/preview/preview_options.h"

namespace velmora::host {

// The exit codes of the preview command.
constexpr int kPreviewAllShown = 0;
constexpr int kPreviewSomeShown = 1;
constexpr int kPreviewRefused = 2;
constexpr int kPreviewSetupFailed = 3;
constexpr int kPreviewNoneShown = 4;

// One file's outcome.
struct PreviewOutcome {
  std::string file;
  bool sent = false;
  bool answered = false;
  std::uint32_t status = 0;
  std::uint32_t source = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::string png;                   // the PNG written, when one was
  std::string png_error;             // why the PNG could not be written
  std::vector<std::uint8_t> pixels;  // kept only for a contact sheet
  std::string note;                  // why there is no answer

  // Shown: answered Ready (and, for an interactive request with an image,
  // its PNG written).
  bool Shown(bool fill) const;
};

// Why `outcome` was not shown, in a few words a person can act on ("there
// is no such file", "it is a folder; give a file"); empty when it was.
std::string Reason(const PreviewOutcome& outcome, bool fill);

// 0 when every file was shown, 1 when some were, 4 when none was.
int PreviewExitCode(const std::vector<PreviewOutcome>& outcomes, bool fill);

struct PreviewRun {
  std::vector<PreviewOutcome> outcomes;
  std::optional<int> helper_exit;
  std::optional<int> helper_nice;
  std::string out_dir;
};

// The report on standard output: a line per file (with -q only those not
// shown), the helper's exit code and where the previews are.
void PrintPreviewText(const PreviewOptions& options, const PreviewRun& run);
void PrintPreviewJson(const PreviewOptions& options, const PreviewRun& run);

}  // namespace velmora::host
