// The road of one engine event through the real module: the engine simulator delivers an event
// to the module's session client on an engine thread, the client posts it to the module's
// worker, and there the Engine client's handler sets the maintenance flag and the State tells
// the observer that a component subscribed through the broker. The module library is loaded by
// path; each measured road runs a lifecycle of its own up to the start step, as the
// controller's host does, and the rest of it when it is done.
//
// The baseline in the same run goes through the same simulator, with its reference to the
// session client taken per delivery, to a minimal session client: each notify posts one task to
// an active object of the same stand-in, and the task calls a minimal handler, a plain call
// into the observer through a pointer it reads from the client. So module/minimal charges the
// module only with what it does beyond a hand-off to its worker.
//
// Connection-mode and session events alternate, so that every event changes the flag and
// reaches the observer, which checks that it hears them in turn. Measured:
//   open loop     events due at fixed rates (10k, 100k and 1M a second) from one engine
//                 thread, each delayed from its due time until the observer hears it, so a
//                 delivery that leaves late counts in full; with the worker's CPU time
//   back to back  events per second, one engine thread delivering rounds of 4096 events
//   worker held   the same rounds delivered while the worker waits inside the observer, then
//                 run by the worker alone: each side's own cost per event
// and a cache-line experiment: the minimal client with the pointer its tasks read on the cache
// line of the client's reference counts, which the simulator writes twice per delivery.
// Ends with tables of min/median/max over the repetitions, the ratios, and the goals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "active_object.h"
#include "bench_program.h"
#include "bench_table.h"
#include "engine_simulator.h"
#include "lifecycle.h"
#include "module_library.h"
#include "open_loop.h"
#include "tarvimaintenance.h"
#include "tuifi.h"

