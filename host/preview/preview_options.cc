/*
 * Turns the words of the command line into a PreviewOptions. The constant tables describe the
 * options to the shared parser, which hands back arguments tagged with an Id; Apply then stores
 * them one at a time in the order given. A later --out or --box thus replaces an earlier one,
 * while FILE, --set, --omit and --helper-arg add up. Checks here stop at the form and range of
 * single values: the box is clamped and folders are tried later, in preview_command.cc.
 */
#include "host/preview/preview_options.h"

#include <algorithm>
#include <cstdio>

#include "host/cli/numbers.h"
#include "preview/preview_block.h"

namespace velmora::host {
namespace {

// Ties a row of kOptions to its case in Apply. cli::kPlain sits in the same switch, so it must
// differ from these values (0 to 18) or the duplicate case label does not compile.
enum Id {
  kBox,
  kOut,
  kOverwrite,
  kCache,
  kNoCache,
  kFill,
  kDpi,
  kJson,
  kSheet,
  kTimeout,
  kHelper,
  kSet,
  kOmit,
  kBlockBytes,
  kHelperArg,
  kShutdownWithRequest,
  kChangeToken,
  kPrefill,
  kDumpBlock,
};

// Follows the order of kSections: kMain is 0, its first entry, and kHooks 1, its second. Reorder
// both together.
enum Section { kMain, kHooks };

constexpr cli::SectionDef kSections[] = {
    {"options", true},
    {"protocol test hooks", false},
};

// The numbers in these texts are typed by hand, not derived: the defaults 256x256, 96 and 60 live
// in PreviewOptions, the 1 to 1024 in preview_command.cc. A change there has to be repeated here,
// and a new row needs a case in Apply.
constexpr cli::OptionDef kOptions[] = {
    {kBox, "--box", cli::Arity::kValue, "WxH",
     "preview box in pixels (default 256x256); each side\nis 1 to 1024, larger or smaller is "
     "clamped",
     kMain},
    {kOut, "--out", cli::Arity::kValue, "DIR",
     "folder for the PNG of each image (default: a new\nfolder velmora-previews-XXXXXX under "
     "$TMPDIR or /tmp)",
     kMain},
    {kOverwrite, "--overwrite", cli::Arity::kFlag, "",
     "replace PNGs an earlier run left in --out (without\nit such a run is refused)", kMain},
    {kCache, "--cache", cli::Arity::kValue, "DIR",
     "cache directory, last component preview-cache-v1\n(default "
     "$XDG_CACHE_HOME/velmora/preview-cache-v1)",
     kMain},
    {kNoCache, "--no-cache", cli::Arity::kFlag, "", "requests with UseCache 0", kMain},
    {kFill, "--fill", cli::Arity::kFlag, "",
     "cache-fill requests (Kind 2) instead of interactive ones", kMain},
    {kDpi, "--dpi", cli::Arity::kValue, "N", "display resolution of text previews (default 96)",
     kMain},
    {kJson, "--json", cli::Arity::kFlag, "",
     "print one JSON document: {\"previews\": [...],\n\"helper_exit\": N, \"helper_nice\": N, "
     "\"out\": DIR}",
     kMain},
    {kSheet, "--sheet", cli::Arity::kValue, "FILE.png",
     "also lay all previews out on one contact sheet", kMain},
    {kTimeout, "--timeout", cli::Arity::kValue, "SEC",
     "how long to wait for each answer (default 60)", kMain},
    {kHelper, "--helper", cli::Arity::kValue, "PATH",
     "the velmora-preview program to start (default: the\none beside velmora-host)", kMain},
    {kSet, "--set", cli::Arity::kValue, "FIELD=N",
     "write N into a 32-bit block field as is, unclamped, for\nevery request (Magic and Version "
     "when the block is made).\nFIELD: Magic Version Kind Status Width Height\nMaxImageFileMiB "
     "MaxImageSide MaxImageMegapixels\nMaxDecodeMiB UseCache CacheMaxMiB CacheMaxEntries\n"
     "MaxPreviewKiB CacheMaxAgeDays CacheEdge Dpi KeyRevision\nResultWidth ResultHeight "
     "ResultStride ResultSource",
     kHooks},
    {kOmit, "--omit", cli::Arity::kValue, "OBJECT",
     "do not create Map, Request, Response or Shutdown", kHooks},
    {kBlockBytes, "--block-bytes", cli::Arity::kValue, "N",
     "size of the mapping file (default 4268288)", kHooks},
    {kHelperArg, "--helper-arg", cli::Arity::kValue, "ARG",
     "start the helper with these arguments instead of\n\"--shared <name>\" (repeatable; {name} is "
     "the name)",
     kHooks},
    {kShutdownWithRequest, "--shutdown-with-request", cli::Arity::kFlag, "",
     "write the first request and set Shutdown and Request\ntogether before the helper starts",
     kHooks},
    {kChangeToken, "--change-token-while-serving", cli::Arity::kFlag, "",
     "change one byte of the first request's token once the\nhelper is rendering it, then expect "
     "no answer for it",
     kHooks},
    {kPrefill, "--prefill-pixels", cli::Arity::kValue, "B",
     "fill the Pixels field with byte B before each request", kHooks},
    {kDumpBlock, "--dump-block", cli::Arity::kValue, "FILE",
     "write the whole block to FILE after the last answer", kHooks},
};

// The 3 seconds repeat kNoAnswerWait of preview_command.cc, and the exit statuses describe what
// RunPreviewCommand returns; keep both in step by hand.
constexpr cli::CommandDef kCommand = {
    "preview",
    "velmora-host preview [options] FILE...",
    "ask velmora-preview for previews of files",
    "Starts velmora-preview (from velmora-host's folder), asks it for a preview\n"
    "of each FILE in turn and writes every picture it answers as a PNG. A file\n"
    "without a preview says why in one line. An empty FILE (\"\") sends a\n"
    "request with an empty Path, which gets no answer: the host waits 3 seconds\n"
    "for one instead of the --timeout.\n"
    "\n"
    "PDF and DOCX files are answered with the desktop's thumbnail (made by the\n"
    "registered thumbnailer when there is none yet) or, for a DOCX, with its\n"
    "text; --fill renders a PDF's first page into the cache, with the pdfium\n"
    "library when a libpdfium.so lies beside velmora-preview, else with poppler.",
    kSections,
    kOptions,
    "exit status:\n"
    "  0    every file was shown (with --fill: put into the cache)\n"
    "  1    some files were shown and some not; each of the others says why\n"
    "  2    the command line was refused\n"
    "  3    the output folder, the helper or the shared block could not be set up\n"
    "  4    no file was shown\n",
};

// A field name as typed after --set, and the byte offset in the shared block where its 32-bit
// value goes.
struct BlockField {
  const char* name;
  std::size_t offset;
};

// Searched by name, so the order of rows is free. The names are repeated in the help of --set.
constexpr BlockField kFields[] = {
    {"Magic", preview::kMagicOffset},
    {"Version", preview::kVersionOffset},
    {"Kind", preview::kKindOffset},
    {"Status", preview::kStatusOffset},
    {"Width", preview::kWidthLimit.offset},
    {"Height", preview::kHeightLimit.offset},
    {"MaxImageFileMiB", preview::kMaxImageFileMiBLimit.offset},
    {"MaxImageSide", preview::kMaxImageSideLimit.offset},
    {"MaxImageMegapixels", preview::kMaxImageMegapixelsLimit.offset},
    {"MaxDecodeMiB", preview::kMaxDecodeMiBLimit.offset},
    {"UseCache", preview::kUseCacheOffset},
    {"CacheMaxMiB", preview::kCacheMaxMiBLimit.offset},
    {"CacheMaxEntries", preview::kCacheMaxEntriesLimit.offset},
    {"MaxPreviewKiB", preview::kMaxPreviewKiBLimit.offset},
    {"CacheMaxAgeDays", preview::kCacheMaxAgeDaysLimit.offset},
    {"CacheEdge", preview::kCacheEdgeLimit.offset},
    {"Dpi", preview::kDpiLimit.offset},
    {"KeyRevision", preview::kKeyRevisionLimit.offset},
    {"ResultWidth", preview::kResultWidthOffset},
    {"ResultHeight", preview::kResultHeightOffset},
    {"ResultStride", preview::kResultStrideOffset},
    {"ResultSource", preview::kResultSourceOffset},
};

// A 32-bit value as the hooks take it: decimal or 0x hex.
bool ParseU32(const std::string& text, std::uint32_t* value) {
  // Parsed in 64 bits so that a number too large is refused instead of wrapping: 4294967296 would
  // otherwise become 0. `*value` stays untouched on failure.
  std::uint64_t v = 0;
  if (!cli::ParseUnsigned(text, &v) || v > 0xFFFFFFFFu) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// One option's value into `o`; an empty text, or the problem.
std::string Apply(const cli::Argument& a, PreviewOptions* o) {
  const std::string& v = a.value;
  std::uint32_t n = 0;
  switch (a.id) {
    case cli::kPlain:
      // An empty FILE is kept on purpose, as it asks for the empty-Path request. The position here
      // numbers the picture: the second file, b.jpg, becomes 02-b.jpg.png.
      o->files.push_back(v);
      break;
    case kBox:
      // No range check: 2000x100 is stored as it is, and ClampBox makes it 1024x100 later.
      if (!cli::ParseBox(v, &o->box_width, &o->box_height)) return "--box needs WxH";
      break;
    case kOut:
      // An empty out_dir means "make a temporary folder", so an empty value, say from an unset
      // shell variable, would quietly choose that. --cache, --sheet, --helper and --dump-block
      // refuse empty text likewise, since empty means "not given" for them too.
      if (v.empty()) return "--out needs a folder";
      o->out_dir = v;
      break;
    case kOverwrite:
      // Covers the --sheet file as well: without this flag CheckBeforeStart refuses an existing
      // one.
      o->overwrite = true;
      break;
    case kCache:
      if (v.empty()) return "--cache needs a folder";
      o->cache_dir = v;
      break;
    case kNoCache:
      o->use_cache = false;
      break;
    case kFill:
      o->fill = true;
      break;
    case kDpi:
      if (!ParseU32(v, &o->dpi)) return "--dpi needs a number";
      break;
    case kJson:
      o->json = true;
      break;
    case kSheet:
      if (v.empty()) return "--sheet needs a file name";
      o->sheet = v;
      break;
    case kTimeout:
      if (!ParseU32(v, &n) || n == 0) return "--timeout needs seconds";
      // Capped at 86400 seconds, one day, before the cast: 3000000000 does not fit an int and
      // would come out negative.
      o->timeout_seconds = static_cast<int>(std::min<std::uint32_t>(n, 86400));
      break;
    case kHelper:
      if (v.empty()) return "--helper needs a path";
      o->helper = v;
      break;
    case kSet: {
      // Splits at the first '='. The npos test has to come first, since npos + 1 wraps to 0 and
      // the whole text would be parsed as the number. Width=0x10 gives the field Width and n = 16.
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || !ParseU32(v.substr(eq + 1), &n)) return "--set needs FIELD=N";
      const std::string field = v.substr(0, eq);
      // The match is exact, case included: "width" is an unknown field.
      const auto known = std::find_if(std::begin(kFields), std::end(kFields),
                                      [&](const BlockField& f) { return field == f.name; });
      if (known == std::end(kFields)) return "unknown block field '" + field + "'";
      // PreviewHost stores these in this order, so the last value for a field wins. They go in
      // after the regular request is written and so override it; Magic and Version are instead
      // stored once, before the helper starts.
      o->raw_fields.emplace_back(known->offset, n);
      break;
    }
    case kOmit:
      // PreviewHost::Omitted compares these exact words. A misspelt name let through would match
      // nothing, and the object would be created after all.
      if (v != "Map" && v != "Request" && v != "Response" && v != "Shutdown") {
        return "--omit needs Map, Request, Response or Shutdown";
      }
      o->omit.push_back(v);
      break;
    case kBlockBytes:
      // The lower bound also keeps out 0, which in PreviewOptions stands for the block's own size.
      if (!ParseU32(v, &n) || n < 8) return "--block-bytes needs a size of 8 or more";
      o->block_bytes = n;
      break;
    case kHelperArg:
      // Having a value at all is what makes HelperArgv drop its default "--shared <name>", so the
      // first --helper-arg replaces that pair rather than adding to it.
      if (!o->helper_args) o->helper_args.emplace();
      o->helper_args->push_back(v);
      break;
    case kShutdownWithRequest:
      o->shutdown_with_request = true;
      break;
    case kChangeToken:
      o->change_token = true;
      break;
    case kPrefill:
      // Checked before the cast, which would turn 256 into 0. Since `prefill` is optional, 0 is a
      // real fill byte and differs from no prefill.
      if (!ParseU32(v, &n) || n > 255) return "--prefill-pixels needs a byte";
      o->prefill = static_cast<std::uint8_t>(n);
      break;
    case kDumpBlock:
      if (v.empty()) return "--dump-block needs a file name";
      o->dump_block = v;
      break;
    // An id without a case ends here and is accepted without effect or message.
    default:
      break;
  }
  return {};
}

}  // namespace

const cli::CommandDef& PreviewCommandDef() { return kCommand; }

// `*o` may be partly filled when the result is kRefused, as Apply writes while it goes; use it
// only after kRun.
cli::ParseResult ParsePreviewOptions(int argc, char** argv, PreviewOptions* o,
                                     std::string* problem) {
  cli::ParsedCommand parsed;
  const cli::ParseResult r = cli::ParseOrAnswer(kCommand, argc, argv, &parsed, problem);
  // The prefix is 15 characters long, so substr(15) is the bare name: "unknown option --foo"
  // becomes "unknown option '--foo'". This hangs on the parser's wording; with another one the
  // message passes through unquoted.
  if (r == cli::ParseResult::kRefused && problem->starts_with("unknown option ")) {
    // An unknown option is named in quotes, as this command always did.
    *problem = "unknown option '" + problem->substr(15) + "'";
  }
  if (r != cli::ParseResult::kRun) return r;
  o->verbosity = parsed.verbosity;
  for (const cli::Argument& a : parsed.arguments) {
    *problem = Apply(a, o);
    // Apply returns empty text for a good argument, so the first problem ends the loop and is the
    // one reported.
    if (!problem->empty()) return cli::ParseResult::kRefused;
  }
  // PreviewHost::Run counts on at least one file: with --shutdown-with-request it uses outcomes[0]
  // without a check. A single "" is enough, being an entry too.
  if (o->files.empty()) {
    *problem = "no FILE given";
    return cli::ParseResult::kRefused;
  }
  return cli::ParseResult::kRun;
}

}  // namespace velmora::host
