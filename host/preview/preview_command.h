// `velmora-host preview`: plays the host application's side of the
// preview-helper. It makes the shared block and the three events, starts
// velmora-preview, sends one request per file and writes every picture it
// gets back as a PNG, then reports each file's outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/preview/preview_report.h"

namespace velmora::host {

// Draws the contact sheet; null in a program that does not link the text
// drawing (velmora-host), which hands a run with --sheet to one that does.
using SheetWriter = bool (*)(const std::string& path, const std::vector<PreviewOutcome>& outcomes,
                             std::uint32_t box_width, std::uint32_t box_height, bool fill);

// Runs the command of `argc`/`argv` (argv[0] "preview"); the exit code.
int RunPreviewCommand(int argc, char** argv, SheetWriter sheet);

}  // namespace velmora::host
