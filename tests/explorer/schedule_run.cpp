// One schedule in this process (schedule_run.h): the run puts the parts together and drives
// them. The actors (actors.h) pass one baton (scheduler.h), the scheduler chooses who runs at
// each point, the model (model.h) says what the module must do, and the checks (checks.h)
// compare what it did. The stand-ins' hooks tell the run what happens between the points.
#include "schedule_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>

#include "actors.h"
#include "broker_control.h"
#include "checks.h"
#include "dus_control.h"
#include "engine_steps.h"
#include "model.h"
#include "module_library.h"
#include "run_state.h"
#include "scheduler.h"
#include "tarvimaintenance.h"

namespace kiv::explorer {
namespace {

using kiv::iface::qel2::ModuleLibrary;
using kiv::iface::tarvimaintenance::IMaintenanceBroker;
using kiv::iface::tarvimaintenance::IMaintenanceObserver;

// The child ends here, its report ended: the actors are parked mid-schedule, so there is no
// orderly way out.
[[noreturn]] void endNow(RunState& state) {
  state.report.line("E");
  std::fflush(nullptr);
  std::_Exit(1);
}

// The host's exit (ExitingHostActor): the host's thread calls exit(0), and from inside the exit
// handlers the schedule goes on until the controller says it is over.
class ExitGate {
 public:
  [[noreturn]] void exitNow() {
    exiting_ = true;
    std::exit(0);
  }
  bool exiting() const { return exiting_; }
  // From inside the exit handlers: waits until the schedule is over.
  void waitUntilOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return over_; });
  }
  // The controller: the schedule is over; the process ends in the host's exit.
  [[noreturn]] void over() {
    std::unique_lock<std::mutex> lock(mutex_);
    over_ = true;
    changed_.notify_all();
    changed_.wait(lock, [] { return false; });
    std::abort();  // the wait never ends
  }

 private:
  std::atomic<bool> exiting_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;  // under mutex_
};

class Run;

// An observer of the explorer's: tells the run what it hears.
class RecordingObserver : public IMaintenanceObserver {
 public:
  RecordingObserver(Run& run, std::size_t id) : run_(run), id_(id) {}
  void onMaintenanceFlag(bool value) override;

 private:
  Run& run_;
  std::size_t id_;
};

class Run final : public Stage {
 public:
  Run(const Plan& plan, int reportFd)
      : plan_(plan), state_(reportFd), checks_(state_, model_, plan.scenario.disownedStep) {}
  ~Run();

  int execute();
  void heard(std::size_t observer, bool value) { checks_.observerHeard(observer, value); }
  // The host's exit, from inside the exit handlers: the schedule goes on.
  void goOnWhileExiting();

  // Stage.
  Baton& baton() override { return baton_; }
  RunState& state() override { return state_; }
  bool unloaded() const override { return unloaded_; }
  bool frameworkHasCalled(Step step) const override { return state_.called[stepIndex(step)] > 0; }
  bool frameworkDone() const override { return actorIn(Role::Framework).finished(); }
  bool anyStepUnconfirmed() override;
  std::size_t confirmations(Step step) override;
  void callStep(Step step) override;
  void unload() override;
  [[noreturn]] void exitFromHost() override;
  bool runsDisowned(Ticket ticket) override { return checks_.disownedTask(ticket); }
  void afterTask(Ticket ticket) override;
  std::size_t newObserver(const std::string& name) override;
  std::shared_ptr<IMaintenanceObserver> observer(std::size_t id) override { return observers_[id]; }
  int registeredGeneration() const override { return model_.registeredGeneration(); }
  void onLastReferenceDropped(const std::string& engine, std::size_t count) override;

 private:
  // Phases of the schedule.
  void installHooks();
  void removeHooks();
  bool loadModule();
  void runPoints();
  void runPoint(std::size_t point);
  void checkNobodyStuck();
  std::string outcome() const;

