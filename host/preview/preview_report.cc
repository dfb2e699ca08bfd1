/*
 * Turns the outcomes of a finished run into an exit code and a report on stdout, as text or as one
 * JSON document. PreviewOutcome::Shown is the single test of success: Reason is empty exactly when
 * it holds, and PreviewExitCode counts it, so report and exit code agree as long as they get the
 * same `fill`. The printers run after the helper was shut down, when its exit code can be
 * reported.
 */
#include "host/preview/preview_report.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/cli/json_writer.h"
#include "host/serving/preview_client.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// Why the helper could not reach the file, from what the host can see.
std::string UnavailableReason(const std::string& file) {
  // Looks at the file when the report is made, after the helper's answer, so it may have changed
  // since. The error_code overload keeps a failed lookup from throwing. The last text is reached
  // by elimination, not by trying to read the file.
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) return "there is no such file";
  if (fs::is_directory(status)) return "it is a folder; give a file";
  if (!fs::is_regular_file(status)) return "it is not a plain file";
  return "it cannot be read (permissions, or a file kept only online)";
}

// Just the last suffix counts: a.tar.gz gives ".gz files", while .bashrc has no extension for
// std::filesystem.
std::string Extension(const std::string& file) {
  const std::string ext = fs::path(file).extension().string();
  return ext.empty() ? "files without an extension" : ext + " files";
}

}  // namespace

// A cache fill succeeds by its status alone; otherwise a picture that could not be written as a
// PNG counts as not shown.
bool PreviewOutcome::Shown(bool fill) const {
  if (!answered || status != kPreviewReady) return false;
  return fill || png_error.empty();
}

std::string Reason(const PreviewOutcome& o, bool fill) {
  if (o.Shown(fill)) return {};
  if (!o.answered) return o.note.empty() ? "no answer" : o.note;
  switch (o.status) {
    // Reached only with png_error set, since Shown has returned already for the other ready
    // answers.
    case kPreviewReady:
      return "the preview could not be written: " + o.png_error;
    case 3:
      return "velmora-preview has no preview for " + Extension(o.file) +
             ", or none of its renderers could draw this one";
    case 4:
      return "neither the desktop's thumbnailer nor the document renderer could show this "
             "document";
    case 5:
      return "it is larger than the preview limits allow (file size, pixels or pages)";
    case 6:
      return "the document is protected by a password";
    case 7:
      return UnavailableReason(o.file);
    case 8:
      return "it is damaged, or not what its name says: it could not be decoded";
    default:
      return "velmora-preview answered an unknown status";
  }
}

// Two shown of three give kPreviewSomeShown. An empty list would count as all shown, but
// ParsePreviewOptions refuses a run without files.
int PreviewExitCode(const std::vector<PreviewOutcome>& outcomes, bool fill) {
  std::size_t shown = 0;
  for (const PreviewOutcome& o : outcomes) shown += o.Shown(fill) ? 1 : 0;
  if (shown == outcomes.size()) return kPreviewAllShown;
  return shown == 0 ? kPreviewNoneShown : kPreviewSomeShown;
}

void PrintPreviewText(const PreviewOptions& options, const PreviewRun& run) {
  const bool quiet = options.verbosity < 0;
  for (const PreviewOutcome& out : run.outcomes) {
    const std::string reason = Reason(out, options.fill);
    // With negative verbosity only failures get a line.
    if (quiet && reason.empty()) continue;
    std::string line = out.file + ": ";
    line += out.answered ? PreviewStatusName(out.status) : "no answer";
    if (out.answered && options.fill) {
      line += " (cache fill)";
    } else if (out.answered) {
      if (out.source != 0) line += std::string(", ") + PreviewSourceName(out.source);
      if (out.width != 0)
        line += ", " + std::to_string(out.width) + "x" + std::to_string(out.height);
      if (!out.png.empty()) line += " -> " + out.png;
    }
    if (!reason.empty() && out.answered) line += ": " + reason;
    // Replaces the whole line, so the note stands alone: "a.pdf: no answer within 60 s" rather
    // than "no answer" said twice.
    if (!out.answered && !out.note.empty()) line = out.file + ": " + out.note;
    std::printf("%s\n", line.c_str());
  }
  if (quiet) return;
  std::printf("velmora-preview exited with %d\n", run.helper_exit.value_or(-1));
  if (!options.sheet.empty()) std::printf("contact sheet: %s\n", options.sheet.c_str());
  if (options.verbosity > 0 || options.out_dir_made) {
    // Run has already removed a folder it made itself if that stayed empty, so the folder is named
    // only when a PNG went into it.
    bool any_png = false;
    for (const PreviewOutcome& out : run.outcomes) any_png = any_png || !out.png.empty();
    if (any_png) std::printf("previews in %s\n", run.out_dir.c_str());
  }
}

// Ignores verbosity. "note", "reason", "helper_nice" and "sheet" are left out when there is
// nothing to say, so a reader must not expect them; "png" is always there, null without a picture.
void PrintPreviewJson(const PreviewOptions& options, const PreviewRun& run) {
  cli::JsonWriter j(stdout, 2);
  j.BeginObject().Key("previews").BeginArray();
  for (const PreviewOutcome& out : run.outcomes) {
    j.BeginObject();
    j.Member("file", out.file);
    j.Member("sent", out.sent);
    j.Member("answered", out.answered);
    j.Member("status_code", out.answered ? out.status : 0u);
    j.Member("status", out.answered ? PreviewStatusName(out.status) : "NoAnswer");
    j.Member("source_code", out.source);
    j.Member("source", PreviewSourceName(out.source));
    j.Member("width", out.width);
    j.Member("height", out.height);
    j.Member("stride", out.stride);
    j.Key("png");
    if (out.png.empty()) {
      j.Null();
    } else {
      j.String(out.png);
    }
    // For a file without an answer, "reason" below repeats this text.
    if (!out.note.empty()) j.Member("note", out.note);
    const std::string reason = Reason(out, options.fill);
    if (!reason.empty()) j.Member("reason", reason);
    j.EndObject();
  }
  j.EndArray();
  j.Member("helper_exit", run.helper_exit.value_or(-1));
  if (run.helper_nice) j.Member("helper_nice", *run.helper_nice);
  if (!options.sheet.empty()) j.Member("sheet", options.sheet);
  // Empty for --fill without --out, as CheckBeforeStart makes no folder then.
  j.Member("out", run.out_dir);
  j.EndObject();
  j.Finish();
}

}  // namespace velmora::host
