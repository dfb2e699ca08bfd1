/*
 * Turns the drop command down with a message and exit code 2.
 */
#include <cstdio>

#include "host/commands.h"

namespace velmora::host {

int RunDropCommand(int, char**) {
  std::fputs("velmora-host: 'drop' is not available in this build yet\n", stderr);
  return 2;
}

}  // namespace velmora::host
