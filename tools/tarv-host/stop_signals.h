// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the console's closing) end a run at
// once, but not in the middle of a record: a thread of the host's own takes the signal, lets
// the host write its last record, and then ends the process by the signal's default action
// (on Windows with the exit code given), as if the host had not handled it.
#pragma once

#include <functional>

namespace kiv::host {

// Keeps SIGINT and SIGTERM from every thread made after the call, so that only the watch
// takes them. The first thing main does, before any thread exists. Nothing on Windows.
void holdStopSignals();
// Lets them in again, for a program that ends without a watch (after --help, for example): a
// signal that came meanwhile ends it now.
void releaseStopSignals();

// `lastWords(signalName, exitCode)` is called on the watch's own thread when a stop signal
// comes ("SIGINT", 130), and the process then ends by the signal. Made once, after
// holdStopSignals(); the watch lasts until the process ends.
void watchStopSignals(std::function<void(const char* signalName, int exitCode)> lastWords);

}  // namespace kiv::host
