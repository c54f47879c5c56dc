// main() of every test program. Death tests fork or spawn while worker threads run, so they use
// the thread-safe style, which re-runs the test program for each death test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "test_limits.h"
#include "thread_transitions.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process ends only with every other thread of its own running or ended, never half
  // started or half ended (see thread_transitions.h). GoogleTest's watcher of the main thread
  // starts here, while the tests run, rather than in the first test that needs it, which may
  // be right before the end. Not in the child that runs a death test: it ends inside the test
  // and would give the watcher no time.
  try {
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) kiv::testing::startGoogleTestWatcher();
    const int result = RUN_ALL_TESTS();
    if (!kiv::testing::awaitThreadsStartingOrEnding(kiv::testing::kHangDeadline)) {
      std::fprintf(stderr, "test main: threads still starting or ending at the end\n");
      return 1;
    }
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "test main: %s\n", error.what());
    return 1;
  }
}
