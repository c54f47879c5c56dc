// One schedule in this process: actors on threads of their own that pass one baton, the
// module's worker as a manual active object, a reference model of what the module must do, and
// the invariants checked against it.
#include "schedule_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <dlfcn.h>

#include "broker_control.h"
#include "dus_control.h"
#include "engine_steps.h"
#include "manual_active_object.h"
#include "module_library.h"
#include "tarvimaintenance.h"

namespace kiv::explorer {
namespace {

using kiv::ao_control::ManualActiveObject;
using kiv::ao_control::Ticket;
using kiv::iface::qel2::IModule;
using kiv::iface::qel2::kLifecycleOrder;
using kiv::iface::qel2::ModuleLibrary;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;
using kiv::iface::tarvimaintenance::IMaintenanceServer;
using kiv::tuifi::EventKind;

constexpr std::size_t kNoActor = static_cast<std::size_t>(-1);
// A step that does not reach its next scheduling point within this time hangs.
constexpr std::chrono::seconds kStepDeadline{60};
constexpr std::size_t kStepCount = kLifecycleOrder.size();

std::size_t stepIndex(Step step) { return static_cast<std::size_t>(step); }

// The seven steps the module overrides: their work is a posted task.
bool isPostedStep(Step step) {
  switch (step) {
    case Step::Init:
    case Step::Register:
    case Step::Connect:
    case Step::Prepare:
    case Step::Stop:
    case Step::Disconnect:
    case Step::Terminate:
      return true;
    default:
      return false;
  }
}

std::string eventLabel(const kiv::tuifi::Event& event) {
  std::string label = kiv::tuifi::eventName(event.kind);
  if (event.kind == EventKind::ConnectionMode || event.kind == EventKind::ConnectionStatus) {
    label += "(" + std::to_string(event.value) + ")";
  }
  return label;
}

bool libraryLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Report lines, written at once: a crash must not lose the lines before it.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void line(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written <= 0) return;  // the parent has gone: nothing left to tell
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// The turn: the controller hands it to one actor and waits until it comes back.
class Baton {
 public:
  // Controller: lets `actor` run until its next scheduling point. False when it hangs.
  bool handTo(std::size_t actor) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = actor;
    changed_.notify_all();
    return changed_.wait_for(lock, kStepDeadline, [&] { return turn_ == kNoActor; });
  }
  // Actor: gives the turn back.
  void giveBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    turn_ = kNoActor;
    changed_.notify_all();
  }
  // Actor: waits for its turn.
  void awaitTurn(std::size_t self) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == self; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t turn_ = kNoActor;
};

// What a posted task is, as far as the model cares.
struct TaskInfo {
  enum class Kind { Step, Subscription, Event, Internal };
  Kind kind = Kind::Internal;
  Step step = Step::Init;
  std::size_t observer = 0;  // Subscription: who subscribes
  int generation = 0;        // Subscription: the generation of the Server subscribed through
  EventKind event = EventKind::SessionEvent;
  std::uint64_t session = 0;  // Event: the session whose client posted it
  std::string label;
};

// What the posts made on a thread right now are: set by the actor around its call.
struct PostContext {
  TaskInfo info;
  std::deque<std::uint64_t> sessions;  // Event: one session per post, in the order of the calls
  // A post of the module's own, inside a task: the others may run before the task goes on.
  bool pointAfterPost = false;
};
thread_local PostContext* postContext = nullptr;

struct Heard {
  bool value;
  std::optional<Ticket> ticket;  // the task it was heard in
  bool operator==(const Heard& other) const {
    return value == other.value && ticket == other.ticket;
  }
};

class Run;
class ComponentActor;

// An observer of the explorer's: records what it hears and in which task.
class RecordingObserver : public IMaintenanceObserver {
 public:
  RecordingObserver(Run& run, std::size_t id) : run_(run), id_(id) {}
  void onMaintenanceFlag(bool value) override;

 private:
  Run& run_;
  std::size_t id_;
};

class Actor {
 public:
  Actor(Run& run, std::size_t index, std::string name)
      : run_(run), index_(index), name_(std::move(name)) {}
  virtual ~Actor() = default;

  const std::string& name() const { return name_; }
  std::size_t index() const { return index_; }

  // Controller thread, while every actor waits.
  virtual bool finished() const = 0;
  virtual bool canRun() = 0;
  virtual std::string nextStep() = 0;
  // The actor's thread.
  virtual void runNext() = 0;
  // Whether an unfinished actor that cannot run is only idle (not stuck) at the end.
  virtual bool idleAtEnd() const { return false; }
  // Why it is stuck, for a deadlock report.
  virtual std::string waitingFor() const { return "its next step"; }

  bool enabled() {
    if (blockedUntil_) return blockedUntil_();
    return !finished() && canRun();
  }
  std::string stepLabel() {
    if (blockedUntil_) return name_ + ": " + blockedStep_;
    return name_ + ": " + nextStep();
  }

  void start();
  void stop();
  // The actor's thread, inside a stand-in's wait: lets the others run until `ready` holds.
  void block(const std::function<bool()>& ready, const std::string& what);
  bool blocked() const { return static_cast<bool>(blockedUntil_); }
  const std::string& blockedStep() const { return blockedStep_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 protected:
  Run& run_;

 private:
  void threadBody();

  const std::size_t index_;
  const std::string name_;
  std::thread thread_;
  bool stopping_ = false;
  std::function<bool()> blockedUntil_;
  std::string blockedStep_;
};

thread_local Actor* thisActor = nullptr;

// The reference model: what the module must do, generation by generation (each init step
// makes a new State, Server and Engine client).
struct Generation {
  bool flag = false;
  std::vector<std::size_t> observers;  // in the order listed; one observer may stand twice
  bool engineAlive = true;
  std::optional<bool> lastHandled;  // the value the last handled session event set
  bool sessionHandle = false;  // its Engine client holds an engine session
  std::weak_ptr<IMaintenanceBroker> server;  // the Server it registered
};

// One call of an observer: in which task, and whom.
struct ObserverCall {
  Ticket ticket;
  std::size_t observer;
  bool operator==(const ObserverCall& other) const {
    return ticket == other.ticket && observer == other.observer;
  }
};

class Run {
 public:
  Run(const Plan& plan, int reportFd) : plan_(plan), report_(reportFd) {}
  ~Run();

  int execute();

  // Used by the actors and observers.
  Report& report() { return report_; }
  void fail(const std::string& message) {
    failures_.push_back(message);
    report_.line("F " + message);
  }
  bool unloaded() const { return unloaded_; }
  std::shared_ptr<ManualActiveObject> worker() { return worker_.lock(); }
  const std::string& taskLabel(Ticket ticket) { return tasks_[ticket].label; }
  bool frameworkHasCalled(Step step) const { return called_[stepIndex(step)] > 0; }
  bool frameworkDone() const;
  bool anyStepUnconfirmed();
  std::size_t confirmations(Step step);
  void callStep(Step step);
  void unload();
  void onPosted(Ticket ticket);
  void onHeard(std::size_t observer, bool value);
  void afterTask(Ticket ticket);
  // The generation of the Server registered with the broker right now.
  int registeredGeneration() const { return registeredGeneration_; }
  std::size_t newObserver(const std::string& name);
  std::shared_ptr<RecordingObserver> observer(std::size_t id) { return observers_[id]; }
  void subscribeProbe();
  Baton& baton() { return baton_; }
  // A module's call into a platform library (library call points, below).
  void onLibraryCall(const std::string& call, bool before);
  // An engine that let go of an event client's last reference.
  void onLastReferenceDropped(const std::string& engine, std::size_t count);
  // Whether the worker runs this task on a thread the active object disowns (below).
  bool runsDisowned(Ticket ticket);
  // The host's exit (ExitActor): on the host's thread, exit(0); and, from inside the exit
  // handlers, the schedule's going on.
  [[noreturn]] void exitFromHost();
  void goOnWhileExiting();
  void checkAfterExit();