  // What happens between the points.
  void onPosted(Ticket ticket);
  void onLibraryCall(const std::string& call, bool before);
  void onRegistration(bool registered);
  void subscribeProbe();
  void checkAfterExit();

  const Actor& actorIn(Role role) const {
    return **std::find_if(cast_.actors.begin(), cast_.actors.end(),
                          [&](const auto& actor) { return actor->role() == role; });
  }

  const Plan& plan_;
  Baton baton_;
  Cast cast_;
  std::unique_ptr<Chooser> chooser_;
  std::unique_ptr<ModuleLibrary> library_;  // goes after what the model and checks keep of it
  RunState state_;
  ModuleModel model_;
  Checks checks_;
  bool unloaded_ = false;
  std::vector<std::shared_ptr<RecordingObserver>> observers_;
  std::size_t probes_ = 0;
  std::size_t lastReferencesDropped_ = 0;  // event clients an engine let go of last
  std::optional<Ticket> workerTask_;       // the task the worker is inside of
  ExitGate exit_;
};

void RecordingObserver::onMaintenanceFlag(bool value) { run_.heard(id_, value); }

// The run whose host may exit; the exit handler below goes on with its schedule.
Run* runOfThisProcess = nullptr;

void goOnWithTheSchedule() {
  if (runOfThisProcess != nullptr) runOfThisProcess->goOnWhileExiting();
}

Run::~Run() {
  if (runOfThisProcess == this) runOfThisProcess = nullptr;
}

int Run::execute() {
  installHooks();
  if (plan_.scenario.host.exit) {
    // Registered before the library loads: at exit it runs after the library's static
    // destructors, and before those registered earlier (the stand-ins', loaded with the
    // program).
    runOfThisProcess = this;
    if (std::atexit(goOnWithTheSchedule) != 0) {
      state_.fail("the explorer's exit handler could not be registered");
      state_.report.line("E");
      return 1;
    }
  }
  if (!loadModule()) {
    state_.fail("the module library did not make one module with one active object");
    state_.report.line("E");
    return 1;
  }
  cast_ = castOf(*this, plan_.scenario);
  for (const auto& actor : cast_.actors) {
    state_.report.line("A " + std::to_string(actor->index()) + " " + actor->name());
  }
  chooser_ = std::make_unique<Chooser>(plan_, cast_.actors.size(), cast_.exitingHost);
  for (const auto& actor : cast_.actors) actor->start();

  runPoints();
  checkNobodyStuck();
  for (ComponentActor* component : cast_.components) component->checkAvailable();
  checks_.atEnd(actorIn(Role::Worker).threadId());
  checks_.disownedAtEnd();
  if (state_.failures.empty()) state_.report.line("O " + outcome());
  if (exit_.exiting()) {
    // The host is inside exit: the process ends there, with what the actors hold kept.
    state_.report.line("E");
    exit_.over();
  }

  // What the actors still hold goes now, after the unload: a weak reference included.
  for (ComponentActor* component : cast_.components) component->letGo();
  for (const auto& actor : cast_.actors) actor->stop();
  removeHooks();
  state_.report.line("E");
  return state_.failures.empty() ? 0 : 1;
}

