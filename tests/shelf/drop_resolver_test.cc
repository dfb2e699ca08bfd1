// The drag-target table at work: what the resolver reads and what it lands
// for the offers real desktop programs make (docs/shelf-drag-targets.md), and
// for hostile ones. Each case scripts a source: what each target answers,
// and what a direct save does.
#include "shelf/drop_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shelf/drag_targets.h"
#include "tests/temp_dir.h"

namespace velmora::shelf {
namespace {

// Puts a zero byte after each character, which gives little-endian UTF-16 with no byte order mark:
// "A" becomes 41 00. This holds for ASCII only, since each byte of a multi-byte UTF-8 character
// would turn into a code unit of its own.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The cases fill this by position in brace lists, so the order of the fields is part of every
// case. Fields left off the end keep their defaults; a case that stops after its answers has a
// source that never replies to a direct save.
struct ScriptedSource {
  std::vector<std::string> offered;
  std::map<std::string, std::string> answers;  // a target left out fails to read
  char direct_save_reply = 0;                  // 0: the source never answers
  std::string suggested_name;
  std::vector<std::string> saved_files;  // what the source writes on "S"
};

// The plan and the refusal are both copied when the resolver ends, however it ended, so look at
// landed before trusting either. Direct saves stand in asked with a "direct-save " prefix, which
// tells them from plain reads of the same target.
struct Outcome {
  std::vector<std::string> asked;  // reads and direct saves, in order
  bool landed = false;
  DropPlan plan;
  std::string refusal;
};

// Plays the source's part: takes one step at a time from the resolver and answers it with Read or
// DirectSaved before asking for the next, until a step is neither kind. No desktop program or X
// server takes part. The context is fixed, so names, limits and what counts as local come out the
// same on each run.
Outcome Resolve(const ScriptedSource& source, bool can_direct_save = true) {
  ResolverContext context;
  context.hostname = "box";
  context.stamp = "20270102_030405";
  // 8 << 20 is 8,388,608 bytes, the 8 MiB that the huge image case exceeds by a single byte.
  context.max_bytes = 8 << 20;
  context.can_direct_save = can_direct_save;
  DropResolver resolver(source.offered, context);
  Outcome out;
  // A resolver that kept repeating a step would hang the test; 64 rounds is far above the three
  // steps the longest case here expects. Running out is recorded as a failure and returns an
  // outcome that did not land.
  for (int guard = 0; guard < 64; ++guard) {
    const DropResolver::Step step = resolver.Next();
    if (step.kind == DropResolver::StepKind::kRead) {
      out.asked.push_back(step.target);
      const auto it = source.answers.find(step.target);
      // A missing target is a failed read, passed on with its reason. A target scripted with an
      // empty string is different: it is a read that succeeds and hands over no bytes.
      if (it == source.answers.end()) {
        resolver.Read(std::nullopt, "refused");
      } else {
        resolver.Read(it->second);
      }
    } else if (step.kind == DropResolver::StepKind::kDirectSave) {
      out.asked.push_back("direct-save " + step.target);
      // The suggested name is passed on whatever the reply, because after "F" it still names the
      // bytes read later. The files go along only with "S". Nothing here creates them, so these
      // cases rest on the list alone and not on files in /tmp/staging.
      resolver.DirectSaved(
          source.direct_save_reply, source.suggested_name, "/tmp/staging",
          source.direct_save_reply == 'S' ? source.saved_files : std::vector<std::string>{},
          "no answer");
    } else {
      out.landed = step.kind == DropResolver::StepKind::kLand;
      out.plan = resolver.plan();
      out.refusal = resolver.refusal();
      return out;
    }
  }
  ADD_FAILURE() << "the resolver never ended";
  return out;
}

// Both the name and the number must match. A format known by number is looked up with an empty
// name, as with 15 below; a named one has the number 0, which is the default.
bool HasOffer(const DropPlan& plan, const std::string& name, std::uint16_t standard = 0) {
  for (const PlannedOffer& p : plan.offers) {
    if (p.name == name && p.standard == standard) return true;
  }
  return false;
}

// Takes the first offer of that name and ignores its number. A missing offer and an empty one both
// give an empty string, so use HasOffer where the difference matters.
std::string OfferText(const DropPlan& plan, const std::string& name) {
  for (const PlannedOffer& p : plan.offers) {
    if (p.name == name) return std::string(p.offer.bytes.begin(), p.offer.bytes.end());
  }
  return {};
}

// The files must really exist, since entries of a list that are missing on disk are left out. The
// space in the second name makes the lists use %20, so the decoding is tested along with the
// landing.
class DropResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    a_ = dir_.Write("a.txt", "alpha");
    b_ = dir_.Write("b b.txt", "beta");
  }
  testing::TempDir dir_;
  std::string a_, b_;
};

