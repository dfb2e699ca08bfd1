// The one command-line parser of velmora-host's commands, and the help
// texts and man page made from the same tables, so that what a command
// accepts and what its help says can never drift apart.
//
// A command describes its options in a table (OptionDef): spellings, the
// name of the value, the heading it is listed under, a help text. The
// parser follows the conventions people know: "--name VALUE" and
// "--name=VALUE"; a list option ("--virtual PATH...") takes the arguments
// after it up to the next option; "--" ends the options, and everything
// after it is a plain argument (of the list option before it, if any). Every
// command also takes -h/--help, --help-all, --version, -q/--quiet and
// -v/--verbose, handled here.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace velmora::host::cli {

enum class Arity {
  kFlag,   // no value
  kValue,  // one value, the next argument (whatever it starts with) or after "="
  kList,   // the plain arguments that follow it
};

struct OptionDef {
  int id;             // the command's own number for it
  const char* names;  // its spellings, ", " between them: "-q, --quiet"
  Arity arity;
  const char* value;  // the value's name in help ("DIR", "PATH..."); "" for a flag
  const char* help;   // lines separated by '\n'
  int section;        // index into CommandDef::sections
};

struct SectionDef {
  const char* heading;
  bool in_short_help;  // false: shown by --help-all and the man page only
};

struct CommandDef {
  const char* name;         // "drop"
  const char* usage;        // "velmora-host drop --into DIR [options] WHAT..."
  const char* summary;      // one line
  const char* description;  // paragraphs, '\n' between lines
  std::span<const SectionDef> sections;
  std::span<const OptionDef> options;
  const char* footer;  // after the options: exit codes and the like
};

// The ids of the options every command takes; commands number theirs from 0.
constexpr int kHelp = -1;
constexpr int kHelpAll = -2;
constexpr int kVersion = -3;
constexpr int kQuiet = -4;
constexpr int kVerbose = -5;
// The id of a plain argument that follows no list option.
constexpr int kPlain = -100;

struct Argument {
  int id;                   // an option's id, or kPlain
  std::string option;       // as spelled ("--into"); empty for a plain argument
  std::string value;        // the option's value, a list element, or the argument
  bool list_start = false;  // the list option itself, before its elements
};

struct ParsedCommand {
  std::vector<Argument> arguments;  // the command's own, in command-line order
  bool help = false;
  bool help_all = false;
  bool version = false;
  int verbosity = 0;  // -1 with --quiet, 1 with --verbose
};

// Parses argv[1] to argv[argc - 1]. False, with `*problem` saying what is
// wrong in a few words ("unknown option --frob", "missing value for
// --into"), when an option is unknown or has no value.
bool ParseCommandLine(const CommandDef& command, int argc, char** argv, ParsedCommand* parsed,
                      std::string* problem);

// What a command line asks for.
enum class ParseResult {
  kRun,      // `parsed` holds the command's arguments
  kPrinted,  // --help, --help-all or --version, answered on standard output
  kRefused,  // `problem` says why
};

// ParseCommandLine, with --help, --help-all and --version answered.
ParseResult ParseOrAnswer(const CommandDef& command, int argc, char** argv, ParsedCommand* parsed,
                          std::string* problem);

// The --help text (`all`: --help-all, every section).
std::string HelpText(const CommandDef& command, bool all);

// The command as a section of a man page (troff), every option included.
std::string ManSection(const CommandDef& command);

// Text for troff: backslashes and hyphens escaped, a line starting with a
// dot or an apostrophe protected.
std::string TroffText(const std::string& text);

// "velmora-host 0.9.0".
std::string VersionLine();

}  // namespace velmora::host::cli