 private:
  using Counts = std::array<std::size_t, kStepCount>;
  std::optional<Counts> countsNow();
  void checkConfirmationDelta(const Counts& before, const std::string& during,
                              std::optional<Step> expectedStep);
  void checkBroker(const std::string& after);
  void checkObservers();
  void checkObserverOrder();
  void checkEnd();
  // Trace records (below).
  void onRecord(const kiv::dml::Record& record);
  std::optional<Ticket> workerTicket();
  void workOfTask(const std::string& what);
  void checkTraceRecords(Ticket ticket, const TaskInfo& info);
  // What the terminate step leaves and in which order (below).
  void checkWithdrawal();
  void checkSessionHandles(const std::string& after);
  void checkServerReleased(int generation);
  // A step's task run off the worker (below).
  void onDisownedRecord(const kiv::dml::Record& record);
  void checkDisownedAtEnd();
  void modelTask(Ticket ticket, const TaskInfo& info);
  std::size_t choose(std::size_t point, const std::vector<std::size_t>& order);
  std::vector<std::size_t> roundRobinOrder(const std::vector<std::size_t>& enabled) const;

  const Plan& plan_;
  Report report_;
  Baton baton_;
  std::vector<std::unique_ptr<Actor>> actors_;
  std::vector<ComponentActor*> components_;
  std::unique_ptr<ModuleLibrary> library_;
  IModule* module_ = nullptr;
  bool unloaded_ = false;
  bool moduleGone_ = false;  // the library was really unloaded: the module instance is gone
  std::weak_ptr<ManualActiveObject> worker_;
  std::map<Ticket, TaskInfo> tasks_;
  std::array<std::size_t, kStepCount> called_{};
  std::vector<std::string> failures_;

  // Observers: 0.. in order of creation.
  std::vector<std::shared_ptr<RecordingObserver>> observers_;
  std::vector<std::string> observerNames_;
  std::vector<std::vector<Heard>> heard_;
  std::vector<std::vector<Heard>> expected_;
  std::map<std::size_t, Ticket> droppedBy_;  // the stop task that dropped an observer
  std::vector<ObserverCall> calls_;          // every observer call, in order
  std::vector<ObserverCall> expectedCalls_;  // what the model's lists make of them

  // Trace records of each task, and the tasks that did work before theirs.
  std::map<Ticket, std::vector<kiv::dml::Record>> traces_;
  std::map<Ticket, std::string> workBeforeTrace_;
  // Event clients whose last reference an engine let go, off the worker.
  std::size_t lastReferencesDropped_ = 0;
  // The task run off the worker, and the records it wrote.
  std::optional<Ticket> disownedTicket_;
  std::vector<kiv::dml::Record> disownedRecords_;

  // Model.
  std::vector<Generation> generations_;  // generation g at g - 1
  int activeGeneration_ = 0;
  int brokerGeneration_ = 0;     // the broker must hold this one's Server (0: none)
  int registeredGeneration_ = 0;  // whose Server the broker's registration holds
  bool handedOut_ = false;
  std::map<std::uint64_t, int> sessionGeneration_;
  std::size_t probes_ = 0;

  // PCT.
  std::vector<std::size_t> priority_;
  std::vector<std::size_t> changePoints_;
  std::size_t lastActor_ = kNoActor;
  std::optional<Ticket> workerTask_;  // the task the worker is inside of

  // Exit.
  std::size_t exitActor_ = kNoActor;
  std::atomic<bool> exiting_{false};
  std::mutex exitMutex_;
  std::condition_variable exitChanged_;
  bool scheduleOver_ = false;  // under exitMutex_
};

void RecordingObserver::onMaintenanceFlag(bool value) { run_.onHeard(id_, value); }

void Actor::start() {
  thread_ = std::thread([this] { threadBody(); });
}

void Actor::threadBody() {
  thisActor = this;
  for (;;) {
    run_.baton().awaitTurn(index_);
    if (stopping_) {
      run_.baton().giveBack();
      return;
    }
    runNext();
    run_.baton().giveBack();
  }
}

void Actor::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  run_.baton().handTo(index_);
  thread_.join();
}

void Actor::block(const std::function<bool()>& ready, const std::string& what) {
  blockedUntil_ = ready;
  blockedStep_ = what;
  run_.baton().giveBack();
  run_.baton().awaitTurn(index_);
  blockedUntil_ = nullptr;
  blockedStep_.clear();
}

// framework: the lifecycle steps in order, each once the previous one was confirmed.
class FrameworkActor final : public Actor {
 public:
  FrameworkActor(Run& run, std::size_t index, std::vector<Step> steps)
      : Actor(run, index, "framework"), steps_(std::move(steps)) {}

  bool finished() const override { return next_ >= steps_.size() || run_.unloaded(); }
  bool canRun() override {
    if (next_ == 0) return true;
    const Step previous = steps_[next_ - 1];
    return run_.confirmations(previous) >= calls_[stepIndex(previous)];
  }
  std::string nextStep() override { return kiv::iface::qel2::stepName(steps_[next_]); }
  void runNext() override {
    const Step step = steps_[next_++];
    ++calls_[stepIndex(step)];
    run_.callStep(step);
  }
  std::string waitingFor() const override {
    return std::string("the confirmation of ") + kiv::iface::qel2::stepName(steps_[next_ - 1]);
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::array<std::size_t, kStepCount> calls_{};
};

// worker: the module's active object, one task per step.
class WorkerActor final : public Actor {
 public:
  WorkerActor(Run& run, std::size_t index) : Actor(run, index, "worker") {}

  bool finished() const override { return false; }
  bool idleAtEnd() const override { return true; }
  bool canRun() override {
    const auto worker = run_.worker();
    return worker && worker->pendingTasks() > 0;
  }
  std::string nextStep() override {
    const auto worker = run_.worker();
    const Ticket ticket = worker->queuedTickets().front();
    return "runs task " + std::to_string(ticket) + " (" + run_.taskLabel(ticket) + ")";
  }
  void runNext() override {
    const auto worker = run_.worker();
    if (!worker) return;
    const std::vector<Ticket> queued = worker->queuedTickets();
    if (queued.empty()) return;
    const Ticket ticket = queued.front();
    PostContext context{{TaskInfo::Kind::Internal, Step::Init, 0, 0, EventKind::SessionEvent, 0,
                         "posted by task " + std::to_string(ticket)},
                        {},
                        true};
    postContext = &context;
    if (run_.runsDisowned(ticket)) {
      worker->runOneDisowned();  // ends in the fatal report: the process stops there
    } else {
      worker->runOne();
    }
    postContext = nullptr;
    run_.afterTask(ticket);
  }
};

// component N: broker calls on a thread of its own.
class ComponentActor final : public Actor {
 public:
  ComponentActor(Run& run, std::size_t index, std::size_t number,
                 std::vector<ComponentOperation> operations)
      : Actor(run, index, "component " + std::to_string(number)),
        number_(static_cast<kiv::iface::tarvimaintenance::ComponentId>(number)),
        operations_(std::move(operations)),
        observerId_(run.newObserver(name())) {}

