// The sequences of module_unload_test: what a host does with the module library before it
// unloads it, and whether the library is gone afterwards. module_unload_child runs one of them
// by name; module_unload_test runs the child once for each.
#pragma once

#include <string>
#include <vector>

#include "lifecycle.h"

namespace kiv::testing::unload {

using kiv::iface::qel2::Step;

// One thing the host does.
struct Action {
  enum class Kind {
    Steps,             // the framework's steps from `first` to `last`, in its order
    HoldServer,        // a component takes the registered Server from the broker and keeps it
    HoldWeakServer,    // ... keeps only a weak reference to it
    Unload,            // the host unloads the library and goes on with its old module pointer
    Reload,            // the host unloads the library, loads it again and obtains the module anew
    Call,              // the host asks for step `first` and goes on without waiting for it
    Unconfirmed,       // ... then waits until the worker has run dry: the step is not confirmed
    HoldingObserver,   // a component subscribes an observer that, called, waits for Release
    ThrowingObserver,  // a component subscribes an observer that throws whenever it is called
    SecondLoaderUnloads,  // once the holding observer holds: a second loader of the library's
                          // path loads and unloads it
    Release,              // the holding observer returns; every step asked for gets confirmed
  };
  Kind kind = Kind::Steps;
  Step first = Step::Init;
  Step last = Step::Init;
};

// The steps from `first` to `last` in the framework's order; `steps(s)` is the one step `s`.
inline Action steps(Step first, Step last) { return {Action::Kind::Steps, first, last}; }
inline Action steps(Step step) { return steps(step, step); }
inline const Action kFullLifecycle = steps(Step::Init, Step::Terminate);
inline const Action kHoldServer{Action::Kind::HoldServer};
inline const Action kHoldWeakServer{Action::Kind::HoldWeakServer};
inline const Action kUnload{Action::Kind::Unload};
inline const Action kReload{Action::Kind::Reload};
inline Action call(Step step) { return {Action::Kind::Call, step, step}; }
inline Action unconfirmed(Step step) { return {Action::Kind::Unconfirmed, step, step}; }
inline const Action kHoldingObserver{Action::Kind::HoldingObserver};
inline const Action kThrowingObserver{Action::Kind::ThrowingObserver};
inline const Action kSecondLoaderUnloads{Action::Kind::SecondLoaderUnloads};
inline const Action kRelease{Action::Kind::Release};

struct UnloadCase {
  const char* name;
  std::vector<Action> actions;  // then the host unloads the library
  bool unloads;                 // whether the library is gone after that
};

// Nothing is handed out before the register step (the Server, to the broker) or the connect
// step (the event clients, to the engine); from then on the library stays loaded. Rows that
// leave steps out or repeat them list their steps one by one.
inline const std::vector<UnloadCase>& unloadCases() {
  static const std::vector<UnloadCase> cases = {
      {"NoStep", {}, true},
      {"InitOnly", {steps(Step::Init)}, true},
      {"InitTwice", {steps(Step::Init), steps(Step::Init)}, true},
      {"InitThenTerminate", {steps(Step::Init), steps(Step::Terminate)}, true},
      // Steps before any init find no objects and hand nothing out.
      {"StepsBeforeInit", {steps(Step::Register), steps(Step::Connect), steps(Step::Init)}, true},
      {"InitOnlyThenReloadedForAFullLifecycle",
       {steps(Step::Init), kReload, kFullLifecycle},
       false},
      {"FullLifecycle", {kFullLifecycle}, false},
      {"FullLifecycleTwice", {kFullLifecycle, kFullLifecycle}, false},
      {"RegisteredThenTerminated",
       {steps(Step::Init, Step::Register), steps(Step::Terminate)},
       false},
      {"ConnectedThenDisconnectedAndTerminated",
       {steps(Step::Init), steps(Step::Connect), steps(Step::Disconnect), steps(Step::Terminate)},
       false},
      {"NoTerminate", {steps(Step::Init, Step::Connect)}, false},
      {"TerminateWithoutDisconnect",
       {steps(Step::Init, Step::InfraStop), steps(Step::Terminate)},
       false},
      {"FirstOfTwoSessionsNeverClosed",
       {steps(Step::Init), steps(Step::Connect), steps(Step::Connect), steps(Step::Disconnect),
        steps(Step::Terminate)},
       false},
      {"SecondInitWhileConnected",
       {steps(Step::Init, Step::Connect), steps(Step::Init), steps(Step::Disconnect),
        steps(Step::Terminate)},
       false},
      {"TerminateWithoutDisconnectThenACompleteCycle",
       {steps(Step::Init), steps(Step::Connect), steps(Step::Terminate), steps(Step::Init),
        steps(Step::Connect), steps(Step::Disconnect), steps(Step::Terminate)},
       false},
      {"ServerHeldThroughACompleteCycle",
       {steps(Step::Init, Step::Register), kHoldServer, steps(Step::Connect, Step::Terminate)},
       false},
      {"ServerOfAnEarlierCycleHeld",
       {steps(Step::Init, Step::Register), kHoldServer, steps(Step::Terminate),
        steps(Step::Init, Step::Register), steps(Step::Terminate)},
       false},
      {"OnlyAWeakReferenceToTheServerHeld",
       {steps(Step::Init, Step::Register), kHoldWeakServer, steps(Step::Terminate)},
       false},
      // The host unloads early and then still drives the module through its old pointer;
      // the terminate step's task drops the last references on the worker.
      {"ModuleUsedAfterAnEarlyUnload",
       {steps(Step::Init, Step::Connect), kUnload, steps(Step::Disconnect, Step::Terminate)},
       false},
      // Two loaders of one path share one library: the second one's unload, while the first
      // one's prepare step is held inside an observer, only drops its own reference.
      {"SecondLoaderUnloadsWhileAnObserverHoldsPrepare",
       {steps(Step::Init, Step::StartupExternal), kHoldingObserver, call(Step::Prepare),
        kSecondLoaderUnloads, kRelease, steps(Step::Start, Step::Terminate)},
       false},
      // A prepare pass that an observer ends by throwing is never confirmed; the library has
      // been marked to stay since the register step, so the unload is no error.
      {"ThrowingObserverAtPrepareThenTheRestOfTheLifecycle",
       {steps(Step::Init, Step::StartupExternal), kThrowingObserver, unconfirmed(Step::Prepare),
        steps(Step::Start, Step::Terminate)},
       false},
  };
  return cases;
}

// The sequences that end the host process, or a forked child of it, with the module still at
// work, and an unload made from the module's own worker. Each runs in module_unload_child like
// the sequences above; the process must exit with status 0 and no report. A race that a single
// process wins most of the time runs in `runs` processes.
struct ExitCase {
  enum class Kind {
    // The next two let the worker go on during the exit: the host's own exit handler waits
    // for the last step's confirmation.
    ExitWhileConnectWaits,  // the connect step's task waits inside the engine until the
                            // process exits; main returns
    ExitRightAfterStep,     // the steps before `step` confirmed, `step` asked for; main returns
    ExitDuringEventStorm,   // lifecycles, engine events and subscriptions run; a component
                            // thread calls exit
    ExitInsideObserver,     // the observer told at the prepare step calls exit on the worker
    UnloadOnWorker,         // a host task on the module's worker unloads a library that
                            // handed nothing out
    ForkThenExit,           // the steps up to `step` (none when `step` is Init), then fork;
                            // the child calls exit
  };
  const char* name;
  Kind kind;
  Step step = Step::Init;
  int runs = 1;
  // Why the sequence does not run on Windows, or null when it does.
  const char* notOnWindows = nullptr;
};

inline constexpr const char kForkIsPosix[] = "fork is POSIX only";
// ExitProcess has the system end the other threads wherever they are, inside the heap too, and
// then the runtime of every MinGW library frees its exit table at the detach: under Wine such a
// free then waits forever for the heap lock of a thread that is gone (about 1 run in 100 of an
// event storm, in the runtime's own free, whatever the module does).
inline constexpr const char kWineEndsThreadsInTheHeap[] =
    "under Wine a process that exits while other threads allocate may hang in the runtime's "
    "detach";

inline const std::vector<ExitCase>& exitCases() {
  using Kind = ExitCase::Kind;
  static const std::vector<ExitCase> cases = {
      {"ExitWhileConnectWaitsOnTheEngine", Kind::ExitWhileConnectWaits, Step::Connect},
      {"ExitRightAfterInit", Kind::ExitRightAfterStep, Step::Init},
      {"ExitRightAfterRegister", Kind::ExitRightAfterStep, Step::Register},
      {"ExitRightAfterConnect", Kind::ExitRightAfterStep, Step::Connect},
      {"ExitRightAfterPrepare", Kind::ExitRightAfterStep, Step::Prepare},
      {"ExitRightAfterStop", Kind::ExitRightAfterStep, Step::Stop},
      {"ExitRightAfterDisconnect", Kind::ExitRightAfterStep, Step::Disconnect},
      {"ExitRightAfterTerminate", Kind::ExitRightAfterStep, Step::Terminate},
      {"ExitFromAComponentThreadDuringAnEventStorm", Kind::ExitDuringEventStorm, Step::Init, 50,
       kWineEndsThreadsInTheHeap},
      {"ExitFromInsideAnObserver", Kind::ExitInsideObserver, Step::Prepare},
      {"UnloadOnTheModulesWorker", Kind::UnloadOnWorker},
      {"ForkThenExitInTheChildWithNoStep", Kind::ForkThenExit, Step::Init, 1, kForkIsPosix},
      {"ForkThenExitInTheChildWhenConnected", Kind::ForkThenExit, Step::Connect, 1, kForkIsPosix},
      {"ForkThenExitInTheChildAfterTerminate", Kind::ForkThenExit, Step::Terminate, 1,
       kForkIsPosix},
  };
  return cases;
}

}  // namespace kiv::testing::unload
