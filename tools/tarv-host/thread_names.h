// Names for the threads the host sees, as its lines show them: the names the host gives its
// own threads, else the system's name of the thread (the module's worker names itself), else
// "thread-N" in order of first sight.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "annotated_mutex.h"

namespace kiv::host {

// The system's name of the calling thread (empty where it has none or the system keeps none).
std::string currentSystemThreadName();

// Any thread.
class ThreadNames {
 public:
  // Gives the calling thread `name`.
  void nameCurrent(const std::string& name);
  // Gives thread `id` `name`, also when it has one (a new thread may reuse the id of one
  // that ended).
  void name(std::thread::id id, const std::string& name);
  // The calling thread's name; learns it from the system the first time.
  std::string current();
  // The name of a thread seen before; "thread-N" otherwise.
  std::string of(std::thread::id id);
  // Names thread `id`, unless it has a name, after what the system calls it (see
  // currentSystemThreadName); returns its name.
  std::string learn(std::thread::id id, std::string systemName);

 private:
  std::string learnLocked(std::thread::id id, std::string systemName) REQUIRES(mutex_);

  kiv::sync::Mutex mutex_;
  std::map<std::thread::id, std::string> names_ GUARDED_BY(mutex_);
  std::size_t unnamed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kiv::host
