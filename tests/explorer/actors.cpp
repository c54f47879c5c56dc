// The actors of a schedule (actors.h).
#include "actors.h"

#include <algorithm>

#include "engine_steps.h"

namespace kiv::explorer {
namespace {

using kiv::iface::tarvimaintenance::IMaintenanceBroker;

// Says on whose behalf the current thread is posting; null outside any PostScope. Being per
// thread, the context of one actor is not seen by another.
thread_local PostContext* postContext = nullptr;
thread_local Actor* thisActor = nullptr;

// framework: the lifecycle steps in order, each once the previous one was confirmed.
class FrameworkActor final : public Actor {
 public:
  FrameworkActor(Stage& stage, std::size_t index, std::vector<Step> steps)
      : Actor(stage, Role::Framework, index, "framework"), steps_(std::move(steps)) {}

  // An unloaded library ends the sequence early, even with steps left.
  bool finished() const override { return next_ >= steps_.size() || stage_.unloaded(); }
  bool canRun() override {
    if (next_ == 0) return true;
    const Step previous = steps_[next_ - 1];
    // Counts are compared because a step may occur more than once: if the previous step has been
    // called twice, one confirmation is not enough and the next step waits for the second.
    return stage_.confirmations(previous) >= calls_[stepIndex(previous)];
  }
  std::string nextStep() override { return kiv::iface::qel2::stepName(steps_[next_]); }
  void runNext() override {
    // From here on next_ - 1 is the step called last, the one canRun and waitingFor look up.
    const Step step = steps_[next_++];
    ++calls_[stepIndex(step)];
    stage_.callStep(step);
  }
  std::string waitingFor() const override {
    // Needs next_ > 0. That holds whenever this actor waits, as canRun lets the first step go
    // without condition.
    return std::string("the confirmation of ") + kiv::iface::qel2::stepName(steps_[next_ - 1]);
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  StepCounts calls_{};
};

// worker: the module's active object, one task per step.
class WorkerActor final : public Actor {
 public:
  WorkerActor(Stage& stage, std::size_t index) : Actor(stage, Role::Worker, index, "worker") {}

  // The worker cannot know whether more tasks will come, so it never reports itself finished;
  // idleAtEnd marks an empty queue at the end as acceptable.
  bool finished() const override { return false; }
  bool idleAtEnd() const override { return true; }
  bool canRun() override {
    // The stage holds the active object weakly. Once it is gone, the worker simply cannot run.
    const auto worker = stage_.state().worker.lock();
    return worker && worker->pendingTasks() > 0;
  }
  std::string nextStep() override {
    const auto worker = stage_.state().worker.lock();
    // Relies on canRun having just been true: neither the pointer nor the queue is checked here.
    const Ticket ticket = worker->queuedTickets().front();
    return "runs task " + std::to_string(ticket) + " (" + stage_.state().tasks[ticket].label + ")";
  }
  void runNext() override {
    const auto worker = stage_.state().worker.lock();
    if (!worker) return;
    const std::vector<Ticket> queued = worker->queuedTickets();
    if (queued.empty()) return;
    // Taken before the run, because the task's ticket is needed for runsDisowned and afterTask,
    // and the front of the queue may be another task by then.
    const Ticket ticket = queued.front();
    // Describes tasks that get posted while this one runs. For ticket 7 they carry the label
    // "posted by task 7".
    PostContext context{{TaskInfo::Kind::Internal, Step::Init, 0, 0, EventKind::SessionEvent, 0,
                         "posted by task " + std::to_string(ticket)},
                        {},
                        true};
    {
      // The braces end the scope before afterTask, so only the task itself runs under this
      // context.
      const PostScope scope(context);
      if (stage_.runsDisowned(ticket)) {
        worker->runOneDisowned();  // ends in the fatal report: the process stops there
      } else {
        worker->runOne();
      }
    }
    stage_.afterTask(ticket);
  }
};

// engine N: events, each in three steps.
class EngineActor final : public Actor {
 public:
  EngineActor(Stage& stage, std::size_t index, std::size_t number,
              std::vector<EngineOperation> operations)
      : Actor(stage, Role::Engine, index, "engine " + std::to_string(number)),
        operations_(std::move(operations)) {}

  bool finished() const override { return next_ >= operations_.size(); }
  // `after` holds back only the Take and `releaseAfter` only the Release; a Call may follow its
  // Take at any time. With `after` set to Init, the references are not taken until the framework
  // has called Init.
  bool canRun() override {
    const EngineOperation& operation = operations_[next_];
    if (phase_ == Phase::Release && operation.releaseAfter) {
      return stage_.frameworkHasCalled(*operation.releaseAfter);
    }
    return phase_ != Phase::Take || !operation.after || stage_.frameworkHasCalled(*operation.after);
  }
  std::string nextStep() override {
    const std::string event = eventLabel(operations_[next_].event);
    switch (phase_) {
      case Phase::Take:
        return "takes its references to the clients for " + event;
      case Phase::Call:
        return "calls " + event;
      case Phase::Release:
        break;
    }
    return "lets its references go after " + event +
           (operations_[next_].releaseAfter ? " (late: the close does not wait for it)" : "");
  }
  void runNext() override {
    switch (phase_) {
      case Phase::Take:
        take();
        return;
      case Phase::Call:
        call();
        return;
      case Phase::Release:
        release();
        return;
    }
  }

