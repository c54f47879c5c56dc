// The checks of one schedule: what the module did, observed through the stand-ins' hooks, the
// observers and the trace records, against the reference model (model.h). Each broken
// invariant is a failure with a message of its own (RunState::fail); the run calls each check
// at the point of the schedule it belongs to.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dus_control.h"
#include "model.h"
#include "run_state.h"

namespace kiv::explorer {

class Checks {
 public:
  // `disownedStep`: the step whose first task the worker runs on a thread the active object
  // disowns (Scenario::disownedStep).
  Checks(RunState& state, const ModuleModel& model, std::optional<Step> disownedStep)
      : state_(state), model_(model), disownedStep_(disownedStep) {}

  // What happens, as it happens.
  void addObserver() { heard_.emplace_back(); }
  void observerHeard(std::size_t observer, bool value);
  void record(const kiv::dml::Record& record);
  // The task the worker runs did `what`, which shows outside the task.
  void workOfTask(const std::string& what);
  void registration(bool registered);
  void registeredServerOwns(bool owns);

  // Around the steps of the schedule.
  void confirmationDelta(const StepCounts& before, const std::string& during,
                         std::optional<Step> expectedStep);
  void brokerHolds(const std::string& after);
  void traceRecords(Ticket ticket, const TaskInfo& info);
  void sessionHandles(const std::string& after);
  // Nobody but the module held the Server of `generation` at its terminate task.
  void serverReleased(int generation);
  void withdrawal();
  // Every step call confirmed exactly once so far; `when` ends the message.
  void callsConfirmed(const std::string& when);
  void unload(bool loaded);
  // After the host's exit point: `going` names the actors that still had something to do.
  void instanceAtExit(const std::string& going);

  // Whether the worker runs this task off its thread: then its records are checked whole.
  bool disownedTask(Ticket ticket);

  // After the last step.
  void atEnd(std::thread::id workerThread);
  void disownedAtEnd();

  const std::vector<Heard>& heard(std::size_t observer) const { return heard_[observer]; }

 private:
  void observers();
  void checkObserver(std::size_t observer);
  void observerOrder();
  void lastHeard();
  void disownedRecord(const kiv::dml::Record& record);

  RunState& state_;
  const ModuleModel& model_;
  const std::optional<Step> disownedStep_;

  std::vector<std::vector<Heard>> heard_;  // per observer
  std::vector<ObserverCall> calls_;        // every observer call, in order
  // Trace records of each task, and the tasks that did work before theirs.
  std::map<Ticket, std::vector<kiv::dml::Record>> traces_;
  std::map<Ticket, std::string> workBeforeTrace_;
  // The task run off the worker, and the records it wrote.
  std::optional<Ticket> disownedTicket_;
  std::vector<kiv::dml::Record> disownedRecords_;
};

}  // namespace kiv::explorer
