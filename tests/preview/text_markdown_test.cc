/*
 * Compares single Markdown lines with the display text made from them. The result is plain text
 * whose first unit may be a marker from 1 to 4 that names the style of the whole line; without a
 * marker the line is body text. Each case stands alone, since the function gets one line and no
 * state: a line between two code fences is not known to be code. The same marker units are what
 * StyleOf reads when the page is drawn.
 */
#include <gtest/gtest.h>

#include <string>

#include "preview/text/markdown_line.h"

namespace velmora::preview {
namespace {

// Marker units as the drawing reads them.
const std::u16string kHeading = u"\u0001";
const std::u16string kStrong = u"\u0002";
const std::u16string kEmphasis = u"\u0003";
const std::u16string kCode = u"\u0004";

struct MarkdownCase {
  const char* name;
  std::u16string line;
  // The whole expected string, marker included, so a wrong style fails the case as well as wrong
  // text does.
  std::u16string display;
};

class TransformMarkdownLineTest : public ::testing::TestWithParam<MarkdownCase> {};

TEST_P(TransformMarkdownLineTest, Transforms) {
  EXPECT_EQ(TransformMarkdownLine(GetParam().line), GetParam().display);
}

// One style covers the line, so several matches need a rank: a heading beats strong, and strong
// beats the emphasis its asterisks could also suggest. Styling and rewriting are separate: "
// - [x] sub" is code by its indent and still gets its box. Underscores count as emphasis even
// inside a word and are removed. "- [x]" with nothing after it is too short for a task and becomes
// a bullet followed by "[x]". A bare fence leaves a lone marker, so its row stays a code line and
// not an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransformMarkdownLineTest,
    ::testing::Values(
        MarkdownCase{"EmptyLine", u"", u""}, MarkdownCase{"BlankLineLosesItsBlanks", u"  \t ", u""},
        MarkdownCase{"PlainTextIsBody", u"Just words.", u"Just words."},
        MarkdownCase{"Heading", u"# Title", kHeading + u"Title"},
        MarkdownCase{"HeadingLevelDoesNotMatter", u"###### Title", kHeading + u"Title"},
        MarkdownCase{"HashWithoutSpaceIsNoHeading", u"#Title", u"#Title"},
        MarkdownCase{"LoneHashIsNoHeading", u"#", u"#"},
        MarkdownCase{"HeadingWinsOverStrong", u"## A **big** deal", kHeading + u"A big deal"},
        MarkdownCase{"IndentedHeadingKeepsIndent", u"  # Title", kHeading + u"  Title"},
        MarkdownCase{"Strong", u"**Bold** words", kStrong + u"Bold words"},
        MarkdownCase{"StrongUnderscores", u"__Bold__", kStrong + u"Bold"},
        MarkdownCase{"SingleAsteriskIsEmphasis", u"an *odd* one", kEmphasis + u"an odd one"},
        MarkdownCase{"UnderscoresJoinAndEmphasise", u"snake_case_name",
                     kEmphasis + u"snakecasename"},
        // The asterisk bullet still counts as emphasis: it was there when the
        // line was classified.
        MarkdownCase{"AsteriskBulletIsEmphasis", u"* item", kEmphasis + u"\u2022 item"},
        MarkdownCase{"HyphenBullet", u"- item", u"\u2022 item"},
        MarkdownCase{"PlusBullet", u"+ item", u"\u2022 item"},
        MarkdownCase{"NestedBulletKeepsIndent", u"  - nested", u"  \u2022 nested"},
        MarkdownCase{"OpenTask", u"- [ ] to do", u"\u2610 to do"},
        MarkdownCase{"DoneTaskUpperX", u"- [X] done", u"\u2611 done"},
        MarkdownCase{"DoneTaskLowerX", u"- [x] done", u"\u2611 done"},
        MarkdownCase{"OtherUnitInBoxIsOpen", u"- [?] maybe", u"\u2610 maybe"},
        MarkdownCase{"TaskNeedsAUnitAfterTheBox", u"- [x]", u"\u2022 [x]"},
        MarkdownCase{"Quote", u"> said", u"\u2502 said"},
        MarkdownCase{"QuoteWithStrong", u"> **note**", kStrong + u"\u2502 note"},
        MarkdownCase{"IndentedFourSpacesIsCode", u"    return 0;", kCode + u"    return 0;"},
        MarkdownCase{"FourTabsAreCode", u"\t\t\t\tx", kCode + u"\t\t\t\tx"},
        MarkdownCase{"ThreeSpacesAreNotCode", u"   x", u"   x"},
        MarkdownCase{"IndentedTaskIsCodeWithBox", u"      - [x] sub", kCode + u"      \u2611 sub"},
        MarkdownCase{"FenceWithLanguage", u"```cpp", kCode + u"cpp"},
        MarkdownCase{"BareFenceIsEmptyCodeLine", u"```", kCode},
        MarkdownCase{"TildeFence", u"~~~", kCode + u"~~~"},
        MarkdownCase{"InlineCodeLosesBackquotes", u"call `main` now", u"call main now"},
        MarkdownCase{"NumberedListUntouched", u"1. first", u"1. first"},
        MarkdownCase{"LinkUntouched", u"[site](http://x.org/a)", u"[site](http://x.org/a)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::preview