  bool finished() const override { return next_ >= operations_.size(); }
  bool canRun() override {
    const auto& after = operations_[next_].after;
    return !after || run_.frameworkHasCalled(*after);
  }
  std::string nextStep() override {
    const ComponentAction action = operations_[next_].action;
    std::string label = componentActionName(action);
    if (action == ComponentAction::GetServer || action == ComponentAction::Subscribe) {
      if (!IMaintenanceBroker::GetBroker()) label += " (no broker registered: does nothing)";
    }
    return label;
  }
  void runNext() override {
    const ComponentAction action = operations_[next_++].action;
    switch (action) {
      case ComponentAction::GetServer:
        if (const auto broker = IMaintenanceBroker::GetBroker()) {
          server_ = broker->getServer(number_);
        }
        return;
      case ComponentAction::Subscribe:
        if (const auto broker = IMaintenanceBroker::GetBroker()) {
          PostContext context{{TaskInfo::Kind::Subscription, Step::Init, observerId_,
                               run_.registeredGeneration(), EventKind::SessionEvent, 0,
                               "subscription of " + name()},
                              {}};
          postContext = &context;
          broker->subscribe(number_, run_.observer(observerId_));
          postContext = nullptr;
        }
        return;
      case ComponentAction::DropServer:
        server_.reset();
        return;
      case ComponentAction::KeepWeakOnly:
        weak_ = server_;
        server_.reset();
        return;
      case ComponentAction::DropWeak:
        weak_.reset();
        return;
      case ComponentAction::CheckAvailable:
        checkAvailable();
        return;
    }
  }

  void checkAvailable() {
    if (server_ && !server_->isAvailable()) {
      run_.fail("the Server answered isAvailable false while " + name() + " held it");
    }
  }
  // At the end: what it still holds goes, the weak reference last.
  void letGo() {
    server_.reset();
    weak_.reset();
  }
  bool holdsServer() const { return static_cast<bool>(server_); }

 private:
  const kiv::iface::tarvimaintenance::ComponentId number_;
  std::vector<ComponentOperation> operations_;
  const std::size_t observerId_;
  std::size_t next_ = 0;
  std::shared_ptr<IMaintenanceServer> server_;
  std::weak_ptr<IMaintenanceServer> weak_;
};

// engine N: events, each in three steps.
class EngineActor final : public Actor {
 public:
  EngineActor(Run& run, std::size_t index, std::size_t number,
              std::vector<EngineOperation> operations)
      : Actor(run, index, "engine " + std::to_string(number)), operations_(std::move(operations)) {}

  bool finished() const override { return next_ >= operations_.size(); }
  bool canRun() override {
    const EngineOperation& operation = operations_[next_];
    if (phase_ == 2 && operation.releaseAfter) {
      return run_.frameworkHasCalled(*operation.releaseAfter);
    }
    return phase_ != 0 || !operation.after || run_.frameworkHasCalled(*operation.after);
  }
  std::string nextStep() override {
    const std::string event = eventLabel(operations_[next_].event);
    switch (phase_) {
      case 0: return "takes its references to the clients for " + event;
      case 1: return "calls " + event;
      default:
        return "lets its references go after " + event +
               (operations_[next_].releaseAfter ? " (late: the close does not wait for it)" : "");
    }
  }
  void runNext() override {
    switch (phase_) {
      case 0:
        delivery_ = std::make_unique<kiv::tuifi::SteppedDelivery>(
            operations_[next_].event, operations_[next_].releaseAfter
                                          ? kiv::tuifi::InFlight::UntilCallReturns
                                          : kiv::tuifi::InFlight::UntilRelease);
        sessions_ = delivery_->take();
        phase_ = 1;
        return;
      case 1: {
        // The clients of sessions that began to close are not called.
        std::deque<std::uint64_t> called;
        const std::vector<kiv::tuifi::SessionInfo> open = kiv::tuifi::openSessions();
        for (const std::uint64_t session : sessions_) {
          if (std::any_of(open.begin(), open.end(),
                          [&](const auto& info) { return info.serial == session; })) {
            called.push_back(session);
          }
        }
        const kiv::tuifi::Event& event = operations_[next_].event;
        PostContext context{{TaskInfo::Kind::Event, Step::Init, 0, 0, event.kind, 0,
                             eventLabel(event) + " from " + name()},
                            called};
        postContext = &context;
        delivery_->call();
        postContext = nullptr;
        phase_ = 2;
        return;
      }
      default: {
        const std::size_t last = delivery_->release();
        if (last > 0) run_.onLastReferenceDropped(name(), last);
        delivery_.reset();
        phase_ = 0;
        ++next_;
        return;
      }
    }
  }

 private:
  std::vector<EngineOperation> operations_;
  std::size_t next_ = 0;
  int phase_ = 0;
  std::unique_ptr<kiv::tuifi::SteppedDelivery> delivery_;
  std::vector<std::uint64_t> sessions_;
};

// host: unloads the module library.
class HostActor final : public Actor {
 public:
  HostActor(Run& run, std::size_t index, HostPlan plan)
      : Actor(run, index, "host"), plan_(std::move(plan)) {}

  bool finished() const override { return done_; }
  bool canRun() override {
    const bool due = plan_.after ? run_.frameworkHasCalled(*plan_.after) : run_.frameworkDone();
    return due && !run_.anyStepUnconfirmed();
  }
  std::string nextStep() override { return "unloads the module library"; }
  void runNext() override {
    done_ = true;
    run_.unload();
  }

 private:
  HostPlan plan_;
  bool done_ = false;
};

// host (exit): calls exit(0) on its own thread at the point the scheduler chooses; it sits
// second in every order, so that exiting at any point costs one delay. The exit handlers
// registered since the schedule began, the module library's static destructors among them,
// run at that point; then the others go on, as a process's other threads do while it ends,
// until the schedule is over, and the exit runs to its end with the explorer's checks made.
class ExitActor final : public Actor {
 public:
  ExitActor(Run& run, std::size_t index, std::optional<Step> after)
      : Actor(run, index, "host"), after_(after) {}

  bool finished() const override { return done_; }
  bool canRun() override { return !after_ || run_.frameworkHasCalled(*after_); }
  std::string nextStep() override { return "calls exit(0)"; }
  void runNext() override {
    done_ = true;
    run_.exitFromHost();
  }

