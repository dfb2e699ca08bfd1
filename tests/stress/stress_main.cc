// The stress suites' main: gtest, unless the program was started in one of
// its helper modes (another user's server or credential, for the hostile
// peers), which run instead and end the process.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/stress/stress_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--helper-mode") == 0) {
    return velmora::stress::HelperModeMain(argc - 2, argv + 2);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
