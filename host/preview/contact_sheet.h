// The contact sheet of `velmora-host preview --sheet`: one cell per file,
// the preview centred on a checked ground (so transparency shows) over its
// name and outcome. It draws text, so only velmora-host-preview links it;
// velmora-host hands a run with --sheet to that program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/preview/preview_report.h"

namespace velmora::host {

// Writes the sheet of `outcomes` (with their pixels) as a PNG at `path`;
// `box` is the preview box asked for. False when it cannot be drawn or
// written.
bool WriteContactSheet(const std::string& path, const std::vector<PreviewOutcome>& outcomes,
                       std::uint32_t box_width, std::uint32_t box_height, bool fill);

}  // namespace velmora::host
