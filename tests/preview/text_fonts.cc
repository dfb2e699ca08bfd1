/*
 * Loads the test fonts.conf once per process; the static result makes later calls repeat the same
 * assertion.
 */
#include "tests/preview/text_fonts.h"

#include <gtest/gtest.h>

#include "documents/text_drawing.h"

namespace velmora::preview::testing {

void UseTestFonts() {
  static const bool loaded = documents::UseFontConfigFile(VELMORA_TEST_FONTS_CONF);
  ASSERT_TRUE(loaded) << "cannot load " << VELMORA_TEST_FONTS_CONF;
}

}  // namespace velmora::preview::testing