 private:
  enum class Phase { Take, Call, Release };

  void take() {
    const EngineOperation& operation = operations_[next_];
    // The delivery object lives across all three turns. With releaseAfter set it counts as in
    // flight only until the call returns, so a close does not wait for the late release; otherwise
    // it counts until the release.
    delivery_ = std::make_unique<kiv::tuifi::SteppedDelivery>(
        operation.event, operation.releaseAfter ? kiv::tuifi::InFlight::UntilCallReturns
                                                : kiv::tuifi::InFlight::UntilRelease);
    sessions_ = delivery_->take();
    phase_ = Phase::Call;
  }
  void call() {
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
    {
      // The context covers just the call into the clients; it is a local, so the scope must not
      // outlive this function.
      const PostScope scope(context);
      delivery_->call();
    }
    phase_ = Phase::Release;
  }
  void release() {
    const std::size_t last = delivery_->release();
    // A count above zero is passed on with the engine's name, so the stage knows which actor let
    // the last references go.
    if (last > 0) stage_.onLastReferenceDropped(name(), last);
    delivery_.reset();
    phase_ = Phase::Take;
    // Moves on only here, after the third turn, so the phases before it all look at the same
    // operation.
    ++next_;
  }

  std::vector<EngineOperation> operations_;
  std::size_t next_ = 0;
  Phase phase_ = Phase::Take;
  std::unique_ptr<kiv::tuifi::SteppedDelivery> delivery_;
  std::vector<std::uint64_t> sessions_;
};

// host: unloads the module library.
class UnloadingHostActor final : public Actor {
 public:
  UnloadingHostActor(Stage& stage, std::size_t index, HostPlan plan)
      : Actor(stage, Role::UnloadingHost, index, "host"), plan_(std::move(plan)) {}

