#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::TempDir;

// The module loaders tell a plug-in that is not installed from one that is
// broken by these codes; nothing is searched for and nothing stays open.
TEST(SharedLibraryTest, EachKindOfUnloadablePathAnswersItsError) {
  TempDir dir;
  const std::string not_a_library = dir.File("text.so");
  std::ofstream(not_a_library) << "not an ELF file";
  const struct {
    std::u16string path;
    HRESULT expected;
  } cases[] = {
      {u"", E_INVALIDARG},
      {u"libc.so.6", E_INVALIDARG},  // would be searched for in the library path
      {dir.File16("absent.so"), HResultFromWin32(win32::kFileNotFound)},
      {dir.File16("absent/module.so"), HResultFromWin32(win32::kPathNotFound)},
      {FromUtf8(not_a_library), HResultFromWin32(win32::kModNotFound)},
  };
  for (const auto& c : cases) {
    SharedLibrary library;
    EXPECT_EQ(library.Open(c.path), c.expected) << ToUtf8(c.path);
    EXPECT_FALSE(library.IsOpen());
    EXPECT_EQ(library.Symbol("main"), nullptr);
  }
}

}  // namespace
}  // namespace velmora::platform