 private:
  std::optional<Step> after_;
  bool done_ = false;
};

// The run whose host may exit; the exit handler below goes on with its schedule.
Run* runOfThisProcess = nullptr;

void goOnWithTheSchedule() {
  if (runOfThisProcess != nullptr) runOfThisProcess->goOnWhileExiting();
}

Run::~Run() {
  if (runOfThisProcess == this) runOfThisProcess = nullptr;
}

void Run::exitFromHost() {
  exiting_ = true;
  std::exit(0);
}

void Run::goOnWhileExiting() {
  if (!exiting_) return;  // the child's own end, after its schedule
  // The host's step ends here; the controller schedules the others and says when it is done.
  baton_.giveBack();
  std::unique_lock<std::mutex> lock(exitMutex_);
  exitChanged_.wait(lock, [&] { return scheduleOver_; });
}

// Right after the exit handlers before the explorer's: the module instance must still be
// there (registered with the framework) while any other actor has something left to do.
void Run::checkAfterExit() {
  if (countsNow()) return;
  std::string going;
  for (const auto& actor : actors_) {
    if (actor->index() == exitActor_) continue;
    if (actor->enabled() || (!actor->finished() && !actor->idleAtEnd())) {
      going += (going.empty() ? "" : ", ") + actor->name();
    }
  }
  if (!going.empty()) {
    fail("the module instance was destroyed at exit while " + going + " still had to go on");
  }
}

bool Run::frameworkDone() const { return actors_.front()->finished(); }

std::optional<Run::Counts> Run::countsNow() {
  if (module_ == nullptr || moduleGone_) return std::nullopt;
  Counts counts{};
  try {
    for (const Step step : kLifecycleOrder) {
      counts[stepIndex(step)] = kiv::iface::qel2::confirmationCount(*module_, step);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return counts;
}

std::size_t Run::confirmations(Step step) {
  const auto counts = countsNow();
  return counts ? (*counts)[stepIndex(step)] : 0;
}

bool Run::anyStepUnconfirmed() {
  const auto counts = countsNow();
  if (!counts) return false;
  for (std::size_t step = 0; step < kStepCount; ++step) {
    if ((*counts)[step] < called_[step]) return true;
  }
  return false;
}

void Run::checkConfirmationDelta(const Counts& before, const std::string& during,
                                 std::optional<Step> expectedStep) {
  const auto after = countsNow();
  if (!after) return;
  for (const Step step : kLifecycleOrder) {
    const std::size_t index = stepIndex(step);
    const std::size_t expected = before[index] + (expectedStep == step ? 1 : 0);
    if ((*after)[index] != expected) {
      fail(std::string("step ") + kiv::iface::qel2::stepName(step) + " was confirmed " +
           std::to_string((*after)[index] - before[index]) + " times during " + during +
           ", expected " + std::to_string(expected - before[index]));
    }
  }
}

void Run::callStep(Step step) {
  const auto before = countsNow();
  ++called_[stepIndex(step)];
  PostContext context{{TaskInfo::Kind::Step, step, 0, 0, EventKind::SessionEvent, 0,
                       std::string(kiv::iface::qel2::stepName(step)) + " step"},
                      {}};
  postContext = &context;
  kiv::iface::qel2::callStep(*module_, step);
  postContext = nullptr;
  // A posted step is confirmed later by its task; the framework's own steps confirm at once.
  if (before) {
    checkConfirmationDelta(*before, std::string("the call of ") + kiv::iface::qel2::stepName(step),
                           isPostedStep(step) ? std::nullopt : std::optional<Step>(step));
  }
}

void Run::unload() {
  if (const auto counts = countsNow()) {
    for (const Step step : kLifecycleOrder) {
      if ((*counts)[stepIndex(step)] != called_[stepIndex(step)]) {
        fail(std::string("step ") + kiv::iface::qel2::stepName(step) + " was called " +
             std::to_string(called_[stepIndex(step)]) + " times and confirmed " +
             std::to_string((*counts)[stepIndex(step)]) + " times before the unload");
      }
    }
  }
  library_->unload();
  unloaded_ = true;
  const bool loaded = libraryLoaded(plan_.modulePath);
  moduleGone_ = !loaded;
  if (handedOut_ && !loaded) {
    fail("the library was unloaded at the host's unload although the module had handed out its "
         "Server or its event clients");
  } else if (!handedOut_ && loaded) {
    fail("the library stayed loaded at the host's unload although the module had handed out "
         "nothing");
  }
}

void Run::onPosted(Ticket ticket) {
  TaskInfo info;
  if (postContext != nullptr) {
    info = postContext->info;
    if (info.kind == TaskInfo::Kind::Event) {
      if (postContext->sessions.empty()) {
        info.kind = TaskInfo::Kind::Internal;
        info.label += " (to no session the explorer knows)";
      } else {
        info.session = postContext->sessions.front();
        postContext->sessions.pop_front();
        info.label += " to session " + std::to_string(info.session);
      }
    }
  } else {
    info.label = "posted outside every actor";
  }
  if (postContext != nullptr && postContext->pointAfterPost) {
    workOfTask("posted task " + std::to_string(ticket));
  }
  tasks_[ticket] = info;
  if (postContext != nullptr && postContext->pointAfterPost && thisActor != nullptr) {
    thisActor->block([] { return true; }, "goes on with its task after posting task " +
                                              std::to_string(ticket) + " (" + info.label + ")");
  }
}

void Run::onHeard(std::size_t observer, bool value) {
  Heard heard{value, std::nullopt};
  if (const auto worker = worker_.lock()) {
    Ticket ticket = 0;
    if (worker->runningTicket(ticket) && worker->isAoThread()) heard.ticket = ticket;
  }
  if (!heard.ticket) {
    fail(observerNames_[observer] + " was called off the module's worker thread");
  } else {
    workOfTask("called " + observerNames_[observer]);
    calls_.push_back(ObserverCall{*heard.ticket, observer});
  }
  heard_[observer].push_back(heard);
}

std::size_t Run::newObserver(const std::string& name) {
  const std::size_t id = observers_.size();
  observers_.push_back(std::make_shared<RecordingObserver>(*this, id));
  observerNames_.push_back(name);
  heard_.emplace_back();
  expected_.emplace_back();
  return id;
}

// The explorer's own observer, subscribed at the register step and again after the stop step,
// so that every change of the flag while a Server is registered reaches somebody.
void Run::subscribeProbe() {
  const auto broker = IMaintenanceBroker::GetBroker();
  if (!broker) return;
  const std::size_t id = newObserver("probe " + std::to_string(++probes_));
  PostContext context{{TaskInfo::Kind::Subscription, Step::Init, id, activeGeneration_,
                       EventKind::SessionEvent, 0, "subscription of " + observerNames_[id]},
                      {}};
  PostContext* outer = postContext;
  postContext = &context;
  broker->subscribe(0, observers_[id]);
  postContext = outer;
}

void Run::modelTask(Ticket ticket, const TaskInfo& info) {
  Generation* active =
      activeGeneration_ > 0 ? &generations_[static_cast<std::size_t>(activeGeneration_ - 1)]
                            : nullptr;
  switch (info.kind) {
    case TaskInfo::Kind::Step:
      switch (info.step) {
        case Step::Init:
          if (active) {
            active->engineAlive = false;  // the module's reference was its only one
            active->sessionHandle = false;
          }
          generations_.emplace_back();
          activeGeneration_ = static_cast<int>(generations_.size());
          return;
        case Step::Register:
          if (active) {
            brokerGeneration_ = activeGeneration_;
            handedOut_ = true;
          }
          return;
        case Step::Connect:
          if (active) {
            handedOut_ = true;
            active->sessionHandle = true;
          }
          return;
        case Step::Prepare:
          if (active) {
            for (const std::size_t observer : active->observers) {
              expected_[observer].push_back(Heard{active->flag, ticket});
              expectedCalls_.push_back(ObserverCall{ticket, observer});
            }
          }
          return;
        case Step::Stop:
          if (active) {
            for (const std::size_t observer : active->observers) droppedBy_[observer] = ticket;
            active->observers.clear();
          }
          return;
        case Step::Disconnect:
          if (active) active->sessionHandle = false;
          return;
        case Step::Terminate:
          if (active) {
            active->engineAlive = false;
            active->sessionHandle = false;
            brokerGeneration_ = 0;  // the broker's registration is withdrawn, whoever's it is
            activeGeneration_ = 0;
          }
          return;
        default:
          return;
      }
    case TaskInfo::Kind::Subscription:
      if (info.generation > 0) {
        generations_[static_cast<std::size_t>(info.generation - 1)].observers.push_back(
            info.observer);
      }
      return;
    case TaskInfo::Kind::Event: {
      if (!kiv::tuifi::isSessionEvent(info.event)) return;  // the module installs no handler
      const auto found = sessionGeneration_.find(info.session);
      if (found == sessionGeneration_.end()) return;
      Generation& generation = generations_[static_cast<std::size_t>(found->second - 1)];
      if (!generation.engineAlive) return;
      const bool value = info.event != EventKind::SessionEvent;
      generation.lastHandled = value;
      if (generation.flag == value) return;
      generation.flag = value;
      for (const std::size_t observer : generation.observers) {
        expected_[observer].push_back(Heard{value, ticket});
        expectedCalls_.push_back(ObserverCall{ticket, observer});
      }
      return;
    }
    case TaskInfo::Kind::Internal:
      return;
  }
}

void Run::afterTask(Ticket ticket) {
  const TaskInfo info = tasks_[ticket];
  const int terminated = info.kind == TaskInfo::Kind::Step && info.step == Step::Terminate
                             ? activeGeneration_
                             : 0;
  modelTask(ticket, info);
  if (info.kind == TaskInfo::Kind::Step && info.step == Step::Stop) subscribeProbe();
  const std::string after = "task " + std::to_string(ticket) + " (" + info.label + ")";
  checkBroker(after);
  checkTraceRecords(ticket, info);
  checkSessionHandles(after);
  if (terminated > 0) checkServerReleased(terminated);
}

void Run::checkBroker(const std::string& after) {
  const bool registered = static_cast<bool>(IMaintenanceBroker::GetBroker());
  if (registered != (brokerGeneration_ > 0)) {
    fail(std::string("the broker ") + (registered ? "held a Server" : "held no Server") +
         " after " + after + ", but a Server is held exactly from the register task to the "
         "terminate task");
  }
}

void Run::checkObservers() {
  for (std::size_t observer = 0; observer < observers_.size(); ++observer) {
    const std::string& name = observerNames_[observer];
    const std::vector<Heard>& actual = heard_[observer];
    const std::vector<Heard>& expected = expected_[observer];
    auto inPrepare = [&](const Heard& heard) {
      if (!heard.ticket) return false;
      const TaskInfo& info = tasks_[*heard.ticket];
      return info.kind == TaskInfo::Kind::Step && info.step == Step::Prepare;
    };
    const std::size_t actualPasses =
        static_cast<std::size_t>(std::count_if(actual.begin(), actual.end(), inPrepare));
    const std::size_t expectedPasses =
        static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), inPrepare));
    if (actualPasses != expectedPasses) {
      fail(name + " heard the prepare pass " + std::to_string(actualPasses) +
           " times, expected " + std::to_string(expectedPasses) +
           " (once when its subscription task ran before the prepare step's task)");
      continue;
    }
    // The prepare pass may repeat what an observer heard last; a change never does. An
    // observer listed twice hears each pass twice, within one task.
    std::optional<bool> previous;
    std::optional<Ticket> previousTicket;
    bool repeated = false;
    for (const Heard& heard : actual) {
      const bool samePass = previousTicket && heard.ticket == previousTicket;
      if (!samePass && !inPrepare(heard) && previous == heard.value) {
        fail(name + " heard " + (heard.value ? "true" : "false") + " twice in a row");
        repeated = true;
        break;
      }
      previous = heard.value;
      previousTicket = heard.ticket;
    }
    if (repeated) continue;
    const auto dropped = droppedBy_.find(observer);
    if (dropped != droppedBy_.end()) {
      const bool afterStop = std::any_of(actual.begin(), actual.end(), [&](const Heard& heard) {
        return heard.ticket && *heard.ticket > dropped->second;
      });
      if (afterStop) {
        fail(name + " heard the flag after the stop step's task " +
             std::to_string(dropped->second) + " dropped it");
        continue;
      }
    }
    if (actual != expected) {
      auto describe = [&](const std::vector<Heard>& list) {
        std::string text;
        for (const Heard& heard : list) {
          text += (text.empty() ? "" : " ") + std::string(heard.value ? "true" : "false") + "@" +
                  (heard.ticket ? std::to_string(*heard.ticket) : std::string("?"));
        }
        return text.empty() ? std::string("nothing") : text;
      };
      fail(name + " heard " + describe(actual) + " but the events handled after its "
           "subscription task ran change the flag to " + describe(expected));
      continue;
    }
  }
}

