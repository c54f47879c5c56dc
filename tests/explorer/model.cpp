// The reference model of the module (model.h).
#include "model.h"

namespace kiv::explorer {

// Works out from the worker's tasks, taken in the order they ran, which observer calls are due.
// Steps open, change and close generations, and subscriptions add observers to the generation they
// went through. An event finds its generation through the session map, so sessionCreated must
// record a session before its events are handled. The prepare step and a changed flag both end in
// pass, which fills the per-observer lists and the overall call list.
void ModuleModel::taskRan(Ticket ticket, const TaskInfo& info) {
  switch (info.kind) {
    case TaskInfo::Kind::Step:
      stepRan(ticket, info.step);
      return;
    case TaskInfo::Kind::Subscription:
      if (info.generation > 0) {
        // This generation need not be the active one. An observer added after its stop step stays
        // listed, since stop clears only those present when it runs.
        generations_[static_cast<std::size_t>(info.generation - 1)].observers.push_back(
            info.observer);
      }
      return;
    case TaskInfo::Kind::Event:
      eventHandled(ticket, info);
      return;
    case TaskInfo::Kind::Internal:
      return;
  }
}

void ModuleModel::stepRan(Ticket ticket, Step step) {
  Generation* const current = active();
  switch (step) {
    case Step::Init:
      if (current) {
        current->engineAlive = false;  // the module's reference was its only one
        current->sessionHandle = false;
      }
      // Growing the vector may move its elements and leave `current` dangling, so the old
      // generation is updated first.
      generations_.emplace_back();
      activeGeneration_ = static_cast<int>(generations_.size());
      return;
    case Step::Register:
      if (current) {
        brokerGeneration_ = activeGeneration_;
        handedOut_ = true;
      }
      return;
    case Step::Connect:
      if (current) {
        handedOut_ = true;
        current->sessionHandle = true;
      }
      return;
    case Step::Prepare:
      // The flag is passed on even when no event has changed it, so observers then hear the
      // initial false.
      if (current) pass(ticket, *current, current->flag);
      return;
    case Step::Stop:
      if (current) {
        for (const std::size_t observer : current->observers) droppedBy_[observer] = ticket;
        current->observers.clear();
      }
      return;
    case Step::Disconnect:
      if (current) current->sessionHandle = false;
      return;
    case Step::Terminate:
      if (current) {
        current->engineAlive = false;
        current->sessionHandle = false;
        brokerGeneration_ = 0;  // the broker's registration is withdrawn, whoever's it is
        // The generation itself stays in the list, but later steps find none active and change
        // nothing until another init.
        activeGeneration_ = 0;
      }
      return;
    default:
      return;
  }
}

void ModuleModel::eventHandled(Ticket ticket, const TaskInfo& info) {
  if (!kiv::tuifi::isSessionEvent(info.event)) return;  // the module installs no handler
  const auto found = sessionGeneration_.find(info.session);
  if (found == sessionGeneration_.end()) return;
  Generation& generation = generations_[static_cast<std::size_t>(found->second - 1)];
  if (!generation.engineAlive) return;
  const bool value = info.event != EventKind::SessionEvent;
  // Recorded before the comparison, so a repeated value counts as handled although nobody is
  // called. With the flag still false, a handled SessionEvent sets lastHandled to false and stops
  // there.
  generation.lastHandled = value;
  if (generation.flag == value) return;
  generation.flag = value;
  pass(ticket, generation, value);
}

// Every listed observer hears `value` in task `ticket`, in the order listed.
void ModuleModel::pass(Ticket ticket, const Generation& generation, bool value) {
  for (const std::size_t observer : generation.observers) {
    // addObserver must have made this entry, as the index is unchecked. An observer listed twice
    // gets two entries here and two calls.
    expected_[observer].push_back(Heard{value, ticket});
    expectedCalls_.push_back(ObserverCall{ticket, observer});
  }
}

void ModuleModel::sessionCreated(std::uint64_t serial) {
  if (activeGeneration_ > 0) sessionGeneration_[serial] = activeGeneration_;
}

void ModuleModel::registrationChanged(bool registered) {
  registeredGeneration_ = registered ? activeGeneration_ : 0;
}

void ModuleModel::registeredServer(
    std::weak_ptr<kiv::iface::tarvimaintenance::IMaintenanceBroker> server) {
  if (activeGeneration_ > 0) {
    generations_[static_cast<std::size_t>(activeGeneration_ - 1)].server = std::move(server);
  }
}

std::size_t ModuleModel::connectedClients() const {
  std::size_t connected = 0;
  // Replaced and terminated generations are counted too, each at most once.
  for (const Generation& generation : generations_) connected += generation.sessionHandle ? 1 : 0;
  return connected;
}

std::optional<Ticket> ModuleModel::droppedBy(std::size_t observer) const {
  const auto found = droppedBy_.find(observer);
  if (found == droppedBy_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kiv::explorer
