#include <stdexcept>

#include "scenario.h"

namespace kiv::explorer {
namespace {

using kiv::iface::tuifi::ConnectionMode_Online;
using kiv::iface::tuifi::ConnectionStatus_Connected;
using kiv::iface::tuifi::ConnectionStatus_Lost;
using kiv::tuifi::Event;
using A = ComponentAction;

std::vector<Step> fullLifecycle() {
  return {kiv::iface::qel2::kLifecycleOrder.begin(), kiv::iface::qel2::kLifecycleOrder.end()};
}

// The framework's order from `first` to `last`, both included.
std::vector<Step> stepsFromTo(Step first, Step last) {
  std::vector<Step> steps;
  bool inside = false;
  for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
    if (step == first) inside = true;
    if (inside) steps.push_back(step);
    if (step == last) break;
  }
  return steps;
}

std::vector<Scenario> makeScenarios() {
  std::vector<Scenario> all;

  // (a) Two components subscribing around the prepare and the stop step, one engine firing
  // around the connect and the disconnect step, and the host's unload at the end.
  all.push_back(Scenario{
      "lifecycle",
      "the fourteen steps; component 1 subscribes around prepare, component 2 around stop and "
      "keeps a weak reference; one engine fires three events around connect and disconnect; "
      "the host unloads at the end",
      fullLifecycle(),
      {{{A::Subscribe, Step::StartupExternal}, {A::GetServer, {}}, {A::DropServer, {}}},
       {{A::GetServer, Step::Start}, {A::Subscribe, {}}, {A::KeepWeakOnly, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Register},
        {Event::sessionEvent(), Step::Prepare},
        {Event::connectionStatus(ConnectionStatus_Connected), Step::InfraStop}}},
      {true, {}}});

  // (b) Terminate without disconnect: the session stays open with the module's event clients,
  // while events and subscriptions are still in flight.
  std::vector<Step> noDisconnect = fullLifecycle();
  noDisconnect.erase(noDisconnect.begin() + 12);  // disconnectModule
  all.push_back(Scenario{
      "terminate-without-disconnect",
      "every step but disconnect; two components subscribe and hold the Server around the "
      "terminate step; one engine fires before and around terminate; the host unloads at the end",
      noDisconnect,
      {{{A::GetServer, Step::Connect}, {A::Subscribe, Step::InfraStop}, {A::DropServer, {}}},
       {{A::Subscribe, Step::InfraStop}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), Step::InfraStop},
        {Event::connectionStatus(ConnectionStatus_Lost), {}}}},
      {true, {}}});

  // (c) The host unloads without a terminate step while components still hold the Server, one
  // of them only weakly, and the engine still delivers.
  all.push_back(Scenario{
      "unload-without-terminate",
      "init to start, no stop, disconnect or terminate; component 1 keeps its Server, component "
      "2 keeps a weak reference; one engine fires around the unload; the host unloads when the "
      "framework is done",
      stepsFromTo(Step::Init, Step::Start),
      {{{A::GetServer, Step::Register}, {A::Subscribe, {}}, {A::CheckAvailable, Step::Start}},
       {{A::GetServer, Step::Prepare}, {A::KeepWeakOnly, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), Step::Start},
        {Event::connectionStatus(ConnectionStatus_Connected), {}}}},
      {true, {}}});

  // (d) Disconnect, connect again and disconnect: a fresh session with fresh event clients,
  // events around both disconnects.
  std::vector<Step> reconnect = stepsFromTo(Step::Init, Step::Disconnect);
  reconnect.push_back(Step::Connect);
  reconnect.push_back(Step::Disconnect);
  reconnect.push_back(Step::Terminate);
  all.push_back(Scenario{
      "reconnect",
      "the steps to disconnect, then connect and disconnect again, then terminate; one component "
      "subscribes around prepare; one engine fires around the first disconnect and the second "
      "connect; the host unloads at the end",
      reconnect,
      {{{A::Subscribe, Step::StartupExternal}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Prepare},
        {Event::connectionStatus(ConnectionStatus_Connected), Step::InfraStop},
        {Event::sessionEvent(), Step::Disconnect}}},
      {true, {}}});

  // The host unloads early, as soon as the init step is confirmed: before the register step
  // the library goes for real, after it the library stays; the framework stops there.
  all.push_back(Scenario{
      "unload-early",
      "the fourteen steps, cut short by the host's unload once init is confirmed; one component "
      "subscribes and holds the Server; one engine fires after init",
      fullLifecycle(),
      {{{A::Subscribe, Step::Init}, {A::GetServer, {}}, {A::KeepWeakOnly, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Init}, {Event::sessionEvent(), {}}}},
      {true, Step::Init}});

  // A second init while the first objects are registered and connected.
  all.push_back(Scenario{
      "second-init",
      "init, register, connect, then a second init and the rest of the lifecycle; one component "
      "subscribes and holds the first Server; one engine fires throughout",
      {Step::Init, Step::Register, Step::Connect, Step::Init, Step::Register, Step::Connect,
       Step::Prepare, Step::Stop, Step::Disconnect, Step::Terminate},
      {{{A::GetServer, Step::Register},
        {A::Subscribe, {}},
        {A::CheckAvailable, {}},
        {A::DropServer, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), {}},
        {Event::connectionStatus(ConnectionStatus_Connected), {}}}},
      {true, {}}});

  // (e) The whole lifecycle with three components and two engines, for random schedules.
  all.push_back(Scenario{
      "lifecycle-large",
      "the fourteen steps; three components that subscribe, hold, weaken and drop the Server; "
      "two engines with four events each, session and start-up events; the host unloads at the "
      "end",
      fullLifecycle(),
      {{{A::Subscribe, Step::Register}, {A::GetServer, {}}, {A::DropServer, {}}},
       {{A::GetServer, Step::Connect}, {A::Subscribe, {}}, {A::KeepWeakOnly, {}}},
       {{A::Subscribe, Step::Prepare}, {A::GetServer, {}}, {A::CheckAvailable, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Register},
        {Event::sessionEvent(), {}},
        {*Event::startupValue(1, 4), {}},
        {Event::connectionStatus(ConnectionStatus_Connected), {}}},
       {{Event::connectionStatus(ConnectionStatus_Lost), Step::Connect},
        {Event::startupEvent6(11, "tray 2 empty"), {}},
        {Event::sessionEvent(), Step::Stop},
        {Event::connectionMode(ConnectionMode_Online), {}}}},
      {true, {}}});

  // The host exits at any point: between any two steps of the others, and inside a task after
  // any post the module makes there; whatever was in flight goes on while the process ends.
  all.push_back(Scenario{
      "exit-anywhere",
      "the fourteen steps; component 1 subscribes and holds the Server; one engine fires around "
      "connect and prepare; the host calls exit(0) at any point",
      fullLifecycle(),
      {{{A::Subscribe, Step::Register}, {A::GetServer, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), Step::Prepare}}},
      {false, {}, true}});

  // The host exits while connected: the session open, events and a subscription in flight.
  all.push_back(Scenario{
      "exit-connected",
      "init to start, no stop, disconnect or terminate; component 1 subscribes and keeps a weak "
      "reference; one engine fires three events from connect on; the host calls exit(0) at any "
      "point from the connect step on",
      stepsFromTo(Step::Init, Step::Start),
      {{{A::Subscribe, Step::Connect}, {A::GetServer, {}}, {A::KeepWeakOnly, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::connectionStatus(ConnectionStatus_Connected), {}},
        {Event::sessionEvent(), {}}}},
      {false, Step::Connect, true}});

  // Steps the framework calls before any init and after the terminate step: they find no
  // objects, do nothing and are confirmed; a component and an engine act throughout.
  std::vector<Step> outside = {Step::Register, Step::Connect, Step::Prepare};
  const std::vector<Step> whole = stepsFromTo(Step::Init, Step::Terminate);
  outside.insert(outside.end(), whole.begin(), whole.end());
  for (const Step step :
       {Step::Register, Step::Connect, Step::Prepare, Step::Disconnect, Step::Terminate}) {
    outside.push_back(step);
  }
  all.push_back(Scenario{
      "steps-outside-init",
      "register, connect and prepare before any init, the fourteen steps, then register, "
      "connect, prepare, disconnect and terminate again; one component subscribes before init "
      "and around prepare; one engine fires from the first connect on, around start and around "
      "the end; the host unloads at the end",
      outside,
      {{{A::Subscribe, {}},
        {A::Subscribe, Step::StartupExternal},
        {A::GetServer, {}},
        {A::DropServer, Step::InfraStop}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::connectionStatus(ConnectionStatus_Connected), Step::Start},
        {Event::sessionEvent(), Step::InfraStop}}},
      {true, {}}});

  // One observer subscribed twice: listed twice, it hears every pass twice.
  all.push_back(Scenario{
      "double-subscription",
      "the fourteen steps; component 1 subscribes its observer twice from the register step "
      "on; one engine fires three events from connect on; the host unloads at the end",
      fullLifecycle(),
      {{{A::Subscribe, Step::Register}, {A::Subscribe, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), {}},
        {Event::connectionStatus(ConnectionStatus_Connected), {}}}},
      {true, {}}});

  // Connected but never registered: no Server is ever reachable, the session is.
  all.push_back(Scenario{
      "connect-without-register",
      "init, connect, prepare, stop, disconnect, terminate, no register step; one component "
      "looks for the broker; one engine fires from connect on; the host unloads at the end",
      {Step::Init, Step::Connect, Step::Prepare, Step::Stop, Step::Disconnect, Step::Terminate},
      {{{A::Subscribe, Step::Init}, {A::GetServer, {}}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), {}}}},
      {true, {}}});

  // The engine lets its references go late, after the close: the last reference to an event
  // client may go on the engine's thread, after the module let go of its own.
  all.push_back(Scenario{
      "engine-releases-last",
      "init to terminate; one component subscribes at register; one engine fires from connect "
      "on, then once the disconnect step was called, and lets its references to the clients "
      "of that event go only from the terminate step on; the host unloads at the end",
      stepsFromTo(Step::Init, Step::Terminate),
      {{{A::Subscribe, Step::Register}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Connect},
        {Event::sessionEvent(), Step::Disconnect, Step::Terminate}}},
      {true, {}}});

  // The connect step's task on a thread the active object disowns: its trace record, then the
  // guarded data's fatal report, each compared whole, while a subscription and an event are
  // in flight.
  Scenario offTheWorker{
      "connect-off-the-worker",
      "init, register, connect; the worker runs the connect step's task on a thread the active "
      "object disowns, which ends in the fatal report of the module's guarded data after the "
      "step's trace record; one component subscribes and one engine fires from register on",
      {Step::Init, Step::Register, Step::Connect},
      {{{A::Subscribe, Step::Register}}},
      {{{Event::connectionMode(ConnectionMode_Online), Step::Register}}},
      {}};
  offTheWorker.disownedStep = Step::Connect;
  all.push_back(offTheWorker);

  return all;
}

}  // namespace

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = makeScenarios();
  return all;
}

const Scenario& scenarioNamed(const std::string& name) {
  std::string known;
  for (const Scenario& scenario : scenarios()) {
    if (scenario.name == name) return scenario;
    known += (known.empty() ? "" : ", ") + scenario.name;
  }
  throw std::invalid_argument("unknown scenario \"" + name + "\" (known: " + known + ")");
}

const char* componentActionName(ComponentAction action) {
  switch (action) {
    case ComponentAction::GetServer:
      return "getServer";
    case ComponentAction::Subscribe:
      return "subscribe";
    case ComponentAction::DropServer:
      return "lets its Server go";
    case ComponentAction::KeepWeakOnly:
      return "keeps only a weak reference";
    case ComponentAction::DropWeak:
      return "lets its weak reference go";
    case ComponentAction::CheckAvailable:
      return "isAvailable";
  }
  return "unknown action";
}

}  // namespace kiv::explorer
