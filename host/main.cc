// velmora-host: the reference host tool. It plays the host application's side
// of both helpers, for people trying them and for the end-to-end tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/commands.h"
#include "platform/errors.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace {

constexpr char kUsage[] =
    "usage: velmora-host <command> [options]\n"
    "\n"
    "commands:\n"
    "  drop      offer a drop and land it with velmora-transfer\n"
    "            (drop --into DIR, then --virtual PATH..., --files PATH...,\n"
    "            --url URL, --png FILE or --dib FILE, and [--json]\n"
    "            [--cancel-after MS] [--keep] and the fault options for tests)\n"
    "  preview   ask velmora-preview for previews of files\n"
    "\n"
    "'velmora-host <command> --help' describes a command's options.\n";

// The preview command is a program of its own: it draws pictures and text,
// and the libraries for that take most of a start. A drop, whose host must
// cost little beside the helper, never loads them.
int RunPreviewProgram(int argc, char** argv) {
  const std::string program = velmora::platform::ExecutableFolder() + "/velmora-host-preview";
  std::vector<std::string> args{program};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto hr = velmora::platform::ReplaceProcess(args);
  std::fprintf(stderr, "velmora-host preview: cannot run %s (%s); build it (./scripts/setup)\n",
               program.c_str(),
               velmora::platform::ToUtf8(velmora::platform::SystemMessageText(hr)).c_str());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(
        "velmora-host: no command given; give drop or preview (velmora-host --help "
        "describes them)\n",
        stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "drop") == 0) return velmora::host::RunDropCommand(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "preview") == 0) {
    return RunPreviewProgram(argc - 1, argv + 1);
  }
  std::fprintf(stderr,
               "velmora-host: unknown command '%s'; give drop or preview (velmora-host --help "
               "describes them)\n",
               argv[1]);
  return 2;
}
