// The roads an engine event takes in the event-road benchmark: through the real module, and
// through the baseline's minimal session client in two layouts, to one listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "active_object.h"
#include "engine_simulator.h"
#include "lifecycle.h"
#include "module_library.h"
#include "open_loop.h"
#include "tarvimaintenance.h"
#include "tuifi.h"

namespace kiv::bench {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;
using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;

inline constexpr std::chrono::seconds kStepTimeout{30};
inline constexpr std::size_t kCacheLine = 64;

// Throws unless `count` engine sessions are open; `when` says at which point of the road.
void requireOpenSessions(std::size_t count, const char* when);

// The baseline's active object: like the module's, one for the whole run, so that every road
// of either kind runs on a worker thread that has run before.
std::shared_ptr<kiv::iface::ao::IActiveObject> minimalActiveObject();

// The subscribed component. Called on the road's worker: the module's, or the minimal client's
// active object's. Event n of a road turns the flag on for even n and off for odd n.
class Listener final : public IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool value) override {
    if (hold_.load(std::memory_order_relaxed)) {
      hold_.store(false, std::memory_order_relaxed);
      held_.store(true, std::memory_order_release);
      while (!open_.load(std::memory_order_acquire)) pollPause();
    }
    const std::uint64_t index = heard_.load(std::memory_order_relaxed);
    if (value != (index % 2 == 0)) outOfTurn_.store(true, std::memory_order_relaxed);
    if (!clockGiven_.load(std::memory_order_relaxed)) {
      clockError_ = pthread_getcpuclockid(pthread_self(), &clock_);
      clockGiven_.store(true, std::memory_order_release);
    }
    if (OpenLoopProbe* probe = probe_.load(std::memory_order_acquire)) {
      probe->markRun(static_cast<std::uint32_t>(index - probeBase_));
    }
    if (index == stampAt_.load(std::memory_order_relaxed)) {
      stampNs_.store(nowNanoseconds(), std::memory_order_relaxed);
    }
    heard_.store(index + 1, std::memory_order_release);
  }

  // Holds the worker inside the observer's call for the next event until open() is called.
  // Only while no event is on the road.
  void holdNext() {
    held_.store(false, std::memory_order_relaxed);
    open_.store(false, std::memory_order_relaxed);
    hold_.store(true, std::memory_order_release);
  }
  void awaitHeld() const {
    while (!held_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void open() { open_.store(true, std::memory_order_release); }
  // The observer notes the time at which it hears event `index` (counted from the road's
  // first event); stamp() tells it once that event was heard.
  void stampAt(std::uint64_t index) { stampAt_.store(index, std::memory_order_relaxed); }
  std::int64_t stamp() const { return stampNs_.load(std::memory_order_relaxed); }

  // Events heard so far. Any thread.
  std::uint64_t heard() const { return heard_.load(std::memory_order_acquire); }
  // True once the observer heard a value out of turn: an event was lost, doubled or reordered.
  bool outOfTurn() const { return outOfTurn_.load(std::memory_order_relaxed); }
  // Where the delays go from the next event on; null for none. Only while no event is on the
  // road.
  void measureInto(OpenLoopProbe* probe) {
    probeBase_ = heard();
    probe_.store(probe, std::memory_order_release);
  }
  // The CPU-time clock of the worker, once the observer heard an event.
  clockid_t workerClock() const {
    if (!clockGiven_.load(std::memory_order_acquire)) {
      throw std::logic_error("the worker's clock is asked for before any event was heard");
    }
    if (clockError_ != 0) throw std::runtime_error("pthread_getcpuclockid failed on the worker");
    return clock_;
  }

 private:
  // The worker's own line.
  std::atomic<OpenLoopProbe*> probe_{nullptr};
  std::uint64_t probeBase_ = 0;  // written before probe_, read after it
  clockid_t clock_{};
  int clockError_ = 0;
  std::atomic<bool> clockGiven_{false};
  std::atomic<bool> outOfTurn_{false};
  std::atomic<bool> hold_{false};
  std::atomic<std::uint64_t> stampAt_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::int64_t> stampNs_{0};
  // Written by the holding worker and by the thread that opens, each on a line of its own.
  alignas(kCacheLine) std::atomic<bool> held_{false};
  alignas(kCacheLine) std::atomic<bool> open_{false};
  // Polled by other threads, on a line of its own so that polling does not slow the worker.
  alignas(kCacheLine) std::atomic<std::uint64_t> heard_{0};
};

// What every road shares: the events it fires, alternating, and waiting for the observer.
class Road {
 public:
  // Engine thread: delivers the next event through the simulator, on the calling thread.
  void fire() {
    if (kiv::tuifi::deliver(fired_ % 2 == 0 ? flagOn_ : flagOff_) != 1) {
      undelivered_.store(true, std::memory_order_relaxed);
    }
    ++fired_;
  }
  std::uint64_t fired() const { return fired_; }
  // True once a delivery reached no client, or more than one.
  bool undelivered() const { return undelivered_.load(std::memory_order_relaxed); }
  // Waits until the observer heard every event fired so far, or heard one out of turn, or an
  // event went astray.
  void drain() {
    const Listener& heard = listener();
    while (heard.heard() != fired_ && !heard.outOfTurn() && !undelivered()) {
      std::this_thread::yield();
    }
  }
  // Fires two events, so that the observer took its worker's clock and the flag is off again.
  void prime() {
    fire();
    fire();
    drain();
  }
  virtual Listener& listener() = 0;
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

 protected:
  Road() = default;
  ~Road() = default;

 private:
  const kiv::tuifi::Event flagOn_ =
      kiv::tuifi::Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Maintenance);
  const kiv::tuifi::Event flagOff_ = kiv::tuifi::Event::sessionEvent();
  std::uint64_t fired_ = 0;
  std::atomic<bool> undelivered_{false};
};