// The offers of desktop-drags.md, as the programs make them.
TEST_F(DropResolverTest, RealProgramsLandWhatLosesNothing) {
  const std::string list = "file://" + a_ + "\r\nfile://" + dir_.path() + "/b%20b.txt\r\n";
  const std::string moz = Utf16("http://127.0.0.1:8080/cat.jpg\nA cat");
  // The asked list is compared whole and in order, so a case fails on one read too many as well as
  // on a missing one.
  struct Case {
    const char* program;
    ScriptedSource source;
    std::string adapter;
    std::vector<std::string> asked;
    std::string source_url;
  };
  // The asked lists show where the resolver stops. In the firefox picture case text/uri-list holds
  // a web address and no file, so the address is kept as the source and the direct save follows;
  // that lands, and image/png is never read. In the chromium case "F" sends the resolver on to
  // application/octet-stream.
  const Case cases[] = {
      {"thunar: file icons",
       {{"text/uri-list"}, {{"text/uri-list", list}}},
       "HDrop",
       {"text/uri-list"},
       ""},
      {"pcmanfm: file icons",
       {{"text/uri-list", "application/x-fmlist-ptr", "UTF8_STRING", "text/plain"},
        {{"text/uri-list", list}, {"UTF8_STRING", list}}},
       "HDrop",
       {"text/uri-list"},
       ""},
      {"xarchiver: a member by direct save",
       {{"XdndDirectSave0"}, {}, 'S', "xds.txt", {"/tmp/staging/notes.txt"}},
       "HDrop",
       {"direct-save XdndDirectSave0"},
       ""},
      {"engrampa: a member by direct save",
       {{"XdndDirectSave0", "XdndEngrampa0"}, {}, 'S', "notes.txt", {"/tmp/staging/notes.txt"}},
       "HDrop",
       {"direct-save XdndDirectSave0"},
       ""},
      {"firefox: a picture, saved by direct save with its address",
       {{"text/x-moz-url", "_NETSCAPE_URL", "text/html", "XdndDirectSave0",
         "application/x-moz-nativeimage", "image/png", "image/jpeg", "text/uri-list"},
        {{"text/uri-list", "http://127.0.0.1:8080/cat.jpg\r\n"},
         {"text/x-moz-url", moz},
         {"image/png", "\x89PNG"}},
        'S',
        "cat.jpg",
        {"/tmp/staging/cat.jpg"}},
       "HDrop",
       {"text/uri-list", "direct-save XdndDirectSave0"},
       "http://127.0.0.1:8080/cat.jpg"},
      {"chromium: a picture, direct save refused, original bytes",
       {{"text/x-moz-url", "XdndDirectSave0", "application/octet-stream", "text/html"},
        {{"text/x-moz-url", moz}, {"application/octet-stream", "JPEGBYTES"}},
        'F',
        "cat.jpg"},
       "VirtualFiles",
       {"text/x-moz-url", "direct-save XdndDirectSave0", "application/octet-stream"},
       "http://127.0.0.1:8080/cat.jpg"},
      {"firefox and chromium: a link",
       {{"text/x-moz-url", "_NETSCAPE_URL", "text/html", "text/plain"},
        {{"text/x-moz-url", Utf16("https://example.org/report.pdf\nReport")}}},
       "Url",
       {"text/x-moz-url"},
       "https://example.org/report.pdf"},
      {"a link as _NETSCAPE_URL only",
       {{"_NETSCAPE_URL"}, {{"_NETSCAPE_URL", "https://example.org/a\nA"}}},
       "Url",
       {"_NETSCAPE_URL"},
       "https://example.org/a"},
      {"a picture as PNG data",
       {{"image/png"}, {{"image/png", "\x89PNGDATA"}}},
       "Png",
       {"image/png"},
       ""},
      {"a picture as BMP",
       {{"image/bmp"}, {{"image/bmp", "BMxxxxxxxxxxxx"}}},
       "Dib",
       {"image/bmp"},
       ""},
      {"text from an editor",
       {{"text/plain;charset=utf-8", "UTF8_STRING"}, {{"text/plain;charset=utf-8", "hello"}}},
       "VirtualFiles",
       {"text/plain;charset=utf-8"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome out = Resolve(c.source);
    // A case that does not land ends the whole test here, since its plan would mean nothing to the
    // checks below; the cases after it are not run.
    ASSERT_TRUE(out.landed) << out.refusal;
    EXPECT_EQ(out.plan.adapter, c.adapter);
    EXPECT_EQ(out.asked, c.asked);
    EXPECT_EQ(out.plan.source_url, c.source_url);
    if (!c.source_url.empty()) {
      // The helper reads the address from these: the origin mark, or the link.
      EXPECT_TRUE(HasOffer(out.plan, "UniformResourceLocatorW"));
      // The line end is part of the comparison, so a longer address that merely begins with the
      // expected one does not pass.
      EXPECT_TRUE(OfferText(out.plan, "text/uri-list").starts_with(c.source_url + "\r\n"));
    }
  }
}

TEST_F(DropResolverTest, NamesAndOffersOfEachLanding) {
  // A file list names each file, spaces decoded.
  ScriptedSource files{
      {"text/uri-list"},
      {{"text/uri-list", "file://" + a_ + "\r\nfile://box" + dir_.path() + "/b%20b.txt\r\n"}}};
  // The second entry names the host "box", the context's own host name, so it counts as local. The
  // title "2 files" and the empty notes together show that neither entry was dropped.
  Outcome out = Resolve(files);
  ASSERT_TRUE(out.landed);
  EXPECT_EQ(out.plan.title, "2 files");
  EXPECT_TRUE(HasOffer(out.plan, "", 15));
  EXPECT_TRUE(out.plan.notes.empty());

  // After "F" the original bytes take the direct-save name; without one the
  // link's name; without either a name made from the type.
  ScriptedSource bytes{{"XdndDirectSave0", "application/octet-stream"},
                       {{"application/octet-stream", "ORIGINAL"}},
                       'F',
                       "photo 1.jpg"};
  out = Resolve(bytes);
  ASSERT_TRUE(out.landed);
  EXPECT_EQ(out.plan.title, "photo 1.jpg");
  EXPECT_TRUE(HasOffer(out.plan, "FileGroupDescriptorW"));
  EXPECT_TRUE(HasOffer(out.plan, "FileContents"));
  // With the direct-save name gone, the name comes from the link's path: the last segment
  // "sunset%20big.png" is decoded and "?x=1" is cut off. The link's title, "Sunset", is not used.
  bytes.suggested_name.clear();
  bytes.offered.push_back("_NETSCAPE_URL");
  bytes.answers["_NETSCAPE_URL"] = "http://h/pics/sunset%20big.png?x=1\nSunset";
  EXPECT_EQ(Resolve(bytes).plan.title, "sunset big.png");
  ScriptedSource text{{"text/html"}, {{"text/html", "<p>hi</p>"}}};
  // With neither name at hand, the stamp from the context and an ending that fits text/html make
  // up the name.
  EXPECT_EQ(Resolve(text).plan.title, "拖入数据_20270102_030405.html");

  // The clipboard has no direct save: the next row is taken.
  ScriptedSource pasted{{"XdndDirectSave0", "image/png"}, {{"image/png", "\x89PNG"}}, 'S', "x"};
  // The script would answer "S" if asked, so only the flag keeps the resolver away from the direct
  // save.
  out = Resolve(pasted, /*can_direct_save=*/false);
  EXPECT_EQ(out.plan.adapter, "Png");
  EXPECT_EQ(out.asked, std::vector<std::string>{"image/png"});
}

TEST_F(DropResolverTest, NeverAsksForDeleteOrInProcessTargets) {
  // DELETE is given an answer, so a resolver that asked for it would succeed; the empty asked list
  // is what proves that it did not.
  ScriptedSource s{{"DELETE", "application/x-fmlist-ptr", "application/x-moz-nativeimage",
                    "XdndEngrampa0", "TARGETS", "MULTIPLE", "TIMESTAMP"},
                   {{"DELETE", ""}}};
  const Outcome out = Resolve(s);
  EXPECT_FALSE(out.landed);
  EXPECT_TRUE(out.asked.empty());
  EXPECT_NE(out.refusal.find("DELETE (asking for it makes the source delete its original)"),
            std::string::npos)
      << out.refusal;
  // The refusal gives a count for the targets it does not spell out. Adding a target to the seven
  // above or taking one away can shift this number.
  EXPECT_NE(out.refusal.find("1 more"), std::string::npos) << out.refusal;
  // Checks the table itself, so the rule does not hang on the one offer tried above.
  for (std::size_t i = 0; i < kDragTargetRows; ++i) {
    EXPECT_NE(kDragTargetTable[i].target, "DELETE");
  }
}

TEST_F(DropResolverTest, HostileOffersLandWhatIsSoundOrAreRefusedWithWhy) {
  struct Case {
    const char* what;
    ScriptedSource source;
    std::string adapter;        // empty: refused
    std::string line_contains;  // the refusal, or the note beside what landed
  };
  std::string many;
  for (int i = 0; i < 100000; ++i)
    many += "file://" + dir_.path() + "/gone-" + std::to_string(i) + "\r\n";
  // The only good entry comes last, so it lands only if the resolver gets through all 100,000 bad
  // ones before it.
  const std::string many_and_one = many + "file://" + a_ + "\r\n";
  const Case cases[] = {
      {"100,000 missing files",
       {{"text/uri-list"}, {{"text/uri-list", many}}},
       "",
       "none of the 100000 entries of the dropped list can land"},
      {"100,000 missing files and one that exists",
       {{"text/uri-list"}, {{"text/uri-list", many_and_one}}},
       "HDrop",
       "100000 of the 100001 entries were left out"},
      {"URIs that are not URIs",
       {{"text/uri-list"}, {{"text/uri-list", "not a uri\r\n/etc/passwd\r\nfile:\r\n"}}},
       "",
       "(not a file:// URI)"},
      {"devices and pipes",
       {{"text/uri-list"}, {{"text/uri-list", "file:///dev/zero\r\nfile:///dev/null\r\n"}}},
       "",
       "/dev/zero (a device, not a file)"},
      {"a file of another machine",
       {{"text/uri-list"}, {{"text/uri-list", "file://elsewhere/etc/passwd\r\n"}}},
       "",
       "(a file on another machine)"},
      {"a bad escape and a NUL",
       {{"text/uri-list"}, {{"text/uri-list", "file:///tmp/%zz\r\nfile:///tmp/a%00b\r\n"}}},
       "",
       "bad %-escape"},
      {"an empty list",
       {{"text/uri-list"}, {{"text/uri-list", "# nothing\r\n\r\n"}}},
       "",
       "the dropped list of files is empty"},
      {"a direct save that writes nothing",
       {{"XdndDirectSave0"}, {}, 'S', "x.txt", {}},
       "",
       "the source said it saved x.txt but wrote nothing"},
      {"a direct save that is never answered",
       {{"XdndDirectSave0"}, {}, 0, "x.txt"},
       "",
       "the source did not answer the direct save"},
      {"huge image data",
       {{"image/png"}, {{"image/png", std::string((8 << 20) + 1, 'x')}}},
       "",
       "more than the 8 MiB a drop may hold in memory"},
      {"a source that dies before it hands anything over",
       {{"image/png", "text/plain"}, {}},
       "",
       "the source did not hand over image/png"},
      {"a link that is not a web link",
       {{"text/x-moz-url"}, {{"text/x-moz-url", Utf16("javascript:alert(1)\nx")}}},
       "",
       "nothing in this drag can land"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out = Resolve(c.source);
    // A refusal is turned into an empty adapter, so one comparison checks both whether the drop
    // landed and how.
    EXPECT_EQ(out.landed ? out.plan.adapter : "", c.adapter) << out.refusal;
    // Only the first note is looked at. A drop that lands without notes gives an empty line, which
    // fails the search below.
    const std::string line =
        out.landed ? (out.plan.notes.empty() ? "" : out.plan.notes[0]) : out.refusal;
    EXPECT_NE(line.find(c.line_contains), std::string::npos) << line;
  }
}

// text/uri-list comes out twice, first as a file list and later as a link, because one target may
// have several rows. Matching ignores case, yet "image/PNG" keeps the spelling the source used.
// DELETE has no row and drops out.
TEST(DragTargetTableTest, RanksTheOfferInTableOrderWithTheSourcesSpelling) {
  const std::vector<TargetChoice> ranked =
      RankOffer({"TEXT/PLAIN", "image/PNG", "XdndDirectSave0", "text/uri-list", "DELETE"});
  std::vector<std::pair<std::string, Landing>> got;
  for (const TargetChoice& c : ranked) got.emplace_back(c.target, c.landing);
  const std::vector<std::pair<std::string, Landing>> want = {
      {"text/uri-list", Landing::kFileList}, {"XdndDirectSave0", Landing::kDirectSave},
      {"image/PNG", Landing::kPng},          {"text/uri-list", Landing::kLink},
      {"TEXT/PLAIN", Landing::kData},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora::shelf
