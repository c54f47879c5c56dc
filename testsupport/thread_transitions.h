// The test programs' threads on their way in and out, for the test main. Under Wine a process
// that ends while one of its threads is still starting (before its first instruction: the
// system is still setting the thread up) or still ending (after its last) now and then dies
// by a segmentation fault, after every test has passed. GoogleTest on Windows makes such a
// thread at a bad moment: the first time a thread touches one of GoogleTest's thread-local
// values (a SCOPED_TRACE, an EXPECT_CALL, a failed assertion), GoogleTest starts a thread that
// waits for that thread's end, and a short test may end the process right after.
//
//   int main(...) {
//     ... InitGoogleMock ...
//     startGoogleTestWatcher();   // the main thread's watcher, started before any test
//     const int result = RUN_ALL_TESTS();
//     awaitThreadsStartingOrEnding(kHangDeadline);   // none is left half started or half ended
//   }
//
// A thread counts as running from its thread-attach notification (the system has set it up
// and the loader runs its first code) until its thread-detach notification. Threads that
// were there before the first call of these functions and had not been seen running are the
// system's, not the program's, and are left out. On systems other than Windows nothing is
// tracked, and the functions answer at once.
//
// Thread rules: any thread; the test main calls them on the main thread.
#pragma once

#include <chrono>
#include <vector>

namespace kiv::testing {

// Makes GoogleTest start its watcher of the calling thread now, unless it has one already; the
// watcher then starts while the tests run.
void startGoogleTestWatcher();

// The ids of the threads of this process, other than the caller, that have been made and are
// not running yet, or have stopped running and have not ended yet.
std::vector<unsigned long> threadsStartingOrEnding();

// Returns once threadsStartingOrEnding() is empty (true), or false at the deadline.
bool awaitThreadsStartingOrEnding(std::chrono::milliseconds deadline);

}  // namespace kiv::testing
