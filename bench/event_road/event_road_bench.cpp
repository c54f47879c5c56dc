// The road of one engine event through the real module: an engine thread delivers an event to
// the module's session client, which posts it to the module's worker; there the engine
// client's handler sets the maintenance flag and the State tells the observer that a component
// subscribed through the broker. The module library is loaded by path and driven through its
// lifecycle to the start step, as the controller's host does.
//
// Beside it, as the baseline in the same run, the bare hop the road is built on: the engine
// thread posts a task to an active object of its own, and the task calls an observer.
// Connection-mode and session events alternate, so that every event changes the flag and
// reaches the observer. Measured: events per second, and the delay from the delivery until
// the observer hears the change, with the worker busy (64 events in flight) and idle (about
// 100 us between events). Ends with a table of medians and the ratios module/bare.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "active_object.h"
#include "bench_table.h"
#include "engine_simulator.h"
#include "latency_probe.h"
#include "lifecycle.h"
#include "module_library.h"
#include "tarvimaintenance.h"

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using kiv::iface::qel2::Step;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;

constexpr std::chrono::seconds kStepTimeout{30};

template <typename Condition>
void awaitCondition(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

// The subscribed component. Called on the module's worker (or the bare active object's).
class Listener final : public IMaintenanceObserver {
 public:
  void onMaintenanceFlag(bool value) override {
    if (value == last_) repeated_.store(true, std::memory_order_relaxed);
    last_ = value;
    if (LatencyProbe* probe = probe_.load(std::memory_order_acquire)) {
      probe->markRun(probe->completed());
    }
    heard_.store(heard_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Changes heard so far. Any thread.
  std::uint64_t heard() const { return heard_.load(std::memory_order_acquire); }
  // True once the observer was told a value it already had: the events no longer alternate.
  bool repeated() const { return repeated_.load(std::memory_order_relaxed); }
  // Where the delays of the changes go; null for none. Only while no event is on the road.
  void measureInto(LatencyProbe* probe) { probe_.store(probe, std::memory_order_release); }

 private:
  // The worker's own line.
  bool last_ = false;  // the flag starts off
  std::atomic<LatencyProbe*> probe_{nullptr};
  // Polled by the engine thread, on a line of its own so that polling does not slow the worker.
  alignas(64) std::atomic<std::uint64_t> heard_{0};
  std::atomic<bool> repeated_{false};
};

// The module, loaded and started, with its subscribed listener.
class ModuleRoad {
 public:
  static constexpr const char* kName = "module";

  ModuleRoad() : library_(TARV_MODULE_LIBRARY_PATH) {
    kiv::tuifi::resetEngine();
    module_ = library_.getModule("TARV_MAINTENANCE");
    if (module_ == nullptr) {
      throw std::runtime_error("GetQel2Module(\"TARV_MAINTENANCE\") answered null");
    }
    run(Step::Init, Step::Start);
    const auto broker = kiv::iface::tarvimaintenance::IMaintenanceBroker::GetBroker();
    if (broker == nullptr) throw std::runtime_error("no broker registered after the start step");
    broker->subscribe(7, listener_);
  }

  ~ModuleRoad() {
    MissedStep missed;
    if (!kiv::iface::qel2::runSteps(*module_, Step::Stop, Step::Terminate, kStepTimeout,
                                    &missed)) {
      std::fprintf(stderr, "event_road_bench: %s was not confirmed\n", missed.name);
    }
    kiv::tuifi::resetEngine();
  }

  ModuleRoad(const ModuleRoad&) = delete;
  ModuleRoad& operator=(const ModuleRoad&) = delete;

  // Engine thread: the event that turns the flag to `on`.
  void fire(bool on) { kiv::tuifi::deliver(on ? flagOn_ : flagOff_); }
  Listener& listener() { return *listener_; }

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
    if (!kiv::iface::qel2::runSteps(*module_, first, last, kStepTimeout, &missed)) {
      throw std::runtime_error(std::string(missed.name) + " was not confirmed in time");
    }
  }

  kiv::iface::qel2::ModuleLibrary library_;
  kiv::iface::qel2::IModule* module_ = nullptr;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  const kiv::tuifi::Event flagOn_ =
      kiv::tuifi::Event::connectionMode(kiv::iface::tuifi::ConnectionMode_Maintenance);
  const kiv::tuifi::Event flagOff_ = kiv::tuifi::Event::sessionEvent();
};

// The baseline: one post to an active object, whose task tells the listener.
class BareRoad {
 public:
  static constexpr const char* kName = "bare";

  void fire(bool on) {
    activeObject_->post([target = &listener_, on] { target->onMaintenanceFlag(on); });
  }
  Listener& listener() { return listener_; }

 private:
  Listener listener_;
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject_ =
      kiv::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("bare road");
};

// Keeps the flag alternating across every run on one road.
template <typename Road>
class Engine {
 public:
  explicit Engine(Road& road) : road_(road) {}
  void fire() {
    on_ = !on_;
    road_.fire(on_);
    ++fired_;
  }
  std::uint64_t fired() const { return fired_; }
  // Waits until the listener heard every event fired so far.
  void drain() {
    awaitCondition([&] { return road_.listener().heard() == fired_ || broken(); });
  }
  bool broken() const { return road_.listener().repeated(); }
  Listener& listener() { return road_.listener(); }

 private:
  Road& road_;
  bool on_ = false;
  std::uint64_t fired_ = 0;
};

ModuleRoad* moduleRoad = nullptr;
BareRoad* bareRoad = nullptr;

template <typename Road>
Engine<Road>& engineOf();
template <>
Engine<ModuleRoad>& engineOf<ModuleRoad>() {
  static Engine<ModuleRoad> engine(*moduleRoad);
  return engine;
}
template <>
Engine<BareRoad>& engineOf<BareRoad>() {
  static Engine<BareRoad> engine(*bareRoad);
  return engine;
}

constexpr int kEventsPerRound = 4096;

template <typename Road>
void throughput(benchmark::State& state) {
  Engine<Road>& engine = engineOf<Road>();
  engine.drain();
  std::int64_t events = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int event = 0; event < kEventsPerRound; ++event) engine.fire();
    engine.drain();
    events += kEventsPerRound;
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (engine.broken()) state.SkipWithError("the observer heard a value twice in a row");
  state.counters["kevents_per_s"] = static_cast<double>(events) / elapsed.count() / 1e3;
}

constexpr std::uint32_t kInFlight = 64;

// The delay of each change with up to kInFlight events on the road.
template <typename Road>
void busyDelay(benchmark::State& state) {
  Engine<Road>& engine = engineOf<Road>();
  Listener& listener = engine.listener();
  engine.drain();
  LatencyProbe probe;
  listener.measureInto(&probe);
  std::uint32_t index = 0;
  for (auto _ : state) {
    while (index - probe.completed() >= kInFlight && !engine.broken()) pollPause();
    probe.markPost(index);
    engine.fire();
    ++index;
  }
  engine.drain();
  listener.measureInto(nullptr);
  if (engine.broken()) state.SkipWithError("the observer heard a value twice in a row");
  probe.report(state, index);
}

constexpr std::chrono::microseconds kIdleGap{100};

// The delay of each change, one event at a time after about kIdleGap without events.
template <typename Road>
void idleDelay(benchmark::State& state) {
  Engine<Road>& engine = engineOf<Road>();
  Listener& listener = engine.listener();
  engine.drain();
  LatencyProbe probe;
  listener.measureInto(&probe);
  std::uint32_t index = 0;
  for (auto _ : state) {
    const auto gapEnd = Clock::now() + kIdleGap;
    while (Clock::now() < gapEnd) {
    }
    probe.markPost(index);
    engine.fire();
    ++index;
    while (probe.completed() != index && !engine.broken()) pollPause();
  }
  listener.measureInto(nullptr);
  if (engine.broken()) state.SkipWithError("the observer heard a value twice in a row");
  probe.report(state, index);
}

template <typename Road>
struct Throughput {
  static void run(benchmark::State& state) { throughput<Road>(state); }
};
template <typename Road>
struct BusyDelay {
  static void run(benchmark::State& state) { busyDelay<Road>(state); }
};
template <typename Road>
struct IdleDelay {
  static void run(benchmark::State& state) { idleDelay<Road>(state); }
};

// `repetitions` other than 0 replaces the command line's count for these benchmarks.
template <template <typename> class Benchmark>
void registerForBothRoads(const std::string& kind, benchmark::TimeUnit unit, int repetitions) {
  const auto add = [&](const char* road, auto function) {
    auto* registered = benchmark::RegisterBenchmark((kind + "/" + road).c_str(), function)
                           ->UseRealTime()
                           ->Unit(unit);
    if (repetitions != 0) registered->Repetitions(repetitions);
  };
  add(ModuleRoad::kName, Benchmark<ModuleRoad>::run);
  add(BareRoad::kName, Benchmark<BareRoad>::run);
}

// The idle delay's 99th percentile rests on few samples per run: unless the command line says
// otherwise, its median is taken over more runs.
constexpr int kIdleRepetitions = 11;

void printResults(const MedianCollector& results) {
  const std::vector<std::string> columns = {ModuleRoad::kName, BareRoad::kName};
  const auto row = [&](const std::string& label, const std::string& kind,
                       const std::string& counter) {
    TableRow result{label, {}};
    for (const std::string& column : columns) {
      result.values.push_back(results.median(kind + "/" + column, counter));
    }
    return result;
  };
  printTable("Event road, engine event to observer: thousand events per second (medians)",
             columns, {row("one engine thread, back to back", "throughput", "kevents_per_s")}, 1);
  printTable("Event road, delay until the observer hears the change, microseconds (medians)",
             columns,
             {row("busy (64 events in flight), median", "busy_delay", "p50_us"),
              row("busy (64 events in flight), p99", "busy_delay", "p99_us"),
              row("idle (100 us gaps), median", "idle_delay", "p50_us"),
              row("idle (100 us gaps), p99", "idle_delay", "p99_us")},
             2);
}

}  // namespace
}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  const CommandLine commandLine = initialise(argc, argv);
  if (!commandLine.valid) return 1;
  try {
    ModuleRoad module;
    BareRoad bare;
    moduleRoad = &module;
    bareRoad = &bare;
    registerForBothRoads<Throughput>("throughput", benchmark::kMillisecond, 0);
    registerForBothRoads<BusyDelay>("busy_delay", benchmark::kNanosecond, 0);
    registerForBothRoads<IdleDelay>("idle_delay", benchmark::kMicrosecond,
                                    commandLine.setsRepetitions ? 0 : kIdleRepetitions);
    MedianCollector results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    printResults(results);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event_road_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
