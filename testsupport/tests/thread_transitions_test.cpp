// The test main's view of threads on their way in and out (Windows only: elsewhere nothing is
// tracked).
#include "thread_transitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstddef>

#include "test_limits.h"

namespace kiv::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

std::size_t threadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

DWORD WINAPI waitForRelease(LPVOID release) {
  WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
  return 0;
}

// Each test runs in a process of its own (ctest), so this one sees the main thread as the test
// main left it: with GoogleTest's watcher started.
TEST(ThreadTransitions, TheMainThreadsWatcherIsThereBeforeTheFirstTest) {
  ASSERT_TRUE(awaitThreadsStartingOrEnding(kHangDeadline));
  EXPECT_THAT(threadsStartingOrEnding(), IsEmpty());
  const std::size_t before = threadCount();
  {
    // What would otherwise start GoogleTest's watcher of this thread now.
    SCOPED_TRACE("first trace of the test");
    EXPECT_EQ(threadCount(), before) << "a trace started a thread";
  }
  EXPECT_THAT(threadsStartingOrEnding(), IsEmpty());
}

TEST(ThreadTransitions, AThreadIsStartingUntilItRunsAndGoneOnceItEnded) {
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  DWORD id = 0;
  const HANDLE thread = CreateThread(nullptr, 0, waitForRelease, release, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  // Made but held before its first instruction.
  EXPECT_THAT(threadsStartingOrEnding(), Contains(id));
  EXPECT_FALSE(awaitThreadsStartingOrEnding(std::chrono::milliseconds(20)));

  ResumeThread(thread);
  EXPECT_TRUE(awaitThreadsStartingOrEnding(kHangDeadline));
  EXPECT_THAT(threadsStartingOrEnding(), Not(Contains(id))) << "running, waiting for release";

  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_THAT(threadsStartingOrEnding(), Not(Contains(id))) << "ended";
  CloseHandle(thread);
  CloseHandle(release);
}

}  // namespace
}  // namespace kiv::testing
