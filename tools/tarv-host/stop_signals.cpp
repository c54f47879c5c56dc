#include "stop_signals.h"

#include <cstdlib>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace kiv::host {
namespace {

using LastWords = std::function<void(const char*, int)>;

#if defined(_WIN32)

LastWords* lastWords = nullptr;

// Runs on a thread the system makes for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const char* name = nullptr;
  int exitCode = 0;
  switch (event) {
    case CTRL_C_EVENT:
      name = "SIGINT";
      exitCode = 130;
      break;
    case CTRL_BREAK_EVENT:
      name = "SIGBREAK";
      exitCode = 149;
      break;
    case CTRL_CLOSE_EVENT:
      name = "SIGTERM";
      exitCode = 143;
      break;
    default:
      return FALSE;
  }
  (*lastWords)(name, exitCode);
  // Without the exit handlers, which would wait for the module's worker.
  std::_Exit(exitCode);
}

#else

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

#endif

}  // namespace

void holdStopSignals() {
#if !defined(_WIN32)
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

void releaseStopSignals() {
#if !defined(_WIN32)
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
#endif
}

void watchStopSignals(LastWords words) {
#if defined(_WIN32)
  lastWords = new LastWords(std::move(words));  // for the rest of the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  std::thread([words = std::move(words)] {
    const sigset_t signals = stopSignals();
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    words(signal == SIGINT ? "SIGINT" : "SIGTERM", 128 + signal);
    // The default action, taken on this thread alone: the others keep the signal out.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action ends the process
  }).detach();
#endif
}

}  // namespace kiv::host
