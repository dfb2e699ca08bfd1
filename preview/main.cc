// velmora-preview: the preview-helper process. Started once by the host with
// exactly "--shared <name>"; prints nothing and reports only through the
// shared block and its exit code.
#include <cstring>
#include <string>

#include "platform/process/priority.h"
#include "platform/text.h"
#include "preview/service/preview_service.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--shared") != 0) {
    return velmora::preview::kExitCommandLine;
  }
  const std::u16string name = velmora::platform::FromUtf8(argv[2]);
  velmora::platform::LowerProcessPriority();
  return velmora::preview::RunPreviewService(name);
}
