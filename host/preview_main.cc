// velmora-host-preview: `velmora-host preview` with the contact sheet, which
// velmora-host runs in its own place for a --sheet run.
#include "host/preview/contact_sheet.h"
#include "host/preview/preview_command.h"

int main(int argc, char** argv) {
  return velmora::host::RunPreviewCommand(argc, argv, &velmora::host::WriteContactSheet);
}
