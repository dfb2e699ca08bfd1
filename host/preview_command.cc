/*
 * Turns the preview command down without looking at its arguments.
 */
#include <cstdio>

#include "host/commands.h"

namespace velmora::host {

int RunPreviewCommand(int, char**) {
  std::fputs("velmora-host: 'preview' is not available in this build yet\n", stderr);
  // Same value as kPreviewRefused.
  return 2;
}

}  // namespace velmora::host
