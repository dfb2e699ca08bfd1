// velmora-host: the reference host tool. It plays the host application's side
// of both helpers, for people trying them and for the end-to-end tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/cli/options.h"
#include "host/drop/drop_command.h"
#include "host/drop/drop_options.h"
#include "host/preview/preview_command.h"
#include "host/preview/preview_options.h"

namespace {

// Takes the command names and summaries from the same definitions the commands use, so the list
// follows a change made there.
std::string Usage() {
  using velmora::host::DropCommandDef;
  using velmora::host::PreviewCommandDef;
  std::string text =
      "usage: velmora-host <command> [options]\n"
      "\n"
      "commands:\n";
  for (const velmora::host::cli::CommandDef* command : {&DropCommandDef(), &PreviewCommandDef()}) {
    std::string name = command->name;
    // Pads "drop" with six spaces so the summaries line up; a name longer than ten characters
    // would be cut.
    name.resize(10, ' ');
    text += "  " + name + command->summary + "\n";
  }
  text +=
      "\n"
      "  --version   print the version\n"
      "  -h, --help  show this text\n"
      "\n"
      "'velmora-host <command> --help' describes a command's main options,\n"
      "'--help-all' every option, those for tests too.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Usage mistakes go to standard error with exit code 2, while help and version text that was
  // asked for goes to standard output with 0.
  if (argc < 2) {
    std::fputs(
        "velmora-host: no command given; give drop or preview (velmora-host --help "
        "describes them)\n",
        stderr);
    return 2;
  }
  const char* command = argv[1];
  // Only the first argument is looked at here; a --help after a command is left to that command.
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::puts(velmora::host::cli::VersionLine().c_str());
    return 0;
  }
  // Shifted by one, so the command sees its own name as argv[0] and its options from argv[1] on.
  if (std::strcmp(command, "drop") == 0) return velmora::host::RunDropCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "preview") == 0) {
    // Without the contact sheet, which only velmora-host-preview draws.
    return velmora::host::RunPreviewCommand(argc - 1, argv + 1, nullptr);
  }
  std::fprintf(stderr,
               "velmora-host: unknown command '%s'; give drop or preview (velmora-host --help "
               "describes them)\n",
               command);
  return 2;
}
