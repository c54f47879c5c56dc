// SIGINT and SIGTERM in bootrom-classify: they ask the run to stop; the records made so far are
// written whole and the program then ends by the signal.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace kiv::classify {

// Installs the handlers. A second signal of the same kind ends the program at once (the
// handler is taken off when it runs). A read or write that a signal interrupts fails with
// EINTR instead of going on.
void handleStopSignals();

// Whether a stop signal came. Any thread.
bool stopRequested();

// Marks the time while the program reads its input with every record made so far written:
// then a signal ends it at once (a read may wait for input without end, and a signal that
// came between a look at stopRequested() and the read would not end that wait).
void setReadingWithNothingToWrite(bool reading);

// Ends the program by the signal that asked it to stop, with the signal's default action.
// Any thread.
[[noreturn]] void endBySignal();

// While it lives, threads started on this thread hold SIGINT and SIGTERM off, so that the
// signals reach the main thread, whose read of the input they must interrupt.
class StopSignalsHeldOff {
 public:
  StopSignalsHeldOff();
  ~StopSignalsHeldOff();
  StopSignalsHeldOff(const StopSignalsHeldOff&) = delete;
  StopSignalsHeldOff& operator=(const StopSignalsHeldOff&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t before_;
#endif
};

}  // namespace kiv::classify
