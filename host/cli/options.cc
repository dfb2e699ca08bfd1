/*
 * Parses a command line against a command's option table and builds the help text and man page
 * from the same table. Parsing turns argv into a flat list of arguments in their order, while the
 * options common to all commands set fields of ParsedCommand instead. Lookup tries the command's
 * table, then the common one. For printing, options are grouped by their section index, and the
 * texts are split into lines, then wrapped for a terminal or escaped for troff.
 */
#include "host/cli/options.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.9.0"
#endif

namespace velmora::host::cli {
namespace {

// The only common section; the 0 that ends each row below is its index.
constexpr SectionDef kCommonSections[] = {{"general", true}};
constexpr OptionDef kCommonOptions[] = {
    {kQuiet, "-q, --quiet", Arity::kFlag, "", "print only problems", 0},
    {kVerbose, "-v, --verbose", Arity::kFlag, "", "also print the files and programs used", 0},
    {kHelp, "-h, --help", Arity::kFlag, "", "show the main options", 0},
    {kHelpAll, "--help-all", Arity::kFlag, "", "show every option, those for tests too", 0},
    {kVersion, "--version", Arity::kFlag, "", "print the version", 0},
    {kPlain, "--", Arity::kFlag, "", "end the options: what follows is a plain argument", 0},
};

constexpr int kHelpColumn = 28;
constexpr std::size_t kHelpWidth = 80;

// Cuts "-q, --quiet" into "-q" and "--quiet". The views point into the table's own text, so
// nothing is copied.
std::vector<std::string_view> Spellings(const OptionDef& option) {
  std::vector<std::string_view> names;
  std::string_view all = option.names;
  while (!all.empty()) {
    const std::size_t comma = all.find(", ");
    names.push_back(all.substr(0, comma));
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 2);
  }
  return names;
}

// The command's own options come first, so its spelling wins over a common one. "--" is in the
// common table for the help text only and is never found here, so "--=x" is an unknown option.
const OptionDef* Find(const CommandDef& command, std::string_view name) {
  auto matches = [&](const OptionDef& option) {
    const auto names = Spellings(option);
    return option.id != kPlain && std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const OptionDef& option : command.options) {
    if (matches(option)) return &option;
  }
  for (const OptionDef& option : kCommonOptions) {
    if (matches(option)) return &option;
  }
  return nullptr;
}

// Returns at least one line, even for an empty text; AppendSection relies on that when it takes
// help[0].
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The help lines of `text` for the column beside the options: its own lines,
// each broken at blanks where it would pass the width of a terminal.
std::vector<std::string> Wrapped(std::string_view text) {
  constexpr std::size_t kRoom = kHelpWidth - kHelpColumn;
  std::vector<std::string> out;
  for (std::string line : Lines(text)) {
    while (line.size() > kRoom) {
      // The room is 80 - 28 = 52 characters. The search includes position 52, so a blank just
      // after 52 full characters still makes a cut.
      std::size_t cut = line.rfind(' ', kRoom);
      // A word too long for the column stays whole. Without this exit a line with no blank would
      // never get shorter, and the loop would not end.
      if (cut == std::string::npos || cut == 0) break;
      out.push_back(line.substr(0, cut));
      line.erase(0, cut + 1);
    }
    out.push_back(line);
  }
  return out;
}

std::string OptionColumn(const OptionDef& option) {
  std::string left = std::string("  ") + option.names;
  if (*option.value != '\0') left += std::string(" ") + option.value;
  return left;
}

void AppendSection(const SectionDef& section, int index, std::span<const OptionDef> options,
                   std::string* out) {
  *out += std::string("\n") + section.heading + ":\n";
  for (const OptionDef& option : options) {
    if (option.section != index) continue;
    const std::string left = OptionColumn(option);
    const std::vector<std::string> help = Wrapped(option.help);
    std::size_t first = 0;
    // Help starts beside the option only if two blanks fit between them, so up to 26 characters: "
    // -q, --quiet" has 13 and gets 15 blanks. A longer one has its help start on the next line.
    if (left.size() + 2 <= kHelpColumn) {
      *out += left + std::string(kHelpColumn - left.size(), ' ') + help[0] + "\n";
      first = 1;
    } else {
      *out += left + "\n";
    }
    for (std::size_t i = first; i < help.size(); ++i) {
      *out += std::string(kHelpColumn, ' ') + help[i] + "\n";
    }
  }
}

}  // namespace