// The module library's module, loaded once for the whole run (main()).
inline kiv::iface::qel2::IModule* theModule = nullptr;

// The module, through a lifecycle of its own from the init to the start step, with a fresh
// listener subscribed through the broker; its destructor runs the stop to terminate steps.
class ModuleRoad final : public Road {
 public:
  static constexpr const char* kName = "module";

  ModuleRoad() : module_(*theModule) {
    requireOpenSessions(0, "before the module's connect step");
    run(Step::Init, Step::Start);
    const auto broker = kiv::iface::tarvimaintenance::IMaintenanceBroker::GetBroker();
    if (broker == nullptr) throw std::runtime_error("no broker registered after the start step");
    broker->subscribe(7, listener_);
    requireOpenSessions(1, "after the module's start step");
  }
  ~ModuleRoad() {
    MissedStep missed;
    if (!kiv::iface::qel2::runSteps(module_, Step::Stop, Step::Terminate, kStepTimeout, &missed)) {
      std::fprintf(stderr, "event_road_bench: %s was not confirmed\n", missed.name);
      std::abort();
    }
    kiv::tuifi::resetEngine();
  }

  Listener& listener() override { return *listener_; }

 private:
  // Remembers the step that was not confirmed, for the message.
  struct MissedStep : kiv::iface::qel2::StepObserver {
    void stepEnded(Step step, bool confirmed) override {
      if (!confirmed) name = kiv::iface::qel2::stepName(step);
    }
    const char* name = "";
  };

  void run(Step first, Step last) {
    MissedStep missed;
    if (!kiv::iface::qel2::runSteps(module_, first, last, kStepTimeout, &missed)) {
      throw std::runtime_error(std::string(missed.name) + " was not confirmed in time");
    }
  }

  kiv::iface::qel2::IModule& module_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
};

// The minimal session client: each notify posts one task, which calls the handler through the
// pointer `Client::target()` it reads from the client. Shared by both layouts below.
template <typename Client>
class MinimalClient : public kiv::iface::tuifi::ISessionClient {
 public:
  explicit MinimalClient(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject)
      : activeObject_(std::move(activeObject)) {}

  void notifyConnectionStatus(ConnectionStatus /*status*/) override { post(true); }
  void notifyConnectionMode(ConnectionMode /*mode*/) override { post(true); }
  void notifySessionEvent() override { post(false); }

 private:
  void post(bool on) {
    activeObject_->post(
        [this, on] { static_cast<Client*>(this)->target()->onMaintenanceFlag(on); });
  }

  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject_;
};

// The baseline's client: what its tasks read sits on a cache line of its own, away from the
// reference counts in front of it in its one allocation.
class OwnLineClient final : public MinimalClient<OwnLineClient> {
 public:
  OwnLineClient(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject, Listener* target)
      : MinimalClient(std::move(activeObject)), target_(target) {}
  Listener* target() const { return target_; }