void Run::checkEnd() {
  if (const auto counts = countsNow()) {
    for (const Step step : kLifecycleOrder) {
      const std::size_t index = stepIndex(step);
      if ((*counts)[index] != called_[index]) {
        fail(std::string("step ") + kiv::iface::qel2::stepName(step) + " was called " +
             std::to_string(called_[index]) + " times and confirmed " +
             std::to_string((*counts)[index]) + " times");
      }
      if (isPostedStep(step) && called_[index] > 0 && (*counts)[index] > 0 &&
          kiv::iface::qel2::lastConfirmationThread(*module_, step) != actors_[1]->threadId()) {
        fail(std::string("step ") + kiv::iface::qel2::stepName(step) +
             " was confirmed on a thread other than the worker's");
      }
    }
  }
  checkBroker("the last task");
  const std::size_t before = failures_.size();
  checkObservers();
  // The order within a pass, once each observer heard what it should.
  if (failures_.size() == before) checkObserverOrder();
  // While a State exists, what its observers heard last is the flag: the value of the last
  // session event handled while connected.
  for (std::size_t g = 0; g < generations_.size(); ++g) {
    const Generation& generation = generations_[g];
    for (const std::size_t observer : generation.observers) {
      if (heard_[observer].empty()) continue;
      const bool last = heard_[observer].back().value;
      if (last != generation.flag) {
        fail("after the last task " + observerNames_[observer] + " last heard the flag " +
             (last ? "true" : "false") + ", but the last session event handled while " +
             "connected set it " + (generation.lastHandled ? (*generation.lastHandled ? "true" : "false")
                                                           : std::string("never (false)")));
      }
    }
  }
}

