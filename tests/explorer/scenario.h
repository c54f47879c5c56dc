// Scenarios of the schedule explorer: the actors that play the module's surroundings and the
// operations each of them makes, in order. A schedule interleaves them.
//
// Actors, in the order the explorer numbers them:
//   framework    the lifecycle steps, each after the previous one was confirmed
//   worker       the module's active object: runs the oldest queued task
//   component N  broker calls on a thread of its own: getServer, subscribe, let the Server go
//   engine N     engine events, each delivered in three steps (take, call, release)
//   host         unloads the module library, or calls exit(0) at a point of the schedule
// An operation may wait for the framework to have called a step first ("after"), so that a
// scenario can place an actor around a point of the lifecycle; within that, every order is
// the explorer's to choose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine_simulator.h"
#include "lifecycle.h"

namespace kiv::explorer {

using kiv::iface::qel2::Step;

enum class ComponentAction {
  GetServer,       // asks the broker for the Server and keeps the reference
  Subscribe,       // subscribes its observer through the broker
  DropServer,      // lets its Server reference go
  KeepWeakOnly,    // keeps only a weak reference to its Server
  DropWeak,        // lets its weak reference go
  CheckAvailable,  // asks its Server isAvailable
};

struct ComponentOperation {
  ComponentAction action;
  std::optional<Step> after;  // not before the framework has called this step
};

struct EngineOperation {
  kiv::tuifi::Event event;
  std::optional<Step> after;
  // Lets its references go late, not before the framework has called this step: closeSession
  // does not wait for it once the call has returned, and the release may come after the module
  // let go of the clients, dropping an event client's last reference on the engine's thread.
  std::optional<Step> releaseAfter = std::nullopt;
};

struct HostPlan {
  bool unload = false;
  // Unloads once the framework has called this step and every step called is confirmed, and
  // the framework then stops; without it, after the framework's last step was confirmed.
  // With `exit`: may exit from then on.
  std::optional<Step> after;
  // Instead of unloading: calls exit(0) at any point the scheduler chooses (see schedule_run.h).
  bool exit = false;
};

struct Scenario {
  std::string name;
  std::string description;
  std::vector<Step> framework;  // called in this order, each after the previous confirmation
  std::vector<std::vector<ComponentOperation>> components;
  std::vector<std::vector<EngineOperation>> engines;
  HostPlan host;
  // The worker runs the task of this step's first call on a thread the active object disowns:
  // the step's thread check stops the process with its fatal report, whose whole text, and
  // the trace record before it where the step writes one first, the explorer knows.
  std::optional<Step> disownedStep = std::nullopt;
};

// The named scenarios: "lifecycle", "terminate-without-disconnect", "unload-without-terminate",
// "reconnect", "unload-early", "second-init", "lifecycle-large", "exit-anywhere",
// "exit-connected", "steps-outside-init", "double-subscription", "connect-without-register",
// "engine-releases-last", "connect-off-the-worker".
const std::vector<Scenario>& scenarios();
// The scenario called `name`; throws std::invalid_argument naming the known ones otherwise.
const Scenario& scenarioNamed(const std::string& name);

const char* componentActionName(ComponentAction action);

}  // namespace kiv::explorer