  // Made in one allocation with its reference counts, like the module's event clients.
  static std::shared_ptr<OwnLineClient> make(
      std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject, Listener* target) {
    auto client = std::make_shared<OwnLineClient>(std::move(activeObject), target);
    const auto object = reinterpret_cast<std::uintptr_t>(client.get());
    if (object % kCacheLine != 0 ||
        reinterpret_cast<std::uintptr_t>(&client->target_) % kCacheLine != 0) {
      throw std::runtime_error("make_shared did not align the minimal client to a cache line");
    }
    return client;
  }

 private:
  alignas(kCacheLine) Listener* target_;
};

// Allocates at the start of a cache line and remembers where, so that a client made with it
// knows where its reference counts are: at the start of its one allocation.
template <typename T>
struct LineStartAllocator {
  using value_type = T;
  explicit LineStartAllocator(std::uintptr_t* block) : where(block) {}
  // Implicit, as the library rebinds allocators.
  template <typename U>
  LineStartAllocator(const LineStartAllocator<U>& other) : where(other.where) {}
  T* allocate(std::size_t count) {
    void* memory = ::operator new (count * sizeof(T), std::align_val_t{kCacheLine});
    *where = reinterpret_cast<std::uintptr_t>(memory);
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t /*count*/) {
    ::operator delete (memory, std::align_val_t{kCacheLine});
  }
  template <typename U>
  bool operator==(const LineStartAllocator<U>& other) const {
    return where == other.where;
  }
  template <typename U>
  bool operator!=(const LineStartAllocator<U>& other) const {
    return where != other.where;
  }

  std::uintptr_t* where;
};

// The cache-line experiment: the same client with the pointer its tasks read on the line of
// its reference counts, which the engine thread writes on every delivery.
class SharedLineClient final : public MinimalClient<SharedLineClient> {
 public:
  SharedLineClient(std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject, Listener* target)
      : MinimalClient(std::move(activeObject)), target_(target) {}
  Listener* target() const { return target_; }

  static std::shared_ptr<SharedLineClient> make(
      std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject, Listener* target) {
    std::uintptr_t block = 0;
    auto client = std::allocate_shared<SharedLineClient>(
        LineStartAllocator<SharedLineClient>(&block), std::move(activeObject), target);
    if (reinterpret_cast<std::uintptr_t>(&client->target_) / kCacheLine != block / kCacheLine) {
      throw std::runtime_error(
          "the shared-line client's target is not on its reference counts' cache line");
    }
    return client;
  }

 private:
  Listener* target_;
};

// The simulator delivering to a fresh minimal client of one of the two layouts, through a
// session of its own.
template <typename Client>
class MinimalRoad final : public Road {
 public:
  MinimalRoad()
      : activeObject_(minimalActiveObject()), client_(Client::make(activeObject_, &listener_)) {
    requireOpenSessions(0, "before the minimal client's session");
    const std::shared_ptr<kiv::iface::tuifi::ITuif> tuif = kiv::iface::tuifi::ITuif::Connect();
    if (tuif != nullptr) session_ = tuif->createSession(client_, "MINIMAL");
    if (session_ == nullptr) throw std::runtime_error("the engine opened no minimal session");
    requireOpenSessions(1, "after the minimal client's session");
  }
  ~MinimalRoad() {
    session_->closeSession();
    session_.reset();
    // Every task posted so far has run once a later one has.
    std::atomic<bool> flushed{false};
    activeObject_->post([&flushed] { flushed.store(true, std::memory_order_release); });
    while (!flushed.load(std::memory_order_acquire)) std::this_thread::yield();
    client_.reset();
    kiv::tuifi::resetEngine();
  }

  Listener& listener() override { return listener_; }

 private:
  Listener listener_;
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<kiv::iface::tuifi::ISession> session_;
};

struct MinimalColumn {
  static constexpr const char* kName = "minimal";
  using RoadType = MinimalRoad<OwnLineClient>;
};
struct SharedLineColumn {
  static constexpr const char* kName = "shared-line";
  using RoadType = MinimalRoad<SharedLineClient>;
};
struct ModuleColumn {
  static constexpr const char* kName = ModuleRoad::kName;
  using RoadType = ModuleRoad;
};

}  // namespace kiv::bench