// Library call points: the module's calls into the engine and broker libraries inside a task
// (Connect, createSession, registerEngineStartupClient, closeSession, RegisterServer,
// UnregisterServer), each a point before and after the call, where the others may run.
void Run::onLibraryCall(const std::string& call, bool before) {
  if (postContext == nullptr || !postContext->pointAfterPost || thisActor == nullptr) return;
  if (before) {
    workOfTask("called " + call);
    if (call == "UnregisterServer") checkWithdrawal();
  }
  const auto ticket = workerTicket();
  thisActor->block([] { return true; },
                   "goes on with task " + (ticket ? std::to_string(*ticket) : std::string("?")) +
                       (before ? " and calls " : " after ") + call +
                       (before ? "" : " returned"));
}

void Run::onLastReferenceDropped(const std::string& engine, std::size_t count) {
  lastReferencesDropped_ += count;
  report_.line("# " + engine + " let go of the last reference to " + std::to_string(count) +
               " event clients");
}

// Trace records: each posted step's task writes exactly one, with the step's operation as
// its message, before any work of the step that shows outside (a library call, a post, an
// observer called); no other task and nothing outside the tasks writes one.
std::optional<Ticket> Run::workerTicket() {
  const auto worker = worker_.lock();
  Ticket ticket = 0;
  if (worker && worker->runningTicket(ticket) && worker->isAoThread()) return ticket;
  return std::nullopt;
}

void Run::onRecord(const kiv::dml::Record& record) {
  if (disownedTicket_) {
    const auto worker = worker_.lock();
    Ticket running = 0;
    if (worker && worker->runningTicket(running) && running == *disownedTicket_) {
      onDisownedRecord(record);
      return;
    }
  }
  if (record.kind != kiv::dml::Record::Kind::Trace) return;  // fatal reports: see explorer.cpp
  const auto ticket = workerTicket();
  if (!ticket) {
    fail("a trace record was written outside every task of the worker: " +
         kiv::dml::formatRecord(record));
    return;
  }
  traces_[*ticket].push_back(record);
}

void Run::workOfTask(const std::string& what) {
  const auto ticket = workerTicket();
  if (!ticket) return;
  const TaskInfo& info = tasks_[*ticket];
  if (info.kind != TaskInfo::Kind::Step || !traces_[*ticket].empty()) return;
  if (workBeforeTrace_.count(*ticket) > 0) return;
  workBeforeTrace_[*ticket] = what;
  fail("task " + std::to_string(*ticket) + " (" + info.label + ") " + what +
       " before it wrote its trace record");
}

void Run::checkTraceRecords(Ticket ticket, const TaskInfo& info) {
  const std::vector<kiv::dml::Record>& records = traces_[ticket];
  const std::string task = "task " + std::to_string(ticket) + " (" + info.label + ")";
  if (info.kind != TaskInfo::Kind::Step) {
    if (!records.empty()) {
      fail(task + " wrote a trace record: " + kiv::dml::formatRecord(records.front()));
    }
    return;
  }
  const std::string operation = kiv::iface::qel2::stepName(info.step);
  const std::string function = "kiv::dvcprx::tarv::maintenance::Module::" + operation;
  const auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  if (records.size() != 1) {
    fail(task + " wrote " + std::to_string(records.size()) + " trace records, expected one");
    return;
  }
  const kiv::dml::Record& record = records.front();
  if (record.component != "TARV" || record.function != function || record.text != operation ||
      !endsWith(record.file, "module.cpp")) {
    fail(task + " wrote the trace record \"" + kiv::dml::formatRecord(record) +
         "\", expected component TARV, module.cpp, " + function + " and the message " +
         operation);
  }
}

// The terminate step: the Engine client goes before the registration is withdrawn, and the
// Server goes with the module's reference when nobody else holds it.
void Run::checkWithdrawal() {
  const auto ticket = workerTicket();
  if (!ticket) return;
  const TaskInfo& info = tasks_[*ticket];
  if (info.kind != TaskInfo::Kind::Step || info.step != Step::Terminate) return;
  if (kiv::tuifi::sessionHandles() > 0) {
    fail("task " + std::to_string(*ticket) + " (" + info.label + ") withdrew the broker "
         "registration while the module still held its engine session: the Engine client "
         "goes first");
  }
}

void Run::checkSessionHandles(const std::string& after) {
  std::size_t expected = 0;
  for (const Generation& generation : generations_) expected += generation.sessionHandle ? 1 : 0;
  const std::size_t held = kiv::tuifi::sessionHandles();
  if (held != expected) {
    fail("after " + after + " the module held " + std::to_string(held) +
         " engine session handles, but " + std::to_string(expected) +
         " Engine clients were connected");
  }
}

void Run::checkServerReleased(int generation) {
  for (const ComponentActor* component : components_) {
    if (component->holdsServer()) return;
  }
  if (const auto worker = worker_.lock()) {
    for (const Ticket queued : worker->queuedTickets()) {
      if (tasks_[queued].kind == TaskInfo::Kind::Subscription) return;  // it holds its Server
    }
  }
  if (!generations_[static_cast<std::size_t>(generation - 1)].server.expired()) {
    fail("the Server of init " + std::to_string(generation) + " outlived its terminate task "
         "although nobody else held it");
  }
}

// A step's task on a thread the active object disowns: init and register make their thread
// check before their trace record, the other five after it; the check's fatal report is
// Inner<Module::InnerData>::get's. The records, each compared whole (the file by its last
// components, the line not at all), are reported before the process stops.
bool Run::runsDisowned(Ticket ticket) {
  const auto& step = plan_.scenario.disownedStep;
  if (!step || disownedTicket_) return false;
  const TaskInfo& info = tasks_[ticket];
  if (info.kind != TaskInfo::Kind::Step || info.step != *step) return false;
  disownedTicket_ = ticket;
  report_.line("# task " + std::to_string(ticket) + " runs on a thread the active object disowns");
  return true;
}

void Run::onDisownedRecord(const kiv::dml::Record& record) {
  disownedRecords_.push_back(record);
  if (record.kind != kiv::dml::Record::Kind::Error || !record.fatal) return;
  struct Expected {
    bool trace;
    std::string file;
    std::string function;
    std::string text;
  };
  const Step step = *plan_.scenario.disownedStep;
  const std::string operation = kiv::iface::qel2::stepName(step);
  std::vector<Expected> expected;
  if (step != Step::Init && step != Step::Register) {
    expected.push_back({true, "module.cpp", "kiv::dvcprx::tarv::maintenance::Module::" + operation,
                        operation});
  }
  expected.push_back({false, "interfaces/ao/active_object.h",
                      "kiv::iface::ao::Inner<struct kiv::dvcprx::tarv::maintenance::Module::"
                      "InnerData>::get",
                      "fatal error 11504: Illegal access: active object thread required"});
  const auto matches = [](const kiv::dml::Record& actual, const Expected& wanted) {
    const std::string& file = actual.file;
    const bool fileMatches =
        file == wanted.file ||
        (file.size() > wanted.file.size() &&
         file.compare(file.size() - wanted.file.size(), wanted.file.size(), wanted.file) == 0 &&
         (file[file.size() - wanted.file.size() - 1] == '/' ||
          file[file.size() - wanted.file.size() - 1] == '\\'));
    return (actual.kind == kiv::dml::Record::Kind::Trace) == wanted.trace &&
           actual.component == "TARV" && fileMatches && actual.function == wanted.function &&
           actual.text == wanted.text;
  };
  bool same = disownedRecords_.size() == expected.size();
  for (std::size_t at = 0; same && at < expected.size(); ++at) {
    same = matches(disownedRecords_[at], expected[at]);
  }
  const std::string task = "the " + tasks_[*disownedTicket_].label + "'s task";
  if (same) {
    report_.line("X " + task + " off the worker stopped with the expected records");
    return;
  }
  std::string actualText;
  for (const kiv::dml::Record& written : disownedRecords_) {
    actualText += (actualText.empty() ? "" : " | ") + kiv::dml::formatRecord(written);
  }
  std::string expectedText;
  for (const Expected& wanted : expected) {
    expectedText += std::string(expectedText.empty() ? "" : " | ") +
                    (wanted.trace ? "TRC" : "SDS") + " TARV .../" + wanted.file + ":<line> " +
                    wanted.function + ": " + wanted.text;
  }
  fail(task + " off the worker wrote " + actualText + ", expected " + expectedText);
}

