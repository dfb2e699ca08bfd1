/*
 * Checks what ReadRequest makes of request files written into a fresh temporary folder. One test
 * feeds a complete UTF-16 file and compares each field, one names a file that was never written,
 * and one runs small 8-bit files through a table of AllowHttp values. Keys left out of a file show
 * the defaults, and RequestPath must echo the path passed in even when nothing could be read.
 */
#include "transfer/request.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

using velmora::testing::TempDir;

TEST(ReadRequestTest, ReadsEveryKeyOfAUnicodeRequest) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string text =
      u"; written by the host\r\n"
      u"[Transfer]\r\n"
      u"Protocol=2\r\n"
      u"BatchId=drop-batch-one\r\n"
      u"Adapter=HDrop\r\n"
      u"TargetPath=/home/u/收件箱\r\n"
      u"TargetSourceId=src-9\r\n"
      u"TargetName=收件箱\r\n"
      u"MarshalPath=/run/m.bin\r\n"
      u"StatePath=/run/state.ini\r\n"
      u"CancelPath=/run/cancel\r\n"
      u"ReadyPath=/run/ready\r\n"
      u"RetryPath=/run/retry\r\n"
      u"AllowHttp=1\r\n"
      u"MaxConcurrent=5\r\n";
  // FF FE is the little-endian UTF-16 byte order mark. The text itself carries none, so it is put
  // in front by hand.
  dir.Write("request.ini", "\xFF\xFE" + platform::ToUtf16LeBytes(text));

  const Request r = ReadRequest(dir.File16("request.ini"));
  EXPECT_EQ(r.RequestPath, dir.File16("request.ini"));
  EXPECT_EQ(r.Protocol, 2);
  EXPECT_EQ(r.BatchId, u"drop-batch-one");
  EXPECT_EQ(r.Adapter, u"HDrop");
  EXPECT_EQ(r.TargetPath, u"/home/u/收件箱");
  EXPECT_EQ(r.TargetSourceId, u"src-9");
  EXPECT_EQ(r.TargetName, u"收件箱");
  EXPECT_EQ(r.MarshalPath, u"/run/m.bin");
  EXPECT_EQ(r.StatePath, u"/run/state.ini");
  EXPECT_EQ(r.CancelPath, u"/run/cancel");
  EXPECT_EQ(r.ReadyPath, u"/run/ready");
  EXPECT_EQ(r.RetryPath, u"/run/retry");
  EXPECT_TRUE(r.AllowHttp);
  EXPECT_EQ(r.MaxConcurrent, 5);
}

TEST(ReadRequestTest, MissingFileGivesDefaults) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Request r = ReadRequest(dir.File16("absent.ini"));
  EXPECT_EQ(r.RequestPath, dir.File16("absent.ini"));
  EXPECT_EQ(r.Protocol, 0);
  EXPECT_TRUE(r.BatchId.empty());
  EXPECT_TRUE(r.StatePath.empty());
  EXPECT_FALSE(r.AllowHttp);
  // This default is 3, unlike Protocol, which falls back to 0.
  EXPECT_EQ(r.MaxConcurrent, 3);
}

TEST(ReadRequestTest, AllowHttpOnlyForExactlyOne) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The leading integer decides: "01" and "1x" both read as 1 and allow, while 2, -1 and text
  // without leading digits do not. The empty last entry leaves the key out.
  const struct {
    const char* line;
    bool allow;
  } cases[] = {{"AllowHttp=1", true},     {"AllowHttp=01", true},
               {"AllowHttp=1x", true},    {"AllowHttp=2", false},
               {"AllowHttp=true", false}, {"AllowHttp=", false},
               {"AllowHttp=-1", false},   {"", false}};
  for (const auto& c : cases) {
    // Section and key are lower case here but capitalised in the Unicode test, so the Protocol
    // check below also shows that their case does not matter.
    dir.Write("r.ini", std::string("[transfer]\nprotocol=2\n") + c.line + "\n");
    const Request r = ReadRequest(dir.File16("r.ini"));
    EXPECT_EQ(r.AllowHttp, c.allow) << c.line;
    EXPECT_EQ(r.Protocol, 2);
    EXPECT_EQ(r.MaxConcurrent, 3);
  }
}

}  // namespace
}  // namespace velmora::transfer