  bool finished() const override { return done_; }
  bool canRun() override {
    // Without a chosen step the unload waits for the whole lifecycle. In both cases it is held
    // back while a called step still lacks its confirmation.
    const bool due = plan_.after ? stage_.frameworkHasCalled(*plan_.after) : stage_.frameworkDone();
    return due && !stage_.anyStepUnconfirmed();
  }
  std::string nextStep() override { return "unloads the module library"; }
  void runNext() override {
    done_ = true;
    stage_.unload();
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
class ExitingHostActor final : public Actor {
 public:
  ExitingHostActor(Stage& stage, std::size_t index, std::optional<Step> after)
      : Actor(stage, Role::ExitingHost, index, "host"), after_(after) {}

  bool finished() const override { return done_; }
  // Without a step to wait for, the exit is possible from the very first turn.
  bool canRun() override { return !after_ || stage_.frameworkHasCalled(*after_); }
  std::string nextStep() override { return "calls exit(0)"; }
  void runNext() override {
    // Set before the call, since other actors go on while the exit is under way and this one must
    // already count as finished.
    done_ = true;
    stage_.exitFromHost();
  }

 private:
  std::optional<Step> after_;
  bool done_ = false;
};

}  // namespace

PostContext* currentPostContext() { return postContext; }

// Scopes nest: the earlier context is kept and put back at the end. Only the address is stored, so
// the context has to outlive the scope, and both ends must run on the same thread.
PostScope::PostScope(PostContext& context) : outer_(postContext) { postContext = &context; }
PostScope::~PostScope() { postContext = outer_; }

Actor* currentActor() { return thisActor; }

// A blocked actor stands in the middle of a step, so its own condition alone decides. finished()
// speaks of the next step and may already be true, as when the framework blocks inside its last
// step.
bool Actor::enabled() {
  if (blockedUntil_) return blockedUntil_();
  return !finished() && canRun();
}

std::string Actor::stepLabel() {
  if (blockedUntil_) return name_ + ": " + blockedStep_;
  return name_ + ": " + nextStep();
}

// Separate from the constructor because the thread calls the virtual runNext, which needs the
// derived object to be complete.
void Actor::start() {
  thread_ = std::thread([this] { threadBody(); });
}

// One turn runs one step. The thread touches the schedule only between awaitTurn and giveBack.
void Actor::threadBody() {
  thisActor = this;
  for (;;) {
    stage_.baton().awaitTurn(index_);
    // Looked at only after a turn was granted, which is why stop has to hand over the baton to end
    // the thread.
    if (stopping_) {
      stage_.baton().giveBack();
      return;
    }
    runNext();
    stage_.baton().giveBack();
  }
}

// Does nothing if the thread was never started or is already joined. The flag is set before the
// baton is handed over, so the thread finds it when it wakes. Expects the actor to be waiting
// between steps, not inside block.
void Actor::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  stage_.baton().handTo(index_);
  thread_.join();
}

// Called by the actor's own thread in the middle of a step. The condition and label are set before
// the baton goes back, because enabled and stepLabel read them while this thread waits. They are
// cleared once the turn returns, and the step continues where it stopped.
void Actor::block(const std::function<bool()>& ready, const std::string& what) {
  blockedUntil_ = ready;
  blockedStep_ = what;
  stage_.baton().giveBack();
  stage_.baton().awaitTurn(index_);
  blockedUntil_ = nullptr;
  blockedStep_.clear();
}

ComponentActor::ComponentActor(Stage& stage, std::size_t index, std::size_t number,
                               std::vector<ComponentOperation> operations)
    : Actor(stage, Role::Component, index, "component " + std::to_string(number)),
      number_(static_cast<kiv::iface::tarvimaintenance::ComponentId>(number)),
      operations_(std::move(operations)),
      observerId_(stage.newObserver(name())) {}

bool ComponentActor::canRun() {
  const auto& after = operations_[next_].after;
  return !after || stage_.frameworkHasCalled(*after);
}

std::string ComponentActor::nextStep() {
  const ComponentAction action = operations_[next_].action;
  std::string label = componentActionName(action);
  if (action == ComponentAction::GetServer || action == ComponentAction::Subscribe) {
    // The broker is looked up for the label only. runNext looks it up again and quietly does
    // nothing if there is none.
    if (!IMaintenanceBroker::GetBroker()) label += " (no broker registered: does nothing)";
  }
  return label;
}

void ComponentActor::runNext() {
  const ComponentAction action = operations_[next_++].action;
  switch (action) {
    case ComponentAction::GetServer:
      // Without a broker server_ keeps what it held before.
      if (const auto broker = IMaintenanceBroker::GetBroker()) server_ = broker->getServer(number_);
      return;
    case ComponentAction::Subscribe:
      subscribe();
      return;
    case ComponentAction::DropServer:
      server_.reset();
      return;
    case ComponentAction::KeepWeakOnly:
      // The weak reference must be taken before the strong one is dropped. If server_ was empty,
      // weak_ becomes empty as well.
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

void ComponentActor::subscribe() {
  const auto broker = IMaintenanceBroker::GetBroker();
  if (!broker) return;
  // Anything posted during the subscription is put down to this observer and to the generation
  // registered at this moment.
  PostContext context{
      {TaskInfo::Kind::Subscription, Step::Init, observerId_, stage_.registeredGeneration(),
       EventKind::SessionEvent, 0, "subscription of " + name()},
      {}};
  const PostScope scope(context);
  broker->subscribe(number_, stage_.observer(observerId_));
}

void ComponentActor::checkAvailable() {
  // A component that holds no server passes this check without testing anything.
  if (server_ && !server_->isAvailable()) {
    stage_.state().fail("the Server answered isAvailable false while " + name() + " held it");
  }
}

// Each actor's index is its place in the vector, since the baton is handed over by index. With two
// components, one engine and a host, the framework is 0, the worker 1, the components 2 and 3, the
// engine 4 and the host 5.
Cast castOf(Stage& stage, const Scenario& scenario) {
  Cast cast;
  std::vector<std::unique_ptr<Actor>>& actors = cast.actors;
  actors.push_back(std::make_unique<FrameworkActor>(stage, actors.size(), scenario.framework));
  actors.push_back(std::make_unique<WorkerActor>(stage, actors.size()));
  for (std::size_t n = 0; n < scenario.components.size(); ++n) {
    auto actor =
        std::make_unique<ComponentActor>(stage, actors.size(), n + 1, scenario.components[n]);
    // The plain pointer is taken before the move and stays valid, because moving a unique_ptr does
    // not move the actor. It is good only as long as the cast's list of actors owns it.
    cast.components.push_back(actor.get());
    actors.push_back(std::move(actor));
  }
  for (std::size_t n = 0; n < scenario.engines.size(); ++n) {
    actors.push_back(
        std::make_unique<EngineActor>(stage, actors.size(), n + 1, scenario.engines[n]));
  }
  // At most one host joins: if a plan asks for both, unloading wins over exiting.
  if (scenario.host.unload) {
    actors.push_back(std::make_unique<UnloadingHostActor>(stage, actors.size(), scenario.host));
  } else if (scenario.host.exit) {
    // The size before the push is the index the host is about to get.
    cast.exitingHost = actors.size();
    actors.push_back(std::make_unique<ExitingHostActor>(stage, actors.size(), scenario.host.after));
  }
  return cast;
}

}  // namespace kiv::explorer
