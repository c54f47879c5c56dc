// What the parts of one schedule share (run_state.h).
#include "run_state.h"

#include <exception>

namespace kiv::explorer {

// Answers questions about the running schedule from live objects: step confirmations are read from
// the module, and the current task from the worker. Both queries return an empty optional when
// there is nothing to read.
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

std::optional<StepCounts> RunState::countsNow() const {
  if (module == nullptr || moduleGone) return std::nullopt;
  StepCounts counts{};
  try {
    for (const Step step : kiv::iface::qel2::kLifecycleOrder) {
      counts[stepIndex(step)] = kiv::iface::qel2::confirmationCount(*module, step);
    }
  } catch (const std::exception&) {
    // One failing count discards the whole set, so callers never see a partly filled array.
    return std::nullopt;
  }
  return counts;
}

std::optional<Ticket> RunState::workerTicket() const {
  const auto active = worker.lock();
  Ticket ticket = 0;
  // The locked pointer keeps the worker alive through both calls. A task running while the caller
  // is on a thread the active object disowns gives no ticket.
  if (active && active->runningTicket(ticket) && active->isAoThread()) return ticket;
  return std::nullopt;
}

}  // namespace kiv::explorer
