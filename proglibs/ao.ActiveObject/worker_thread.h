// The platform part of an active object's worker thread, one implementation per system:
// worker_thread_posix.cpp and worker_thread_win.cpp. Internal to the active-object stand-in.
//
//   WorkerThread        the thread itself, held by the active object: starting it, telling
//                       whether the caller runs on it, and at the release waiting for its end
//                       or leaving it to end alone
//   LeftSignal          held by the worker and the releasing thread together: the worker has
//                       left its loop and touches the queue no more
//   nameCurrentThread   names the calling thread
//
// Why the release differs between systems. On Windows a thread's exit takes the loader lock,
// so a thread that holds it (one running a module's static destructor at FreeLibrary) cannot
// wait for another thread's end: there the release waits only until the worker has left its
// loop, through the system (a winpthreads wait can need a lock that an ending thread keeps
// while it waits for the loader lock), and hands the thread to
// kiv::ao_control::awaitReleasedWorkers. The thread is detached at start for the same reason:
// under winpthreads a detach takes the lock that an ending thread holds while its thread-local
// destructors run, and those may wait for the loader lock themselves (libstdc++ releases the
// library of each such destructor). On Linux dlclose holds the dynamic loader's lock while it
// runs a library's static destructors, and the release joins the worker there all the same:
// the worker is not the thread running the destructors, and its way out (thread-local
// destructors, freeing its stack) takes no loader lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kiv::iface::ao {

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread, which runs `body`. Throws std::system_error when no thread could be
  // made. Once, on the creating thread; on Windows it also keeps this library loaded for the
  // rest of the process, since a worker may still be finishing after the module that created
  // it was unloaded.
  void start(std::function<void()> body);
  // Whether start succeeded.
  bool started() const;

  // True when the caller runs on this thread. Once started; any thread. Asks the system only,
  // so it also serves under the loader lock.
  bool isCurrent() const;

  // True when the thread has already ended, so that there is nothing to stop or wait for (on
  // Windows, where a thread can end without its loop returning; on POSIX in a forked child,
  // which has none of the parent's workers). Once started; not on the thread itself.
  bool endedAlready() const;

  // Once the worker has left its loop (or never entered it), on another thread: returns when
  // the thread has ended completely (joined; on Windows its handle signalled), so that a
  // process may end right after. Under the Windows loader lock, where no thread's end can be
  // awaited, it leaves the thread to end alone instead.
  void awaitEnd();

  // The thread ends by itself, once the task it may be running has returned (a release on the
  // worker itself, or under the loader lock). On Windows its handle goes to
  // kiv::ao_control::awaitReleasedWorkers, which hosts call before they end. Once started.
  void leaveToEndAlone();

  // Each system's part, defined in its file (the POSIX one lists them for its fork handler).
  struct Platform;

 private:
  std::unique_ptr<Platform> platform_;
};

class LeftSignal {
 public:
  // Throws std::system_error when the system has no event to give.
  LeftSignal();
  ~LeftSignal();
  LeftSignal(const LeftSignal&) = delete;
  LeftSignal& operator=(const LeftSignal&) = delete;

  // The worker has left its loop. Worker, once.
  void set();
  // Returns once set() has run. The releasing thread; also under the Windows loader lock.
  void await();

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

// True on Windows while the process is ending and the caller holds the loader lock:
// ExitProcess has had the system end every other thread, perhaps inside a lock, and their
// handles may not be signalled yet, so a release must touch nothing. False elsewhere.
bool inProcessExit();

// Names the calling thread `name` where the system keeps thread names (Linux keeps 15
// characters). On Windows it may wait for the loader lock.
void nameCurrentThread(const std::string& name);

}  // namespace kiv::iface::ao