// Adds to `parsed` without clearing it, and on a refusal the arguments read so far stay in it, so
// pass a fresh one and use it only on success.
bool ParseCommandLine(const CommandDef& command, int argc, char** argv, ParsedCommand* parsed,
                      std::string* problem) {
  const OptionDef* open_list = nullptr;  // the list option the plain arguments go to
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is a plain argument.
    const bool looks_like_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (!looks_like_option) {
      if (open_list != nullptr) {
        parsed->arguments.push_back({open_list->id, "", arg});
      } else {
        parsed->arguments.push_back({kPlain, "", arg});
      }
      continue;
    }
    if (arg == "--") {
      // open_list is left as it is, so what follows "--" still goes to the list option before it.
      options_ended = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    // Only long options split at "=": "-x=1" is looked up whole. "--into=" counts as a value
    // given, an empty one, and does not take the next argument.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const OptionDef* option = Find(command, name);
    if (option == nullptr) {
      *problem = "unknown option " + name;
      return false;
    }
    if (option->arity != Arity::kValue && inline_value) {
      *problem = name + " takes no value";
      return false;
    }
    // Each known option ends the list, even a common one: after "--virtual a -v b", b is a plain
    // argument.
    open_list = nullptr;
    switch (option->id) {
      case kHelp:
        parsed->help = true;
        // Goes on with the next argument, so a mistake after --help is still refused. The common
        // ids are negative to keep them apart from the command's own in this switch.
        continue;
      case kHelpAll:
        parsed->help_all = true;
        continue;
      case kVersion:
        parsed->version = true;
        continue;
      case kQuiet:
        parsed->verbosity = -1;
        continue;
      case kVerbose:
        parsed->verbosity = 1;
        continue;
      default:
        break;
    }
    switch (option->arity) {
      case Arity::kFlag:
        parsed->arguments.push_back({option->id, name, ""});
        break;
      case Arity::kValue:
        if (!inline_value) {
          if (i + 1 >= argc) {
            *problem = "missing value for " + name;
            return false;
          }
          // Moves i past the value, so a value such as "-5" or "--" is not read as an option.
          value = argv[++i];
        }
        parsed->arguments.push_back({option->id, name, value});
        break;
      case Arity::kList:
        // Recorded even when no elements follow, so the command can tell an empty list from an
        // option not given.
        parsed->arguments.push_back({option->id, name, "", /*list_start=*/true});
        open_list = option;
        break;
    }
  }
  return true;
}

ParseResult ParseOrAnswer(const CommandDef& command, int argc, char** argv, ParsedCommand* parsed,
                          std::string* problem) {
  if (!ParseCommandLine(command, argc, argv, parsed, problem)) return ParseResult::kRefused;
  // Help wins over --version when both are given.
  if (parsed->help || parsed->help_all) {
    std::fputs(HelpText(command, parsed->help_all).c_str(), stdout);
    return ParseResult::kPrinted;
  }
  if (parsed->version) {
    std::puts(VersionLine().c_str());
    return ParseResult::kPrinted;
  }
  return ParseResult::kRun;
}

std::string HelpText(const CommandDef& command, bool all) {
  std::string out = std::string("usage: ") + command.usage + "\n\n" + command.description + "\n";
  for (std::size_t i = 0; i < command.sections.size(); ++i) {
    if (all || command.sections[i].in_short_help) {
      AppendSection(command.sections[i], static_cast<int>(i), command.options, &out);
    }
  }
  AppendSection(kCommonSections[0], 0, kCommonOptions, &out);
  if (!all && std::any_of(command.sections.begin(), command.sections.end(),
                          [](const SectionDef& s) { return !s.in_short_help; })) {
    out += std::string("\n'velmora-host ") + command.name +
           " --help-all' lists every option, those for tests too.\n";
  }
  if (*command.footer != '\0') out += std::string("\n") + command.footer;
  return out;
}

// Escapes a single line: only the start of the whole text is checked for a dot or apostrophe, so
// callers split longer texts with Lines first.
std::string TroffText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // troff takes a line that starts with either character as a request; \& prints nothing but moves
  // it off the start.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string ManSection(const CommandDef& command) {
  std::string out = ".SH \"" + TroffText(std::string("velmora-host ") + command.name) + "\"\n";
  out += ".B " + TroffText(command.usage) + "\n.PP\n";
  for (const std::string& line : Lines(command.description)) {
    out += line.empty() ? ".PP\n" : TroffText(line) + "\n";
  }
  for (std::size_t s = 0; s < command.sections.size(); ++s) {
    out += ".SS \"" + TroffText(command.sections[s].heading) + "\"\n";
    for (const OptionDef& option : command.options) {
      if (option.section != static_cast<int>(s)) continue;
      // .TP makes the next line the tag of the paragraph after it. substr(2) drops the two blanks
      // OptionColumn puts in front for the terminal.
      out += ".TP\n.B " + TroffText(OptionColumn(option).substr(2)) + "\n";
      for (const std::string& line : Lines(option.help)) out += TroffText(line) + "\n";
    }
  }
  if (*command.footer != '\0') {
    // .nf keeps the footer's line breaks, which troff would otherwise fill into paragraphs; .fi
    // turns filling on again.
    out += ".SS \"exit status\"\n.nf\n";
    for (const std::string& line : Lines(command.footer)) out += TroffText(line) + "\n";
    out += ".fi\n";
  }
  return out;
}

std::string VersionLine() { return std::string("velmora-host ") + VELMORA_VERSION; }

}  // namespace velmora::host::cli
