// velmora-host-man: writes velmora-host's man page (troff) to standard
// output, from the same option tables the commands parse and print their
// help from. The build runs it; it is not installed.
#include <cstdio>
#include <string>

#include "host/cli/options.h"
#include "host/drop/drop_options.h"
#include "host/preview/preview_options.h"

// Collects the page in one string and writes it at the end. A line that starts with a dot is a
// troff request, so each piece of text must end its line before the next request begins.
int main() {
  using namespace velmora::host;
  // The version line goes through TroffText because it comes from outside; the literals here are
  // escaped by hand, where "\\-" in the source is \- on the page. The empty argument after the
  // section number leaves the date blank.
  std::string page =
      ".TH VELMORA-HOST 1 \"\" \"" + cli::TroffText(cli::VersionLine()) +
      "\" \"User Commands\"\n"
      ".SH NAME\n"
      "velmora\\-host \\- the reference host of velmora\\-transfer and velmora\\-preview\n"
      ".SH SYNOPSIS\n"
      ".B velmora\\-host drop\n"
      "\\-\\-into DIR [options] WHAT...\n"
      ".br\n"
      ".B velmora\\-host preview\n"
      "[options] FILE...\n"
      ".br\n"
      ".B velmora\\-host\n"
      "\\-\\-version | \\-\\-help\n"
      ".SH DESCRIPTION\n"
      "velmora\\-host plays the desktop application's side of the two helpers: it offers\n"
      "drops to velmora\\-transfer and asks velmora\\-preview for previews, and shows\n"
      "what they answer. People use it to try the helpers; the end\\-to\\-end tests drive\n"
      "the helpers through it.\n"
      ".PP\n"
      "Every command also takes\n"
      ".B \\-q, \\-\\-quiet\n"
      "(print only problems),\n"
      ".B \\-v, \\-\\-verbose\n"
      "(also the programs and files used),\n"
      ".B \\-h, \\-\\-help\n"
      "(the main options),\n"
      ".B \\-\\-help\\-all\n"
      "(every option) and\n"
      ".BR \\-\\-version ;\n"
      ".B \\-\\-\n"
      "ends the options, so that what follows is a plain argument even when it starts\n"
      "with a dash.\n";
  // The options of each command come from its definition, so a new option needs no change here.
  page += cli::ManSection(DropCommandDef());
  page += cli::ManSection(PreviewCommandDef());
  // This part is written by hand: a renamed variable or option must be changed here too. The .nf
  // and .fi around the examples keep their line breaks as they are.
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B VELMORA_TRANSFER\n"
      "the velmora\\-transfer program drop starts, when \\-\\-transfer is not given\n"
      ".TP\n.B XDG_CACHE_HOME\n"
      "where preview keeps the preview cache by default\n"
      ".TP\n.B TMPDIR\n"
      "where the work folders of drops and the default preview folders are made\n"
      ".SH EXAMPLES\n"
      ".nf\n"
      "velmora\\-host drop \\-\\-into /tmp/inbox \\-\\-virtual samples/notes.txt "
      "samples/photo.jpg\n"
      "velmora\\-host drop \\-\\-into /tmp/inbox \\-\\-files samples/cat.jpg \\-\\-json\n"
      "velmora\\-host preview samples/notes.txt samples/photo.jpg \\-\\-box 512x384\n"
      ".fi\n";
  std::fputs(page.c_str(), stdout);
  return 0;
}
