// Manual active objects: a queue whose tasks run on the thread that calls runOne.
#include "manual_active_object.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace kiv::ao_control {
namespace {

using Task = std::function<void()>;
using Listener = std::function<void(Ticket)>;

// Tasks wait in `queue_` with the ticket they got on posting, and whichever thread calls a run
// method takes the oldest one out and runs it there. Tasks, their captures' destructors and the
// post listener all run with `mutex_` released, so they can post to this object or query it
// without deadlock.
class ManualActiveObjectImpl final : public ManualActiveObject {
 public:
  explicit ManualActiveObjectImpl(std::string name) : name_(std::move(name)) {}

  ~ManualActiveObjectImpl() override {
    // Discarded unrun, on the releasing thread; their captures go here, oldest first.
    std::deque<std::pair<Ticket, Task>> queued;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping moves the tasks out under the mutex, so their captures' destructors run after it
      // is released.
      queued.swap(queue_);
    }
    while (!queued.empty()) queued.pop_front();
  }

  ManualActiveObjectImpl(const ManualActiveObjectImpl&) = delete;
  ManualActiveObjectImpl& operator=(const ManualActiveObjectImpl&) = delete;

  const std::string& name() const override { return name_; }

  // A task leaves this count when it is taken out to run and enters `executedTasks` only once it
  // has finished: with three posted and the first running, this gives 2 and `executedTasks` 0.
  std::size_t pendingTasks() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  std::size_t executedTasks() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return executed_;
  }

  void post(const std::function<void()>& task) override {
    Task copy(task);  // copying may throw: before the ticket is taken
    Ticket ticket = 0;
    std::shared_ptr<const Listener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ticket and queue place are taken under one lock, so queue order is ticket order even when
      // threads post at once. The first ticket is 0.
      ticket = nextTicket_++;
      queue_.emplace_back(ticket, std::move(copy));
      // Sharing ownership keeps the listener alive through the call below even if
      // `setPostListener` replaces it meanwhile.
      listener = listener_;
    }
    // Runs on the posting thread with the task already queued, so another thread may have started
    // that task by now.
    if (listener) (*listener)(ticket);
  }

  bool isAoThread() const override {
    return runningThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

  bool runOne() override { return run(true); }
  // The task runs without this thread being recorded, so `isAoThread` returns false inside it.
  bool runOneDisowned() override { return run(false); }

  // Tasks posted while it runs are included: with two queued, the first of which posts a third, it
  // returns 3. It ends only when it finds the queue empty.
  std::size_t runAll() override {
    std::size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
  }

 private:
  bool run(bool owned) {
    std::pair<Ticket, Task> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the removal, so a ticket is never seen as neither queued nor
      // running.
      running_ = true;
      runningTicket_ = next.first;
    }
    if (owned) runningThread_.store(std::this_thread::get_id(), std::memory_order_release);
    try {
      next.second();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "ao.ActiveObject %s: a task threw: %s\n", name_.c_str(), error.what());
    } catch (...) {
      std::fprintf(stderr, "ao.ActiveObject %s: a task threw a non-standard exception\n",
                   name_.c_str());
    }
    // The task's captures go while it still counts as running, as on the threaded worker.
    next.second = nullptr;
    runningThread_.store(std::thread::id(), std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // A task that threw counts as executed too.
    ++executed_;
    return true;
  }

 public:
  std::vector<Ticket> queuedTickets() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Ticket> tickets;
    tickets.reserve(queue_.size());
    for (const auto& entry : queue_) tickets.push_back(entry.first);
    return tickets;
  }

  // `ticket` is written only when the result is true.
  bool runningTicket(Ticket& ticket) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) ticket = runningTicket_;
    return running_;
  }

  // An empty `listener` just removes the current one. The old one is destroyed after the mutex is
  // released, and a post that had already copied it may still call it after this returns.
  void setPostListener(std::function<void(Ticket)> listener) override {
    std::shared_ptr<const Listener> replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replaced = std::move(listener_);
      if (listener) listener_ = std::make_shared<const Listener>(std::move(listener));
    }
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::pair<Ticket, Task>> queue_;  // under mutex_
  Ticket nextTicket_ = 0;                      // under mutex_
  std::size_t executed_ = 0;                   // under mutex_
  bool running_ = false;                       // under mutex_
  Ticket runningTicket_ = 0;                   // under mutex_
  std::shared_ptr<const Listener> listener_;   // under mutex_
  // The thread inside runOne while a task runs; a default id otherwise.
  std::atomic<std::thread::id> runningThread_{};
};

struct ManualRegistry {
  std::mutex mutex;
  bool switchedOn = false;
  // Weak entries, so being listed here keeps no object alive.
  std::vector<std::weak_ptr<ManualActiveObject>> created;
};

ManualRegistry& registry() {
  static ManualRegistry* instance = new ManualRegistry;  // never destroyed: used until exit
  return *instance;
}

}  // namespace

// Affects only objects created afterwards; existing ones stay as they are.
void setManualActiveObjects(bool manual) {
  ManualRegistry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.switchedOn = manual;
}

std::vector<std::shared_ptr<ManualActiveObject>> liveManualActiveObjects(const std::string& name) {
  ManualRegistry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::vector<std::shared_ptr<ManualActiveObject>> result;
  for (const auto& entry : all.created) {
    if (auto activeObject = entry.lock(); activeObject && activeObject->name() == name) {
      result.push_back(std::move(activeObject));
    }
  }
  return result;
}

// Null tells the factory to create a threaded object instead. Expired entries are dropped at each
// creation, which keeps the list from growing with dead objects and leaves the rest in creation
// order.
std::shared_ptr<kiv::iface::ao::IActiveObject> createManualIfSwitchedOn(const std::string& name) {
  ManualRegistry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (!all.switchedOn) return nullptr;
  auto activeObject = std::make_shared<ManualActiveObjectImpl>(name);
  all.created.erase(std::remove_if(all.created.begin(), all.created.end(),
                                   [](const auto& entry) { return entry.expired(); }),
                    all.created.end());
  all.created.push_back(activeObject);
  return activeObject;
}

}  // namespace kiv::ao_control