// Everything the module will use, in place before it is loaded.
void Run::installHooks() {
  kiv::tuifi::resetEngine();
  kiv::ao_control::setManualActiveObjects(true);
  kiv::tuifi::setWaitHook([](const std::function<bool()>& ready) {
    if (currentActor() == nullptr) {
      std::fprintf(stderr, "explorer: a stand-in waited outside every actor\n");
      std::abort();
    }
    currentActor()->block(ready, "goes on in closeSession, the deliveries in flight are done");
  });
  kiv::tuifi::setCallHook([this](const kiv::tuifi::LibraryCall& call) {
    if (call.kind != kiv::tuifi::LibraryCall::Kind::CreateSession) return;
    const auto open = kiv::tuifi::openSessions();
    if (!open.empty()) model_.sessionCreated(open.back().serial);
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
  kiv::dml::setRecordSink([this](const kiv::dml::Record& record) { checks_.record(record); });
  kiv::broker_control::setRegistrationListener(
      [this](bool registered) { onRegistration(registered); });
}

void Run::removeHooks() {
  kiv::broker_control::setRegistrationListener(nullptr);
  kiv::broker_control::setCallPointHook(nullptr);
  kiv::dml::setRecordSink(nullptr);
  if (const auto worker = state_.worker.lock()) worker->setPostListener(nullptr);
  kiv::tuifi::setCallPointHook(nullptr);
  kiv::tuifi::setCallHook(nullptr);
  kiv::tuifi::setWaitHook(nullptr);
}

bool Run::loadModule() {
  library_ = std::make_unique<ModuleLibrary>(plan_.modulePath);
  state_.module = library_->getModule("TARV_MAINTENANCE");
  const auto workers = kiv::ao_control::liveManualActiveObjects("TARV_MAINTENANCE");
  if (state_.module == nullptr || workers.size() != 1) return false;
  state_.worker = workers.front();
  workers.front()->setPostListener([this](Ticket ticket) { onPosted(ticket); });
  return true;
}

void Run::runPoints() {
  for (std::size_t point = 0;; ++point) {
    std::vector<std::size_t> enabled;
    for (const auto& actor : cast_.actors) {
      if (actor->enabled()) enabled.push_back(actor->index());
    }
    if (enabled.empty()) return;
    const std::vector<std::size_t> order = chooser_->order(enabled);
    const std::size_t chosen = chooser_->choose(point, order);
    if (std::find(order.begin(), order.end(), chosen) == order.end()) {
      state_.fail("the schedule does not fit this scenario: at point " + std::to_string(point) +
                  " actor " + std::to_string(chosen) + " cannot run");
      endNow(state_);
    }
    std::string orderText;
    for (const std::size_t index : order) {
      orderText += (orderText.empty() ? "" : ",") + std::to_string(index);
    }
    state_.report.line("P " + std::to_string(point) + " " + std::to_string(chosen) + " " +
                       orderText + " " + cast_.actors[chosen]->stepLabel());
    chooser_->ran(chosen);
    runPoint(chosen);
  }
}

// The chosen actor's step, and the confirmations it made.
void Run::runPoint(std::size_t chosen) {
  Actor& actor = *cast_.actors[chosen];
  const bool workerStartsTask = actor.role() == Role::Worker && !actor.blocked();
  // The worker's task starts here unless the worker goes on inside one it started earlier.
  if (workerStartsTask) workerTask_ = state_.worker.lock()->queuedTickets().front();
  const auto before = state_.countsNow();
  if (!baton_.handTo(chosen)) {
    state_.fail("hang: " + actor.name() + " did not reach its next scheduling point");
    endNow(state_);
  }
  if (actor.role() == Role::ExitingHost) checkAfterExit();
  // The framework's calls check their confirmations themselves. A step's task confirms its
  // step once, when it ends; nothing else confirms anything.
  if (actor.role() == Role::Framework || !before) return;
  std::optional<Step> expected;
  std::string during = actor.name() + "'s step";
  if (actor.role() == Role::Worker && workerTask_ && !actor.blocked()) {
    const TaskInfo& info = state_.tasks[*workerTask_];
    if (info.kind == TaskInfo::Kind::Step) expected = info.step;
    during = state_.taskText(*workerTask_);
    workerTask_.reset();
  }
  checks_.confirmationDelta(*before, during, expected);
}

// Nobody can run: either everything is done, or somebody waits for what never comes.
void Run::checkNobodyStuck() {
  bool stuck = false;
  for (const auto& actor : cast_.actors) {
    if (actor->blocked()) {
      state_.fail("deadlock: " + actor->name() + " waits in " + actor->blockedStep() +
                  " and no actor can end it");
      stuck = true;
    } else if (!actor->finished() && !actor->idleAtEnd()) {
      state_.fail("deadlock: " + actor->name() + " waits for " + actor->waitingFor() +
                  " and no actor can run");
      stuck = true;
    }
  }
  if (stuck) endNow(state_);
}

// What the schedule ended with: what every observer heard, the library, the broker.
std::string Run::outcome() const {
  std::ostringstream outcome;
  for (std::size_t observer = 0; observer < observers_.size(); ++observer) {
    outcome << state_.observerNames[observer] << "=";
    for (const Heard& heard : checks_.heard(observer)) outcome << (heard.value ? 't' : 'f');
    outcome << "; ";
  }
  outcome << (ModuleLibrary::isLoaded(plan_.modulePath) ? "library loaded" : "library unloaded")
          << "; " << (IMaintenanceBroker::GetBroker() ? "broker holds a Server" : "broker empty");
  if (lastReferencesDropped_ > 0) {
    outcome << "; an engine let go of an event client's last reference";
  }
  return outcome.str();
}

bool Run::anyStepUnconfirmed() {
  const auto counts = state_.countsNow();
  if (!counts) return false;
  for (std::size_t step = 0; step < kStepCount; ++step) {
    if ((*counts)[step] < state_.called[step]) return true;
  }
  return false;
}

std::size_t Run::confirmations(Step step) {
  const auto counts = state_.countsNow();
  return counts ? (*counts)[stepIndex(step)] : 0;
}

void Run::callStep(Step step) {
  const auto before = state_.countsNow();
  ++state_.called[stepIndex(step)];
  PostContext context{{TaskInfo::Kind::Step, step, 0, 0, EventKind::SessionEvent, 0,
                       std::string(kiv::iface::qel2::stepName(step)) + " step"},
                      {}};
  {
    const PostScope scope(context);
    kiv::iface::qel2::callStep(*state_.module, step);
  }
  // A posted step is confirmed later by its task; the framework's own steps confirm at once.
  if (before) {
    checks_.confirmationDelta(*before,
                              std::string("the call of ") + kiv::iface::qel2::stepName(step),
                              isPostedStep(step) ? std::nullopt : std::optional<Step>(step));
  }
}

void Run::afterTask(Ticket ticket) {
  const TaskInfo info = state_.tasks[ticket];
  const int terminated = info.isStep(Step::Terminate) ? model_.activeGeneration() : 0;
  model_.taskRan(ticket, info);
  if (info.isStep(Step::Stop)) subscribeProbe();
  const std::string after = "task " + std::to_string(ticket) + " (" + info.label + ")";
  checks_.brokerHolds(after);
  checks_.traceRecords(ticket, info);
  checks_.sessionHandles(after);
  const bool componentHolds =
      std::any_of(cast_.components.begin(), cast_.components.end(),
                  [](const ComponentActor* component) { return component->holdsServer(); });
  if (terminated > 0 && !componentHolds) checks_.serverReleased(terminated);
}

std::size_t Run::newObserver(const std::string& name) {
  const std::size_t id = observers_.size();
  observers_.push_back(std::make_shared<RecordingObserver>(*this, id));
  state_.observerNames.push_back(name);
  checks_.addObserver();
  model_.addObserver();
  return id;
}

// The explorer's own observer, subscribed at the register step and again after the stop step,
// so that every change of the flag while a Server is registered reaches somebody.
void Run::subscribeProbe() {
  const auto broker = IMaintenanceBroker::GetBroker();
  if (!broker) return;
  const std::size_t id = newObserver("probe " + std::to_string(++probes_));
  PostContext context{{TaskInfo::Kind::Subscription, Step::Init, id, model_.activeGeneration(),
                       EventKind::SessionEvent, 0, "subscription of " + state_.observerNames[id]},
                      {}};
  const PostScope scope(context);
  broker->subscribe(0, observers_[id]);
}

void Run::onRegistration(bool registered) {
  checks_.registration(registered);
  model_.registrationChanged(registered);
  if (registered && model_.activeGeneration() > 0) {
    const std::weak_ptr<IMaintenanceBroker> server = IMaintenanceBroker::GetBroker();
    model_.registeredServer(server);
    checks_.registeredServerOwns(!server.expired());
  }
  if (registered) subscribeProbe();
}

void Run::onPosted(Ticket ticket) {
  PostContext* const context = currentPostContext();
  TaskInfo info;
  if (context != nullptr) {
    info = context->info;
    if (info.kind == TaskInfo::Kind::Event) {
      if (context->sessions.empty()) {
        info.kind = TaskInfo::Kind::Internal;
        info.label += " (to no session the explorer knows)";
      } else {
        info.session = context->sessions.front();
        context->sessions.pop_front();
        info.label += " to session " + std::to_string(info.session);
      }
    }
  } else {
    info.label = "posted outside every actor";
  }
  const bool pointAfterPost = context != nullptr && context->pointAfterPost;
  if (pointAfterPost) checks_.workOfTask("posted task " + std::to_string(ticket));
  state_.tasks[ticket] = info;
  if (pointAfterPost && currentActor() != nullptr) {
    currentActor()->block([] { return true; }, "goes on with its task after posting task " +
                                                   std::to_string(ticket) + " (" + info.label +
                                                   ")");
  }
}

// Library call points: the module's calls into the engine and broker libraries inside a task
// (Connect, createSession, registerEngineStartupClient, closeSession, RegisterServer,
// UnregisterServer), each a point before and after the call, where the others may run.
void Run::onLibraryCall(const std::string& call, bool before) {
  const PostContext* const context = currentPostContext();
  if (context == nullptr || !context->pointAfterPost || currentActor() == nullptr) return;
  if (before) {
    checks_.workOfTask("called " + call);
    if (call == "UnregisterServer") checks_.withdrawal();
  }
  const auto ticket = state_.workerTicket();
  currentActor()->block(
      [] { return true; },
      "goes on with task " + (ticket ? std::to_string(*ticket) : std::string("?")) +
          (before ? " and calls " : " after ") + call + (before ? "" : " returned"));
}

void Run::onLastReferenceDropped(const std::string& engine, std::size_t count) {
  lastReferencesDropped_ += count;
  state_.report.line("# " + engine + " let go of the last reference to " + std::to_string(count) +
                     " event clients");
}

void Run::unload() {
  checks_.callsConfirmed(" before the unload");
  library_->unload();
  unloaded_ = true;
  const bool loaded = ModuleLibrary::isLoaded(plan_.modulePath);
  state_.moduleGone = !loaded;
  checks_.unload(loaded);
}

void Run::exitFromHost() { exit_.exitNow(); }

void Run::goOnWhileExiting() {
  if (!exit_.exiting()) return;  // the child's own end, after its schedule
  // The host's step ends here; the controller schedules the others and says when it is done.
  baton_.giveBack();
  exit_.waitUntilOver();
}

void Run::checkAfterExit() {
  if (state_.countsNow()) return;
  std::string going;
  for (const auto& actor : cast_.actors) {
    if (actor->role() == Role::ExitingHost) continue;
    if (actor->enabled() || (!actor->finished() && !actor->idleAtEnd())) {
      going += (going.empty() ? "" : ", ") + actor->name();
    }
  }
  checks_.instanceAtExit(going);
}

}  // namespace

int runSchedule(const Plan& plan, int reportFd) {
  Run run(plan, reportFd);
  try {
    return run.execute();
  } catch (const std::exception& error) {
    // Nothing of the schedule ran yet (the library could not be loaded, a thread not made).
    run.state().fail(std::string("the schedule could not run: ") + error.what());
    endNow(run.state());
  }
}

}  // namespace kiv::explorer
