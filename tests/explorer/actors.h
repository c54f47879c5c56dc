// The actors of a schedule (scenario.h), each on a thread of its own that runs only while it
// holds the baton (scheduler.h). An actor knows its own next step and whether it can make it;
// what it needs of the rest of the schedule it asks the Stage, which the run provides.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_state.h"
#include "scheduler.h"
#include "tarvimaintenance.h"

namespace kiv::explorer {

// What an actor plays. The actors are numbered framework, worker, components, engines, host,
// as the report and a replayed schedule number them.
enum class Role { Framework, Worker, Component, Engine, UnloadingHost, ExitingHost };

// What posts made on a thread right now are: set by the actor around its call.
struct PostContext {
  TaskInfo info;
  std::deque<std::uint64_t> sessions;  // Event: one session per post, in the order of the calls
  // A post of the module's own, inside a task: the others may run before the task goes on.
  bool pointAfterPost = false;
};

// The post context of the calling thread, or null.
PostContext* currentPostContext();
// Sets the calling thread's post context for its lifetime.
class PostScope {
 public:
  explicit PostScope(PostContext& context);
  ~PostScope();
  PostScope(const PostScope&) = delete;
  PostScope& operator=(const PostScope&) = delete;

 private:
  PostContext* outer_;
};

// The rest of the schedule, as the actors see it.
class Stage {
 public:
  virtual Baton& baton() = 0;
  virtual RunState& state() = 0;
  virtual bool unloaded() const = 0;
  virtual bool frameworkHasCalled(Step step) const = 0;
  virtual bool frameworkDone() const = 0;
  virtual bool anyStepUnconfirmed() = 0;
  virtual std::size_t confirmations(Step step) = 0;
  virtual void callStep(Step step) = 0;
  virtual void unload() = 0;
  [[noreturn]] virtual void exitFromHost() = 0;
  // Whether the worker runs this task on a thread the active object disowns.
  virtual bool runsDisowned(Ticket ticket) = 0;
  virtual void afterTask(Ticket ticket) = 0;
  virtual std::size_t newObserver(const std::string& name) = 0;
  virtual std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceObserver> observer(
      std::size_t id) = 0;
  // The generation of the Server registered with the broker right now.
  virtual int registeredGeneration() const = 0;
  // An engine that let go of an event client's last reference.
  virtual void onLastReferenceDropped(const std::string& engine, std::size_t count) = 0;

 protected:
  ~Stage() = default;
};

class Actor {
 public:
  Actor(Stage& stage, Role role, std::size_t index, std::string name)
      : stage_(stage), role_(role), index_(index), name_(std::move(name)) {}
  virtual ~Actor() = default;

  Role role() const { return role_; }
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

  bool enabled();
  std::string stepLabel();

  void start();
  void stop();
  // The actor's thread, inside a stand-in's wait or at a point inside a task: lets the others
  // run until `ready` holds.
  void block(const std::function<bool()>& ready, const std::string& what);
  bool blocked() const { return static_cast<bool>(blockedUntil_); }
  const std::string& blockedStep() const { return blockedStep_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 protected:
  Stage& stage_;

 private:
  void threadBody();

  const Role role_;
  const std::size_t index_;
  const std::string name_;
  std::thread thread_;
  bool stopping_ = false;
  std::function<bool()> blockedUntil_;
  std::string blockedStep_;
};

// The actor whose thread calls, or null.
Actor* currentActor();

// component N: broker calls on a thread of its own.
class ComponentActor final : public Actor {
 public:
  ComponentActor(Stage& stage, std::size_t index, std::size_t number,
                 std::vector<ComponentOperation> operations);

  bool finished() const override { return next_ >= operations_.size(); }
  bool canRun() override;
  std::string nextStep() override;
  void runNext() override;

  // Its Server answers isAvailable while it holds it.
  void checkAvailable();
  // At the end: what it still holds goes, the weak reference last.
  void letGo() {
    server_.reset();
    weak_.reset();
  }
  bool holdsServer() const { return static_cast<bool>(server_); }

 private:
  void subscribe();

  const kiv::iface::tarvimaintenance::ComponentId number_;
  std::vector<ComponentOperation> operations_;
  const std::size_t observerId_;
  std::size_t next_ = 0;
  std::shared_ptr<kiv::iface::tarvimaintenance::IMaintenanceServer> server_;
  std::weak_ptr<kiv::iface::tarvimaintenance::IMaintenanceServer> weak_;
};

// The actors of `scenario`, numbered in the order of their roles.
struct Cast {
  std::vector<std::unique_ptr<Actor>> actors;
  std::vector<ComponentActor*> components;
  std::optional<std::size_t> exitingHost;  // its number
};
Cast castOf(Stage& stage, const Scenario& scenario);

}  // namespace kiv::explorer
