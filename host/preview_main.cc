// velmora-host-preview: the preview command of the reference host tool,
// which `velmora-host preview` runs in its own place.
#include "host/commands.h"

int main(int argc, char** argv) { return velmora::host::RunPreviewCommand(argc, argv); }
