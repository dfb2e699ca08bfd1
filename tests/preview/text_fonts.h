// Pins the text tests to the project's own fonts.conf (DejaVu and WenQuanYi
// Micro Hei only) so that drawn pages and resolved faces are the same on
// every machine, whatever fonts and locale the machine has.
#pragma once

namespace velmora::preview::testing {

// Idempotent; fails the calling test when the configuration cannot load.
void UseTestFonts();

}  // namespace velmora::preview::testing
