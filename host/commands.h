// The subcommands of the reference host tool. Each returns the process exit
// code; argv[0] is the subcommand's own name.
#pragma once

namespace velmora::host {

int RunDropCommand(int argc, char** argv);
int RunPreviewCommand(int argc, char** argv);

}  // namespace velmora::host
