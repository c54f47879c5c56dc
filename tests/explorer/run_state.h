// What the parts of one schedule share: the report and its failures, the module and its
// worker, the tasks posted so far and what each of them is, the framework's step calls and the
// observers' names. The actors, the model and the checks each see it; none of them owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle.h"
#include "manual_active_object.h"
#include "report.h"
#include "scenario.h"

namespace kiv::explorer {

using kiv::ao_control::ManualActiveObject;
using kiv::ao_control::Ticket;
using kiv::tuifi::EventKind;

constexpr std::size_t kStepCount = kiv::iface::qel2::kLifecycleOrder.size();
using StepCounts = std::array<std::size_t, kStepCount>;

inline std::size_t stepIndex(Step step) { return static_cast<std::size_t>(step); }

// The seven steps the module overrides: their work is a posted task.
bool isPostedStep(Step step);

// An event as the steps and task labels name it: ConnectionMode(2).
std::string eventLabel(const kiv::tuifi::Event& event);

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

  bool isStep(Step which) const { return kind == Kind::Step && step == which; }
};

class RunState {
 public:
  explicit RunState(int reportFd) : report(reportFd) {}

  void fail(const std::string& message) {
    failures.push_back(message);
    report.line("F " + message);
  }
  // The confirmations of every step right now; none once the module instance is gone.
  std::optional<StepCounts> countsNow() const;
  // The task the worker runs on its own thread right now.
  std::optional<Ticket> workerTicket() const;
  // "task 7 (connect step)".
  std::string taskText(Ticket ticket) {
    return "task " + std::to_string(ticket) + " (" + tasks[ticket].label + ")";
  }

  Report report;
  std::vector<std::string> failures;
  kiv::iface::qel2::IModule* module = nullptr;
  bool moduleGone = false;  // the library was really unloaded: the module instance is gone
  std::weak_ptr<ManualActiveObject> worker;
  std::map<Ticket, TaskInfo> tasks;
  StepCounts called{};                     // the framework's calls of each step
  std::vector<std::string> observerNames;  // observers 0.. in order of creation
};

}  // namespace kiv::explorer
