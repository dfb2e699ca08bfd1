// `velmora-host drop`, the drop command of the reference host tool.
#pragma once

namespace velmora::host {

// Runs the command of `argc`/`argv` (argv[0] "drop"); the exit code.
int RunDropCommand(int argc, char** argv);

}  // namespace velmora::host
