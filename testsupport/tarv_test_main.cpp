// main() of every test program. Death tests fork or spawn while worker threads run, so they use
// the thread-safe style, which re-runs the test program for each death test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
