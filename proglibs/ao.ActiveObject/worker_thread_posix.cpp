// The worker thread on POSIX systems: a std::thread, joined at the release, detached when the
// worker releases itself.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "worker_thread.h"

namespace kiv::iface::ao {

struct WorkerThread::Platform {
  std::thread thread;
  bool started = false;
};

WorkerThread::WorkerThread() : platform_(new Platform) {}

// Every path through a release joins or detaches the thread before this runs.
WorkerThread::~WorkerThread() = default;

void WorkerThread::start(std::function<void()> body) {
  platform_->thread = std::thread(std::move(body));
  platform_->started = true;
}

bool WorkerThread::started() const { return platform_->started; }

bool WorkerThread::isCurrent() const {
  return platform_->thread.get_id() == std::this_thread::get_id();
}

bool WorkerThread::endedAlready() const { return false; }

void WorkerThread::awaitEnd() { platform_->thread.join(); }

// The end of a Linux process may cut a detached thread short without harm.
void WorkerThread::leaveToEndAlone() { platform_->thread.detach(); }

struct LeftSignal::Platform {
  std::mutex mutex;
  std::condition_variable changed;
  bool left = false;  // under mutex
};

LeftSignal::LeftSignal() : platform_(new Platform) {}
LeftSignal::~LeftSignal() = default;

void LeftSignal::set() {
  {
    std::lock_guard<std::mutex> lock(platform_->mutex);
    platform_->left = true;
  }
  platform_->changed.notify_all();
}

void LeftSignal::await() {
  std::unique_lock<std::mutex> lock(platform_->mutex);
  platform_->changed.wait(lock, [this] { return platform_->left; });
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
