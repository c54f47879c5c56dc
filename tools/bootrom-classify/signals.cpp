#include "signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace kiv::classify {
namespace {

// The SIGINT or SIGTERM that asks the program to stop, or 0. Set by the handler, read between
// lines; on Windows the handler runs on a thread of its own, hence atomics.
std::atomic<int> stopSignal{0};
// True while the program reads its input, with every record made so far written: then a
// signal can end it at once.
std::atomic<bool> readingWithNothingToWrite{false};
static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2,
              "the signal handler needs lock-free atomics");

extern "C" void onStopSignal(int signal) {
  stopSignal.store(signal);
  // The handler is off already: the signal's default action ends the program once the
  // handler returns.
  if (readingWithNothingToWrite.load()) std::raise(signal);
}

}  // namespace

void handleStopSignals() {
#if defined(_WIN32)
  // Only SIGINT comes from outside (Ctrl+C); the handler is reset as it is called.
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
#else
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // and no SA_RESTART
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

bool stopRequested() { return stopSignal.load() != 0; }

void setReadingWithNothingToWrite(bool reading) { readingWithNothingToWrite.store(reading); }

void endBySignal() {
  const int signal = stopSignal.load();
  std::signal(signal, SIG_DFL);
#if !defined(_WIN32)
  // The threads but the main one hold the stop signals off; this one takes it now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
  std::raise(signal);
  std::_Exit(128 + signal);  // the signal is blocked or ignored: the shell's code for it
}

StopSignalsHeldOff::StopSignalsHeldOff() {
#if !defined(_WIN32)
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &before_);
#endif
}

StopSignalsHeldOff::~StopSignalsHeldOff() {
#if !defined(_WIN32)
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
#endif
}

}  // namespace kiv::classify
