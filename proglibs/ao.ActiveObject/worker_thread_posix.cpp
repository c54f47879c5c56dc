// The worker thread on POSIX systems: a std::thread, joined at the release, detached when the
// worker releases itself.
//
// fork: the child has only the thread that forked; every worker of the parent is gone there,
// perhaps inside a task or holding a lock. A fork handler marks them gone in the child, so a
// release there (a host that calls exit in a forked child, against the host contract) neither
// waits for nor joins a thread that does not exist: endedAlready() answers true, and the
// thread object is let go without a join.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "worker_thread.h"

namespace kiv::iface::ao {

struct WorkerThread::Platform {
  std::thread thread;
  bool started = false;
  // Set in a forked child, by the fork handler, for a thread started in the parent.
  bool goneInFork = false;
};

namespace {

// The worker threads started and not yet joined or detached, for the fork handler.
struct Workers {
  kiv::sync::Mutex mutex;
  std::vector<WorkerThread::Platform*> running GUARDED_BY(mutex);
  std::vector<std::thread> goneInFork GUARDED_BY(mutex);
};

Workers& workers() {
  static Workers* instance = new Workers;  // never destroyed: used until process exit
  return *instance;
}

void forget(WorkerThread::Platform* platform) {
  Workers& all = workers();
  kiv::sync::MutexLock lock(all.mutex);
  all.running.erase(std::remove(all.running.begin(), all.running.end(), platform),
                    all.running.end());
}

// The list is locked across the fork, so the child finds it whole; there the forking thread,
// the only one, still holds the lock and lets it go. (One handler takes the lock and another
// gives it back, which the thread-safety analysis cannot follow.)
void beforeFork() NO_THREAD_SAFETY_ANALYSIS { workers().mutex.lock(); }
void afterForkInParent() NO_THREAD_SAFETY_ANALYSIS { workers().mutex.unlock(); }
void afterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Workers& all = workers();
  for (WorkerThread::Platform* platform : all.running) platform->goneInFork = true;
  all.running.clear();
  all.mutex.unlock();
}

}  // namespace

WorkerThread::WorkerThread() : platform_(new Platform) {}

// Every path through a release joins or detaches the thread before this runs, except in a
// forked child, where the thread is gone: its thread object is kept, neither joined nor
// detached (the system, and a thread sanitizer, know no such thread in the child), in a list
// that is never destroyed.
WorkerThread::~WorkerThread() {
  if (!platform_->goneInFork || !platform_->thread.joinable()) return;
  Workers& all = workers();
  kiv::sync::MutexLock lock(all.mutex);
  all.goneInFork.push_back(std::move(platform_->thread));
}

void WorkerThread::start(std::function<void()> body) {
  static const bool forkHandled =
      pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
  (void)forkHandled;
  Workers& all = workers();
  kiv::sync::MutexLock lock(all.mutex);
  all.running.reserve(all.running.size() + 1);  // the push below cannot throw
  platform_->thread = std::thread(std::move(body));
  platform_->started = true;
  all.running.push_back(platform_.get());
}

bool WorkerThread::started() const { return platform_->started; }

bool WorkerThread::isCurrent() const {
  return platform_->thread.get_id() == std::this_thread::get_id();
}

bool WorkerThread::endedAlready() const { return platform_->goneInFork; }

void WorkerThread::awaitEnd() {
  forget(platform_.get());
  platform_->thread.join();
}

// The end of a Linux process may cut a detached thread short without harm.
void WorkerThread::leaveToEndAlone() {
  forget(platform_.get());
  platform_->thread.detach();
}

struct LeftSignal::Platform {
  kiv::sync::Mutex mutex;
  std::condition_variable changed;
  bool left GUARDED_BY(mutex) = false;
};

LeftSignal::LeftSignal() : platform_(new Platform) {}
LeftSignal::~LeftSignal() = default;

void LeftSignal::set() {
  {
    kiv::sync::MutexLock lock(platform_->mutex);
    platform_->left = true;
  }
  platform_->changed.notify_all();
}

void LeftSignal::await() {
  kiv::sync::UniqueLock lock(platform_->mutex);
  platform_->changed.wait(lock.native(),
                          [this]() REQUIRES(platform_->mutex) { return platform_->left; });
}

bool inProcessExit() { return false; }

void nameCurrentThread(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace kiv::iface::ao