namespace kiv::bench {
namespace {

using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;
using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;

constexpr std::chrono::seconds kStepTimeout{30};
constexpr std::size_t kCacheLine = 64;

// Whether this is a smoke run (--smoke): every benchmark short, one repetition.
bool smokeRun = false;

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

void requireOpenSessions(std::size_t count, const char* when) {
  const std::size_t open = kiv::tuifi::openSessionCount();
  if (open != count) {
    throw std::runtime_error(std::string(when) + ": " + std::to_string(open) +
                             " engine sessions open, expected " + std::to_string(count));
  }
}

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

kiv::iface::qel2::IModule* theModule = nullptr;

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

// The baseline's active object: like the module's, one for the whole run, so that every road
// of either kind runs on a worker thread that has run before.
std::shared_ptr<kiv::iface::ao::IActiveObject> minimalActiveObject() {
  static const std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("minimal road");
  return activeObject;
}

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

// Set once any benchmark failed: the program then ends with a failure.
bool anyFailed = false;

void fail(benchmark::State& state, const std::string& why) {
  anyFailed = true;
  std::fprintf(stderr, "event_road_bench: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

void checkInTurn(benchmark::State& state, Road& road) {
  if (road.undelivered()) {
    fail(state, "a delivery did not reach exactly one session client");
  } else if (road.listener().outOfTurn()) {
    fail(state, "the observer heard an event out of turn");
  }
}

// The open-loop rates.
struct Rate {
  const char* label;
  double perSecond;
  bool withExperiment;  // the shared-line client too
};
const std::vector<Rate>& rates() {
  // At 10k/s the worker parks between events and the wake-up dominates; the experiment is left
  // out there to keep the run short.
  static const std::vector<Rate> all = {
      {"10k", 1e4, false}, {"100k", 1e5, true}, {"1M", 1e6, true}};
  return all;
}

// Enough events for a p99.9 (10^5), after 20 ms of warm-up.
OpenLoopPlan openLoopPlan(double rate) {
  OpenLoopPlan plan;
  plan.rate = rate;
  plan.producers = 1;
  if (smokeRun) {
    plan.measured = static_cast<std::uint32_t>(std::max(10.0, rate * 0.002));
    return plan;
  }
  plan.warmUp = static_cast<std::uint32_t>(std::max(10.0, rate * 0.02));
  plan.measured = static_cast<std::uint32_t>(std::max(1e5, rate * 0.2));
  return plan;
}

template <typename Column>
void openLoop(benchmark::State& state, double rate) {
  const OpenLoopPlan plan = openLoopPlan(rate);
  for (auto _ : state) try {
      typename Column::RoadType road;
      road.prime();
      OpenLoopProbe probe(plan);
      road.listener().measureInto(&probe);
      const OpenLoopResult result = runOpenLoop(plan, probe, road.listener().workerClock(),
                                                [&road](std::uint32_t /*index*/) { road.fire(); });
      road.drain();
      road.listener().measureInto(nullptr);
      checkInTurn(state, road);
      state.counters["p50_us"] = result.p50Us;
      state.counters["p99_us"] = result.p99Us;
      state.counters["p999_us"] = result.p999Us;
      state.counters["max_us"] = result.maxUs;
      state.counters["cpu_pct"] = result.workerCpuShare * 100;
      state.counters["cpu_us_per_event"] = result.workerCpuPerTaskUs;
    } catch (const std::exception& error) {
      fail(state, error.what());
    }
}

constexpr int kEventsPerRound = 4096;

// Rounds of events delivered back to back by this thread, each waited for to the last.
template <typename Column>
void backToBack(benchmark::State& state) try {
  typename Column::RoadType road;
  road.prime();
  std::int64_t events = 0;
  const std::int64_t start = nowNanoseconds();
  for (auto _ : state) {
    for (int event = 0; event < kEventsPerRound; ++event) road.fire();
    road.drain();
    events += kEventsPerRound;
  }
  const std::int64_t elapsedNs = nowNanoseconds() - start;
  checkInTurn(state, road);
  state.counters["kevents_per_s"] =
      static_cast<double>(events) / (static_cast<double>(elapsedNs) * 1e-9) / 1e3;
} catch (const std::exception& error) {
  fail(state, error.what());
}

// Rounds of events delivered while the worker is held, then run by the worker alone: what each
// side costs when the other leaves the shared lines alone.
template <typename Column>
void heldBurst(benchmark::State& state) try {
  typename Column::RoadType road;
  road.prime();
  Listener& listener = road.listener();
  std::int64_t engineNs = 0;
  std::int64_t workerNs = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    listener.holdNext();
    road.fire();
    if (road.undelivered()) break;  // nobody to hold: reported below
    listener.awaitHeld();
    listener.stampAt(road.fired() + kEventsPerRound - 1);
    const std::int64_t start = nowNanoseconds();
    for (int event = 0; event < kEventsPerRound; ++event) road.fire();
    const std::int64_t delivered = nowNanoseconds();
    listener.open();
    road.drain();
    engineNs += delivered - start;
    workerNs += listener.stamp() - delivered;
    events += kEventsPerRound;
  }
  checkInTurn(state, road);
  state.counters["engine_ns_per_event"] =
      static_cast<double>(engineNs) / static_cast<double>(events);
  state.counters["worker_ns_per_event"] =
      static_cast<double>(workerNs) / static_cast<double>(events);
} catch (const std::exception& error) {
  fail(state, error.what());
}

template <typename Column>
struct HeldBurst {
  static void run(benchmark::State& state) { heldBurst<Column>(state); }
};
template <typename Column>
struct OpenLoop {
  static void run(benchmark::State& state, double rate) { openLoop<Column>(state, rate); }
};
template <typename Column>
struct BackToBack {
  static void run(benchmark::State& state) { backToBack<Column>(state); }
};

template <template <typename> class Benchmark, typename Column, typename... Arguments>
void add(const std::string& kind, const std::string& suffix, benchmark::TimeUnit unit,
         benchmark::IterationCount iterations, Arguments... arguments) {
  auto* registered = benchmark::RegisterBenchmark((kind + "/" + Column::kName + suffix).c_str(),
                                                  Benchmark<Column>::run, arguments...)
                         ->UseRealTime()
                         ->Unit(unit);
  if (iterations != 0) {
    registered->Iterations(iterations);
  } else if (smokeRun) {
    registered->MinTime(0.01);
  }
}

void registerAll() {
  for (const Rate& rate : rates()) {
    const std::string suffix = std::string("/") + rate.label;
    add<OpenLoop, ModuleColumn>("open_loop", suffix, benchmark::kMillisecond, 1, rate.perSecond);
    add<OpenLoop, MinimalColumn>("open_loop", suffix, benchmark::kMillisecond, 1, rate.perSecond);
    if (rate.withExperiment) {
      add<OpenLoop, SharedLineColumn>("open_loop", suffix, benchmark::kMillisecond, 1,
                                      rate.perSecond);
    }
  }
  add<BackToBack, ModuleColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<BackToBack, MinimalColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<BackToBack, SharedLineColumn>("back_to_back", "", benchmark::kMillisecond, 0);
  add<HeldBurst, ModuleColumn>("held_burst", "", benchmark::kMillisecond, 0);
  add<HeldBurst, MinimalColumn>("held_burst", "", benchmark::kMillisecond, 0);
  add<HeldBurst, SharedLineColumn>("held_burst", "", benchmark::kMillisecond, 0);
}

// The engine thread and the worker; the main thread sleeps while they run.
constexpr int kRoadThreads = 2;

class Report {
 public:
  explicit Report(const MedianCollector& results) : results_(results) {}

  SpreadRow row(const std::string& label, const std::vector<std::string>& columns,
                const std::string& benchmark, const std::string& counter) const {
    SpreadRow result{label, {}, kRoadThreads};
    for (const std::string& column : columns) {
      result.cells.push_back(
          results_.spread(kind(benchmark) + "/" + column + suffix(benchmark), counter));
    }
    return result;
  }
  double median(const std::string& benchmark, const std::string& column,
                const std::string& counter) const {
    return results_.median(kind(benchmark) + "/" + column + suffix(benchmark), counter);
  }

 private:
  // "open_loop/100k" -> "open_loop" and "/100k"; "back_to_back" -> itself and "".
  static std::string kind(const std::string& benchmark) {
    return benchmark.substr(0, benchmark.find('/'));
  }
  static std::string suffix(const std::string& benchmark) {
    const std::size_t slash = benchmark.find('/');
    return slash == std::string::npos ? std::string() : benchmark.substr(slash);
  }

  const MedianCollector& results_;
};

const std::vector<std::string>& roadColumns() {
  static const std::vector<std::string> columns = {ModuleColumn::kName, MinimalColumn::kName};
  return columns;
}

const char* const kMinimalNote =
    "minimal: the same simulator (its reference to the session client taken per delivery) to a "
    "session client whose notify posts one task to an active object of the same stand-in; the "
    "task reads the observer's pointer from the client, on a cache line of its own, and calls it";

void printRoad(const Report& report) {
  std::vector<SpreadRow> latency;
  std::vector<SpreadRow> cpu;
  for (const Rate& rate : rates()) {
    const std::string benchmark = std::string("open_loop/") + rate.label;
    const std::string cell = std::string(rate.label) + "/s";
    latency.push_back(report.row(cell + ": p50", roadColumns(), benchmark, "p50_us"));
    latency.push_back(report.row(cell + ": p99", roadColumns(), benchmark, "p99_us"));
    latency.push_back(report.row(cell + ": p99.9", roadColumns(), benchmark, "p999_us"));
    latency.push_back(report.row(cell + ": worker CPU %", roadColumns(), benchmark, "cpu_pct"));
    cpu.push_back(report.row(cell, roadColumns(), benchmark, "cpu_us_per_event"));
  }
  printSpreadTable(
      "Event road, open loop from one engine thread: delay from each event's due time until the "
      "observer hears it, microseconds, and the worker's CPU time (% of one core)",
      roadColumns(), latency,
      {"event i of rate r is due at i/r and delivered when due; a late delivery counts in full",
       "events measured a repetition (after 20 ms of warm-up): 100,000 at 10k/s and 100k/s, "
       "200,000 at 1M/s",
       kMinimalNote});
  printSpreadTable("Event road, worker CPU time per event, microseconds", roadColumns(), cpu, {});
  printSpreadTable(
      "Event road, one engine thread delivering rounds of 4096 events", roadColumns(),
      {report.row("back to back: thousand events per second", roadColumns(), "back_to_back",
                  "kevents_per_s"),
       report.row("worker held: engine thread per delivery, ns", roadColumns(), "held_burst",
                  "engine_ns_per_event"),
       report.row("then the worker alone, per event, ns", roadColumns(), "held_burst",
                  "worker_ns_per_event")},
      {"back to back has two modes: while the worker keeps up it waits on the very slot the "
       "engine thread writes next, and the two fight over the queue's lines (200-350 ns an "
       "event); once it lags they do not (about the engine thread's own cost); a slower worker "
       "can so make the road faster, and the ratio says little",
       "worker held: the events are delivered while the worker waits inside the observer, then "
       "run by the worker alone; each side's own cost, with no line moving between them"});
}

void printExperiment(const Report& report) {
  const std::vector<std::string> columns = {SharedLineColumn::kName, MinimalColumn::kName};
  std::vector<SpreadRow> rows;
  rows.push_back(report.row("back to back, thousand events per second", columns, "back_to_back",
                            "kevents_per_s"));
  rows.push_back(report.row("worker held: engine thread per delivery, ns", columns, "held_burst",
                            "engine_ns_per_event"));
  rows.push_back(report.row("then the worker alone, per event, ns", columns, "held_burst",
                            "worker_ns_per_event"));
  for (const Rate& rate : rates()) {
    if (!rate.withExperiment) continue;
    const std::string benchmark = std::string("open_loop/") + rate.label;
    const std::string cell = std::string(rate.label) + "/s";
    rows.push_back(report.row(cell + ": p50, us", columns, benchmark, "p50_us"));
    rows.push_back(report.row(cell + ": p99, us", columns, benchmark, "p99_us"));
    rows.push_back(
        report.row(cell + ": worker CPU per event, us", columns, benchmark, "cpu_us_per_event"));
  }
  printSpreadTable(
      "Cache-line experiment: the minimal client with the pointer its tasks read on the line of "
      "its reference counts (shared-line), which the engine thread increments and decrements on "
      "every delivery, and on a line of its own (minimal)",
      columns, rows, {});
}

// The road's speed is judged by its delays, where every cost of an event shows: a delay 1.25
// times the baseline's is a road 0.8 times as fast. Back to back is not a goal: see its note.
void printGoalRows(const Report& report) {
  const std::string module = ModuleColumn::kName;
  const std::string minimal = MinimalColumn::kName;
  struct Percentile {
    const char* rate;
    const char* counter;
    const char* label;
  };
  std::vector<Goal> goals;
  for (const Percentile& at :
       {Percentile{"100k", "p50_us", "p50"}, Percentile{"100k", "p99_us", "p99"},
        Percentile{"1M", "p50_us", "p50"}}) {
    const std::string benchmark = std::string("open_loop/") + at.rate;
    const double moduleDelay = report.median(benchmark, module, at.counter);
    const double minimalDelay = report.median(benchmark, minimal, at.counter);
    goals.push_back(ratioGoal(
        std::string("open loop at ") + at.rate + "/s, " + at.label + ": module/minimal <= 1.25",
        {module, moduleDelay}, {minimal, minimalDelay}, " us", 1.25, true, kRoadThreads));
  }
  printGoals("Goals", goals);
}

void printResults(const MedianCollector& results) {
  const Report report(results);
  printRoad(report);
  printExperiment(report);
  printGoalRows(report);
}

}  // namespace
}  // namespace kiv::bench

// An exception that gets past runProgram's own handler (the module library's unload at the end)
// ends the program with std::terminate, which its smoke test reports as a failure.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  using namespace kiv::bench;
  // Loaded before the benchmarks are registered, unloaded after the tables are printed.
  std::unique_ptr<kiv::iface::qel2::ModuleLibrary> library;
  const auto load = [&library] {
    kiv::tuifi::resetEngine();
    library = std::make_unique<kiv::iface::qel2::ModuleLibrary>(TARV_MODULE_LIBRARY_PATH);
    theModule = library->getModule("TARV_MAINTENANCE");
    if (theModule == nullptr) {
      throw std::runtime_error("GetQel2Module(\"TARV_MAINTENANCE\") answered null");
    }
    return true;
  };
  return runProgram(argc, argv,
                    {"event_road_bench", "one short repetition of each benchmark", &smokeRun, load,
                     registerAll, printResults, [] { return !anyFailed; }});
}
