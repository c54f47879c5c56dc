// A std::mutex that clang's thread-safety analysis knows as a capability, and the two guards
// that hold it: MutexLock for a scope (as std::lock_guard), UniqueLock where a condition
// variable waits (as std::unique_lock). Nothing more than the standard types underneath.
//
//   kiv::sync::Mutex mutex_;
//   bool ready_ GUARDED_BY(mutex_) = false;
//
//   kiv::sync::UniqueLock lock(mutex_);
//   ready_cv_.wait(lock.native(), [this]() REQUIRES(mutex_) { return ready_; });
//
// Any thread, as std::mutex.
#pragma once

#include <mutex>

#include "thread_annotations.h"

namespace kiv::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The standard mutex underneath, for UniqueLock.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds `mutex` from its construction to its end, but for the waits of a condition variable
// on native() (the mutex is held again when a wait returns) and an unlock() before the end.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kiv::sync
