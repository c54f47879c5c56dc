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
  // started or half ended (see thread_transitions.h): GoogleTest's watcher of the main thread
  // is started here rather than by the first test that needs it, right before an end.
  try {
    if (!kiv::testing::startGoogleTestWatcher(kiv::testing::kHangDeadline)) {
      std::fprintf(stderr, "test main: GoogleTest's watcher thread did not start in time\n");
      return 1;
    }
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
