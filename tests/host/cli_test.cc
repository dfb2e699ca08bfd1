// velmora-host's command line read one way for every command, and the JSON
// it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/cli/json_writer.h"
#include "host/cli/numbers.h"
#include "host/cli/options.h"

namespace velmora::host::cli {
namespace {

// Parse prints these values as ids, so the expected strings depend on their order: "0:d" is --into
// with the value d.
enum { kInto, kFiles, kKeep, kLong };
// The flag says whether brief help lists the section. The last number of each option below is an
// index into this table, so --keep, in section 1, shows only in the full help.
constexpr SectionDef kSections[] = {{"main", true}, {"tests", false}};
constexpr OptionDef kOptions[] = {
    {kInto, "--into", Arity::kValue, "DIR", "where", 0},
    {kFiles, "--files", Arity::kList, "PATH...", "what", 0},
    {kKeep, "-k, --keep", Arity::kFlag, "", "keep\nit", 1},
    {kLong, "--long", Arity::kFlag, "",
     "a help text far longer than the column beside the options leaves room for, in words", 0},
};
constexpr CommandDef kCommand = {
    "try",    "velmora-host try [options]", "a test command", "Tries.", kSections,
    kOptions, "exit status:\n  0 fine\n"};

// "id:value" for each argument, list starts as "id[".
std::string Parse(std::vector<std::string> args, ParsedCommand* parsed, std::string* problem) {
  // The parser gets the command name as argv[0], so the cases list only what follows it.
  args.insert(args.begin(), "try");
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so the insertion above has to come first and args
  // must not change until parsing is done.
  for (std::string& a : args) argv.push_back(a.data());
  if (!ParseCommandLine(kCommand, static_cast<int>(argv.size()), argv.data(), parsed, problem)) {
    return "refused";
  }
  std::string out;
  for (const Argument& a : parsed->arguments) {
    // A list option first yields an entry of its own without a value: "--files a" becomes "1[
    // 1:a".
    out += (out.empty() ? "" : " ") + std::to_string(a.id) + (a.list_start ? "[" : ":" + a.value);
  }
  return out;
}

TEST(CommandLineTest, ArgumentsAsPeopleTypeThem) {
  struct Case {
    std::vector<std::string> args;
    std::string parsed;  // or "refused", with the problem
    std::string problem;
  };
  // Arguments that belong to no option carry the id -100. An option ends a running list, so the c
  // after --keep is such an argument, while after "--" even "--keep" is one more item of the list.
  // A refused line names the first option that is wrong.
  const Case cases[] = {
      {{"--into", "d"}, "0:d", ""},
      {{"--into=d=e"}, "0:d=e", ""},
      {{"--into", "-1"}, "0:-1", ""},  // a value is taken whatever it starts with
      {{"--files", "a", "b", "--keep", "c"}, "1[ 1:a 1:b 2: -100:c", ""},
      {{"--files", "a", "--", "-b", "--keep"}, "1[ 1:a 1:-b 1:--keep", ""},
      {{"--", "-x"}, "-100:-x", ""},
      {{"-k", "-"}, "2: -100:-", ""},
      {{"--files", ""}, "1[ 1:", ""},
      {{"--into"}, "refused", "missing value for --into"},
      {{"--frob"}, "refused", "unknown option --frob"},
      {{"--files", "a", "-q", "-x"}, "refused", "unknown option -x"},
      {{"--keep=1"}, "refused", "--keep takes no value"},
  };
  for (const Case& c : cases) {
    ParsedCommand parsed;
    std::string problem;
    EXPECT_EQ(Parse(c.args, &parsed, &problem), c.parsed) << c.args[0];
    EXPECT_EQ(problem, c.problem) << c.args[0];
  }
  ParsedCommand parsed;
  std::string problem;
  // These three are not in kOptions; the parser knows them for every command and reports them in
  // fields of their own, not as arguments.
  Parse({"-v", "--help-all", "--version"}, &parsed, &problem);
  EXPECT_EQ(parsed.verbosity, 1);
  EXPECT_TRUE(parsed.help_all);
  EXPECT_TRUE(parsed.version);
  EXPECT_TRUE(parsed.arguments.empty());
}

TEST(CommandLineTest, HelpShowsTheShortSectionsAndSaysWhereTheRestIs) {
  const std::string brief = HelpText(kCommand, false);
  EXPECT_NE(brief.find("  --into DIR                where\n"), std::string::npos) << brief;
  // The section marked false must leave no trace of its options in the brief text.
  EXPECT_EQ(brief.find("--keep"), std::string::npos);
  EXPECT_NE(brief.find("'velmora-host try --help-all' lists every option, those for tests too."),
            std::string::npos);
  EXPECT_TRUE(brief.ends_with("exit status:\n  0 fine\n"));
  // Long help is broken at blanks to fit a terminal of 80 columns.
  EXPECT_NE(
      brief.find("  --long                    a help text far longer than the column beside the\n"
                 "                            options leaves room for, in words\n"),
      std::string::npos)
      << brief;
  // The line break inside the help of --keep continues at column 28, under the start of the text
  // above it.
  const std::string all = HelpText(kCommand, true);
  EXPECT_NE(
      all.find("\ntests:\n  -k, --keep                keep\n                            it\n"),
      std::string::npos)
      << all;
  const std::string man = ManSection(kCommand);
  EXPECT_NE(man.find(".TP\n.B \\-k, \\-\\-keep\nkeep\nit\n"), std::string::npos) << man;
  // A dot at the start of a line would be read as a troff request, so a zero-width \& goes before
  // it; the backslash is written as \e.
  EXPECT_EQ(TroffText(".x\\y"), "\\&.x\\ey");
}

TEST(NumbersTest, EachKindTakesOnlyItsOwnForm) {
  struct Case {
    const char* text;
    bool count, unsigned_, signed_, hresult;
  };
  // Hex is taken by the unsigned and HRESULT forms only, and a minus sign by the signed and
  // HRESULT forms only. Blanks, a plus sign, a bare "0x" and exponents fail everywhere.
  const Case cases[] = {
      {"0", true, true, true, true},       {"42", true, true, true, true},
      {"0x1F", false, true, false, true},  {"-3", false, false, true, true},
      {"", false, false, false, false},    {"+3", false, false, false, false},
      {"3 ", false, false, false, false},  {"0x", false, false, false, false},
      {"1e3", false, false, false, false},
  };
  for (const Case& c : cases) {
    std::uint64_t u = 0;
    int i = 0;
    HRESULT hr = S_OK;
    // The largest possible limit keeps the range out of it, so only the form of the text decides.
    EXPECT_EQ(ParseCount(c.text, ~std::uint64_t{0}, &u), c.count) << c.text;
    EXPECT_EQ(ParseUnsigned(c.text, &u), c.unsigned_) << c.text;
    EXPECT_EQ(ParseSigned(c.text, &i), c.signed_) << c.text;
    EXPECT_EQ(ParseHResult(c.text, &hr), c.hresult) << c.text;
  }
  int n = 0;
  // Well formed, but over the limit of 10.
  EXPECT_FALSE(ParseCount("11", 10, &n));
  HRESULT hr = S_OK;
  // The top bit is set, so the HRESULT is negative; it must still print as eight hex digits
  // without a sign.
  ASSERT_TRUE(ParseHResult("0x80070005", &hr));
  EXPECT_EQ(HResultHex(hr), "0x80070005");
  // One more than 32 bits can hold has to be refused, not cut down to 0.
  EXPECT_FALSE(ParseHResult("0x100000000", &hr));
  std::uint32_t w = 0, h = 0;
  // A box is split at the x, so this is 0 by 5000 and not the hex number, which would be 20480.
  EXPECT_TRUE(ParseBox("0x5000", &w, &h));
  EXPECT_EQ(h, 5000u);
  EXPECT_FALSE(ParseBox("512", &w, &h));
  EXPECT_FALSE(ParseBox("ax2", &w, &h));
  int index = 0;
  std::string value;
  ASSERT_TRUE(SplitIndexed("3=none", &index, &value));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(value, "none");
  // Without "=" the whole text is the value and the index is -1, meaning that none was given.
  ASSERT_TRUE(SplitIndexed("100", &index, &value));
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(SplitIndexed("x=1", &index, &value));
}

std::string Written(const std::function<void(JsonWriter&)>& write, int indent = 0) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  {
    // The inner block ends the writer's life before the stream it writes to is closed.
    JsonWriter j(out, indent);
    write(j);
    j.Finish();
  }
  // open_memstream settles data and size only on a flush or close, so the text is copied after
  // this; the buffer then belongs to the caller and is freed here.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(JsonWriterTest, EscapesAndNestsAsJsonWants) {
  EXPECT_EQ(Written([](JsonWriter& j) {
              j.BeginObject().Member("a", 1).Key("b").BeginArray().String("x").Null();
              j.Bool(true).EndArray().Member("c", -1.5).Key("d").BeginObject().EndObject();
              j.EndObject();
            }),
            "{\"a\":1,\"b\":[\"x\",null,true],\"c\":-1.5,\"d\":{}}\n");
  // Quotes, backslashes and control characters escaped; UTF-8 kept; a byte
  // that is not UTF-8 (a lone continuation, an overlong form, a surrogate)
  // becomes U+FFFD, so the output always parses.
  EXPECT_EQ(Written([](JsonWriter& j) { j.String("q\"b\\n\nt\t\x01季"); }),
            "\"q\\\"b\\\\n\\nt\\t\\u0001季\"\n");
  // Each bad byte gets its own U+FFFD: the two-byte overlong form becomes two of them and the
  // three-byte surrogate three.
  EXPECT_EQ(Written([](JsonWriter& j) {
              j.String(
                  "a\x80"
                  "b\xC0\xAF"
                  "c\xED\xA0\x80");
            }),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n");
  // With an indent, each element stands on its own line; without one, as above, no blanks are
  // written at all.
  EXPECT_EQ(Written([](JsonWriter& j) { j.BeginArray().Int(1).Int(2).EndArray(); }, 2),
            "[\n  1,\n  2\n]\n");
}

}  // namespace
}  // namespace velmora::host::cli