void Run::checkDisownedAtEnd() {
  const auto& step = plan_.scenario.disownedStep;
  if (!step) return;
  fail(std::string("the ") + kiv::iface::qel2::stepName(*step) + " step's task " +
       (disownedTicket_ ? "ran off the worker without stopping at its thread check"
                        : "never ran off the worker"));
}

// In every pass the observers are called in the order their subscription tasks listed them.
void Run::checkObserverOrder() {
  if (calls_ == expectedCalls_) return;
  std::size_t at = 0;
  while (at < calls_.size() && at < expectedCalls_.size() && calls_[at] == expectedCalls_[at]) {
    ++at;
  }
  const auto pass = [&](const std::vector<ObserverCall>& list, Ticket ticket) {
    std::string text;
    for (const ObserverCall& call : list) {
      if (call.ticket == ticket) text += (text.empty() ? "" : ", ") + observerNames_[call.observer];
    }
    return text;
  };
  const Ticket ticket = at < calls_.size() ? calls_[at].ticket : expectedCalls_[at].ticket;
  fail("task " + std::to_string(ticket) + " (" + tasks_[ticket].label + ") called " +
       pass(calls_, ticket) + " in this order, but they were listed as " +
       pass(expectedCalls_, ticket));
}

std::vector<std::size_t> Run::roundRobinOrder(const std::vector<std::size_t>& enabled) const {
  const std::size_t count = actors_.size();
  const std::size_t start = lastActor_ == kNoActor ? 0 : (lastActor_ + 1) % count;
  std::vector<std::size_t> order = enabled;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return (a + count - start) % count < (b + count - start) % count;
  });
  // The host's exit comes second whenever another actor can run: exiting at any point costs
  // one delay, and the schedule without delays exits at its end.
  const auto exitAt = std::find(order.begin(), order.end(), exitActor_);
  if (exitAt != order.end() && order.size() > 1) {
    order.erase(exitAt);
    order.insert(order.begin() + 1, exitActor_);
  }
  return order;
}

std::size_t Run::choose(std::size_t point, const std::vector<std::size_t>& order) {
  if (point < plan_.choices.size()) return plan_.choices[point];
  if (!plan_.pct) return order.front();
  // PCT: the enabled actor of the highest priority; at the i-th change point the chosen one
  // drops to priority i, below every initial priority.
  auto best = [&] {
    return *std::max_element(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return priority_[a] < priority_[b];
    });
  };
  for (std::size_t change = 0; change < changePoints_.size(); ++change) {
    if (changePoints_[change] == point) priority_[best()] = change + 1;
  }
  return best();
}

int Run::execute() {
  // Everything the module will use, in place before it is loaded.
  kiv::tuifi::resetEngine();
  kiv::ao_control::setManualActiveObjects(true);
  kiv::tuifi::setWaitHook([](const std::function<bool()>& ready) {
    if (thisActor == nullptr) {
      std::fprintf(stderr, "explorer: a stand-in waited outside every actor\n");
      std::abort();
    }
    thisActor->block(ready, "goes on in closeSession, the deliveries in flight are done");
  });
  kiv::tuifi::setCallHook([this](const kiv::tuifi::LibraryCall& call) {
    if (call.kind != kiv::tuifi::LibraryCall::Kind::CreateSession) return;
    const auto open = kiv::tuifi::openSessions();
    if (!open.empty() && activeGeneration_ > 0) {
      sessionGeneration_[open.back().serial] = activeGeneration_;
    }
  });
  kiv::tuifi::setCallPointHook(
      [this](kiv::tuifi::LibraryCall::Kind call, kiv::tuifi::CallPoint point) {
        onLibraryCall(kiv::tuifi::callName(call), point == kiv::tuifi::CallPoint::Before);
      });
  kiv::broker_control::setCallPointHook(
      [this](const char* call, kiv::broker_control::CallPoint point) {
        onLibraryCall(call, point == kiv::broker_control::CallPoint::Before);
      });
  kiv::dml::setTraceLevel(1);
  kiv::dml::setRecordSink([this](const kiv::dml::Record& record) { onRecord(record); });
  kiv::broker_control::setRegistrationListener([this](bool registered) {
    std::optional<Ticket> ticket;
    if (const auto worker = worker_.lock()) {
      Ticket running = 0;
      if (worker->runningTicket(running)) ticket = running;
    }
    const TaskInfo* info = ticket ? &tasks_[*ticket] : nullptr;
    const Step expectedStep = registered ? Step::Register : Step::Terminate;
    if (info == nullptr || info->kind != TaskInfo::Kind::Step || info->step != expectedStep) {
      fail(std::string("the broker registration was ") + (registered ? "made" : "withdrawn") +
           " outside the " + kiv::iface::qel2::stepName(expectedStep) + " step's task" +
           (info ? " (in task " + std::to_string(*ticket) + ", " + info->label + ")" : ""));
    }
    registeredGeneration_ = registered ? activeGeneration_ : 0;
    if (registered && activeGeneration_ > 0) {
      // The broker shares the ownership of the Server it holds, until the withdrawal.
      const std::weak_ptr<IMaintenanceBroker> server = IMaintenanceBroker::GetBroker();
      generations_[static_cast<std::size_t>(activeGeneration_ - 1)].server = server;
      if (server.expired()) {
        fail("the broker was given a reference to the Server that owns nothing");
      }
    }
    if (registered) subscribeProbe();
  });

  if (plan_.scenario.host.exit) {
    // Registered before the library loads: at exit it runs after the library's static
    // destructors, and before those registered earlier (the stand-ins', loaded with the
    // program).
    runOfThisProcess = this;
    if (std::atexit(goOnWithTheSchedule) != 0) {
      fail("the explorer's exit handler could not be registered");
      report_.line("E");
      return 1;
    }
  }
  library_ = std::make_unique<ModuleLibrary>(plan_.modulePath);
  module_ = library_->getModule("TARV_MAINTENANCE");
  const auto workers = kiv::ao_control::liveManualActiveObjects("TARV_MAINTENANCE");
  if (module_ == nullptr || workers.size() != 1) {
    fail("the module library did not make one module with one active object");
    report_.line("E");
    return 1;
  }
  worker_ = workers.front();
  workers.front()->setPostListener([this](Ticket ticket) { onPosted(ticket); });

  const Scenario& scenario = plan_.scenario;
  actors_.push_back(std::make_unique<FrameworkActor>(*this, 0, scenario.framework));
  actors_.push_back(std::make_unique<WorkerActor>(*this, 1));
  std::vector<ComponentActor*>& components = components_;
  for (std::size_t n = 0; n < scenario.components.size(); ++n) {
    auto actor = std::make_unique<ComponentActor>(*this, actors_.size(), n + 1,
                                                  scenario.components[n]);
    components.push_back(actor.get());
    actors_.push_back(std::move(actor));
  }
  for (std::size_t n = 0; n < scenario.engines.size(); ++n) {
    actors_.push_back(
        std::make_unique<EngineActor>(*this, actors_.size(), n + 1, scenario.engines[n]));
  }
  if (scenario.host.unload) {
    actors_.push_back(std::make_unique<HostActor>(*this, actors_.size(), scenario.host));
  } else if (scenario.host.exit) {
    exitActor_ = actors_.size();
    actors_.push_back(std::make_unique<ExitActor>(*this, exitActor_, scenario.host.after));
  }
  for (const auto& actor : actors_) {
    report_.line("A " + std::to_string(actor->index()) + " " + actor->name());
  }

  if (plan_.pct) {
    SplitMix64 random(plan_.seed);
    const std::size_t depth = plan_.pctDepth == 0 ? 1 : plan_.pctDepth;
    std::vector<std::size_t> initial(actors_.size());
    for (std::size_t i = 0; i < initial.size(); ++i) initial[i] = depth + i;
    for (std::size_t i = initial.size(); i > 1; --i) {
      std::swap(initial[i - 1], initial[static_cast<std::size_t>(random.below(i))]);
    }
    priority_ = initial;
    const std::size_t steps = plan_.pctSteps == 0 ? 1 : plan_.pctSteps;
    for (std::size_t change = 1; change < depth; ++change) {
      changePoints_.push_back(static_cast<std::size_t>(random.below(steps)));
    }
  }

  for (const auto& actor : actors_) actor->start();

  for (std::size_t point = 0;; ++point) {
    std::vector<std::size_t> enabled;
    for (const auto& actor : actors_) {
      if (actor->enabled()) enabled.push_back(actor->index());
    }
    if (enabled.empty()) break;
    const std::vector<std::size_t> order = roundRobinOrder(enabled);
    const std::size_t chosen = choose(point, order);
    if (std::find(order.begin(), order.end(), chosen) == order.end()) {
      fail("the schedule does not fit this scenario: at point " + std::to_string(point) +
           " actor " + std::to_string(chosen) + " cannot run");
      report_.line("E");
      std::fflush(nullptr);
      std::_Exit(1);  // the actors are parked mid-schedule: no orderly way out
    }
    Actor& actor = *actors_[chosen];
    std::string orderText;
    for (const std::size_t index : order) {
      orderText += (orderText.empty() ? "" : ",") + std::to_string(index);
    }
    report_.line("P " + std::to_string(point) + " " + std::to_string(chosen) + " " + orderText +
                 " " + actor.stepLabel());
    lastActor_ = chosen;
    // The worker's task starts here unless the worker goes on inside one it started earlier.
    if (chosen == 1 && !actor.blocked()) workerTask_ = worker_.lock()->queuedTickets().front();
    const auto before = countsNow();
    if (!baton_.handTo(chosen)) {
      fail("hang: " + actor.name() + " did not reach its next scheduling point");
      report_.line("E");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (chosen == exitActor_) checkAfterExit();
    // The framework's calls check their confirmations themselves. A step's task confirms its
    // step once, when it ends; nothing else confirms anything.
    if (chosen == 0 || !before) continue;
    std::optional<Step> expected;
    std::string during = actor.name() + "'s step";
    if (chosen == 1 && workerTask_ && !actor.blocked()) {
      const TaskInfo& info = tasks_[*workerTask_];
      if (info.kind == TaskInfo::Kind::Step) expected = info.step;
      during = "task " + std::to_string(*workerTask_) + " (" + info.label + ")";
      workerTask_.reset();
    }
    checkConfirmationDelta(*before, during, expected);
  }

  // Nobody can run: either everything is done, or somebody waits for what never comes.
  bool stuck = false;
  for (const auto& actor : actors_) {
    if (actor->blocked()) {
      fail("deadlock: " + actor->name() + " waits in " + actor->blockedStep() +
           " and no actor can end it");
      stuck = true;
    } else if (!actor->finished() && !actor->idleAtEnd()) {
      fail("deadlock: " + actor->name() + " waits for " + actor->waitingFor() +
           " and no actor can run");
      stuck = true;
    }
  }
  if (stuck) {
    report_.line("E");
    std::fflush(nullptr);
    std::_Exit(1);
  }

  for (ComponentActor* component : components) component->checkAvailable();
  checkEnd();
  checkDisownedAtEnd();

  std::ostringstream outcome;
  for (std::size_t observer = 0; observer < observers_.size(); ++observer) {
    outcome << observerNames_[observer] << "=";
    for (const Heard& heard : heard_[observer]) outcome << (heard.value ? 't' : 'f');
    outcome << "; ";
  }
  outcome << (libraryLoaded(plan_.modulePath) ? "library loaded" : "library unloaded") << "; "
          << (IMaintenanceBroker::GetBroker() ? "broker holds a Server" : "broker empty");
  if (lastReferencesDropped_ > 0) {
    outcome << "; an engine let go of an event client's last reference";
  }
  if (failures_.empty()) report_.line("O " + outcome.str());

  if (exiting_) {
    // The host is inside exit: the process ends there, with what the actors hold kept.
    report_.line("E");
    std::unique_lock<std::mutex> lock(exitMutex_);
    scheduleOver_ = true;
    exitChanged_.notify_all();
    exitChanged_.wait(lock, [] { return false; });
  }

  // What the actors still hold goes now, after the unload: a weak reference included.
  for (ComponentActor* component : components) component->letGo();
  for (const auto& actor : actors_) actor->stop();
  kiv::broker_control::setRegistrationListener(nullptr);
  kiv::broker_control::setCallPointHook(nullptr);
  kiv::dml::setRecordSink(nullptr);
  if (const auto worker = worker_.lock()) worker->setPostListener(nullptr);
  kiv::tuifi::setCallPointHook(nullptr);
  kiv::tuifi::setCallHook(nullptr);
  kiv::tuifi::setWaitHook(nullptr);
  report_.line("E");
  return failures_.empty() ? 0 : 1;
}

}  // namespace

int runSchedule(const Plan& plan, int reportFd) {
  Run run(plan, reportFd);
  try {
    return run.execute();
  } catch (const std::exception& error) {
    // Nothing of the schedule ran yet (the library could not be loaded, a thread not made).
    run.fail(std::string("the schedule could not run: ") + error.what());
    run.report().line("E");
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace kiv::explorer
