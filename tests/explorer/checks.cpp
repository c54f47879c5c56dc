// The checks of one schedule (checks.h).
#include "checks.h"

#include <algorithm>

#include "engine_simulator.h"
#include "engine_steps.h"
#include "tarvimaintenance.h"

namespace kiv::explorer {
namespace {

using kiv::iface::qel2::kLifecycleOrder;
using kiv::iface::qel2::stepName;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string heardText(const std::vector<Heard>& list) {
  std::string text;
  for (const Heard& heard : list) {
    text += (text.empty() ? "" : " ") + std::string(heard.value ? "true" : "false") + "@" +
            (heard.ticket ? std::to_string(*heard.ticket) : std::string("?"));
  }
  return text.empty() ? std::string("nothing") : text;
}

}  // namespace

void Checks::observerHeard(std::size_t observer, bool value) {
  const Heard heard{value, state_.workerTicket()};
  const std::string& name = state_.observerNames[observer];
  if (!heard.ticket) {
    state_.fail(name + " was called off the module's worker thread");
  } else {
    workOfTask("called " + name);
    calls_.push_back(ObserverCall{*heard.ticket, observer});
  }
  heard_[observer].push_back(heard);
}

// Trace records: each posted step's task writes exactly one, with the step's operation as
// its message, before any work of the step that shows outside (a library call, a post, an
// observer called); no other task and nothing outside the tasks writes one.
void Checks::record(const kiv::dml::Record& record) {
  if (disownedTicket_) {
    const auto worker = state_.worker.lock();
    Ticket running = 0;
    if (worker && worker->runningTicket(running) && running == *disownedTicket_) {
      disownedRecord(record);
      return;
    }
  }
  if (record.kind != kiv::dml::Record::Kind::Trace) return;  // fatal reports: see explorer.cpp
  const auto ticket = state_.workerTicket();
  if (!ticket) {
    state_.fail("a trace record was written outside every task of the worker: " +
                kiv::dml::formatRecord(record));
    return;
  }
  traces_[*ticket].push_back(record);
}

void Checks::workOfTask(const std::string& what) {
  const auto ticket = state_.workerTicket();
  if (!ticket) return;
  const TaskInfo& info = state_.tasks[*ticket];
  if (info.kind != TaskInfo::Kind::Step || !traces_[*ticket].empty()) return;
  if (workBeforeTrace_.count(*ticket) > 0) return;
  workBeforeTrace_[*ticket] = what;
  state_.fail(state_.taskText(*ticket) + " " + what + " before it wrote its trace record");
}

void Checks::traceRecords(Ticket ticket, const TaskInfo& info) {
  const std::vector<kiv::dml::Record>& records = traces_[ticket];
  const std::string task = "task " + std::to_string(ticket) + " (" + info.label + ")";
  if (info.kind != TaskInfo::Kind::Step) {
    if (!records.empty()) {
      state_.fail(task + " wrote a trace record: " + kiv::dml::formatRecord(records.front()));
    }
    return;
  }
  const std::string operation = stepName(info.step);
  const std::string function = "kiv::dvcprx::tarv::maintenance::Module::" + operation;
  if (records.size() != 1) {
    state_.fail(task + " wrote " + std::to_string(records.size()) + " trace records, expected one");
    return;
  }
  const kiv::dml::Record& record = records.front();
  if (record.component != "TARV" || record.function != function || record.text != operation ||
      !endsWith(record.file, "module.cpp")) {
    state_.fail(task + " wrote the trace record \"" + kiv::dml::formatRecord(record) +
                "\", expected component TARV, module.cpp, " + function + " and the message " +
                operation);
  }
}

// The broker registration is made by the register step's task and withdrawn by the terminate
// step's.
void Checks::registration(bool registered) {
  std::optional<Ticket> ticket;
  if (const auto worker = state_.worker.lock()) {
    Ticket running = 0;
    if (worker->runningTicket(running)) ticket = running;
  }
  const TaskInfo* info = ticket ? &state_.tasks[*ticket] : nullptr;
  const Step expectedStep = registered ? Step::Register : Step::Terminate;
  if (info == nullptr || !info->isStep(expectedStep)) {
    state_.fail(std::string("the broker registration was ") + (registered ? "made" : "withdrawn") +
                " outside the " + stepName(expectedStep) + " step's task" +
                (info ? " (in task " + std::to_string(*ticket) + ", " + info->label + ")" : ""));
  }
}

// The broker shares the ownership of the Server it holds, until the withdrawal.
void Checks::registeredServerOwns(bool owns) {
  if (!owns) state_.fail("the broker was given a reference to the Server that owns nothing");
}

// A step's task confirms its step once, when it ends; nothing else confirms anything.
void Checks::confirmationDelta(const StepCounts& before, const std::string& during,
                               std::optional<Step> expectedStep) {
  const auto after = state_.countsNow();
  if (!after) return;
  for (const Step step : kLifecycleOrder) {
    const std::size_t index = stepIndex(step);
    const std::size_t expected = before[index] + (expectedStep == step ? 1 : 0);
    if ((*after)[index] != expected) {
      state_.fail(std::string("step ") + stepName(step) + " was confirmed " +
                  std::to_string((*after)[index] - before[index]) + " times during " + during +
                  ", expected " + std::to_string(expected - before[index]));
    }
  }
}

void Checks::brokerHolds(const std::string& after) {
  const bool registered =
      static_cast<bool>(kiv::iface::tarvimaintenance::IMaintenanceBroker::GetBroker());
  if (registered != (model_.brokerGeneration() > 0)) {
    state_.fail(std::string("the broker ") + (registered ? "held a Server" : "held no Server") +
                " after " + after +
                ", but a Server is held exactly from the register task to "
                "the terminate task");
  }
}

// The terminate step: the Engine client goes before the registration is withdrawn.
void Checks::withdrawal() {
  const auto ticket = state_.workerTicket();
  if (!ticket) return;
  const TaskInfo& info = state_.tasks[*ticket];
  if (!info.isStep(Step::Terminate)) return;
  if (kiv::tuifi::sessionHandles() > 0) {
    state_.fail(state_.taskText(*ticket) +
                " withdrew the broker registration while the module "
                "still held its engine session: the Engine client goes first");
  }
}

void Checks::sessionHandles(const std::string& after) {
  const std::size_t expected = model_.connectedClients();
  const std::size_t held = kiv::tuifi::sessionHandles();
  if (held != expected) {
    state_.fail("after " + after + " the module held " + std::to_string(held) +
                " engine session handles, but " + std::to_string(expected) +
                " Engine clients were connected");
  }
}

// The Server goes with the module's reference at the terminate task when nobody else holds
// it: no component (the caller knows) and no queued subscription.
void Checks::serverReleased(int generation) {
  if (const auto worker = state_.worker.lock()) {
    for (const Ticket queued : worker->queuedTickets()) {
      if (state_.tasks[queued].kind == TaskInfo::Kind::Subscription) return;  // holds its Server
    }
  }
  if (!model_.generation(generation).server.expired()) {
    state_.fail("the Server of init " + std::to_string(generation) +
                " outlived its terminate "
                "task although nobody else held it");
  }
}

void Checks::callsConfirmed(const std::string& when) {
  const auto counts = state_.countsNow();
  if (!counts) return;
  for (const Step step : kLifecycleOrder) {
    const std::size_t index = stepIndex(step);
    if ((*counts)[index] != state_.called[index]) {
      state_.fail(std::string("step ") + stepName(step) + " was called " +
                  std::to_string(state_.called[index]) + " times and confirmed " +
                  std::to_string((*counts)[index]) + " times" + when);
    }
  }
}

// The host's unload leaves the library loaded exactly when the module handed something out.
void Checks::unload(bool loaded) {
  if (model_.handedOut() && !loaded) {
    state_.fail(
        "the library was unloaded at the host's unload although the module had handed "
        "out its Server or its event clients");
  } else if (!model_.handedOut() && loaded) {
    state_.fail(
        "the library stayed loaded at the host's unload although the module had handed "
        "out nothing");
  }
}

// Right after the exit handlers before the explorer's: the module instance must still be
// there (registered with the framework) while any other actor has something left to do.
void Checks::instanceAtExit(const std::string& going) {
  if (state_.countsNow()) return;
  if (!going.empty()) {
    state_.fail("the module instance was destroyed at exit while " + going + " still had to go on");
  }
}

void Checks::atEnd(std::thread::id workerThread) {
  if (const auto counts = state_.countsNow()) {
    for (const Step step : kLifecycleOrder) {
      const std::size_t index = stepIndex(step);
      if ((*counts)[index] != state_.called[index]) {
        state_.fail(std::string("step ") + stepName(step) + " was called " +
                    std::to_string(state_.called[index]) + " times and confirmed " +
                    std::to_string((*counts)[index]) + " times");
      }
      if (isPostedStep(step) && state_.called[index] > 0 && (*counts)[index] > 0 &&
          kiv::iface::qel2::lastConfirmationThread(*state_.module, step) != workerThread) {
        state_.fail(std::string("step ") + stepName(step) +
                    " was confirmed on a thread other than the worker's");
      }
    }
  }
  brokerHolds("the last task");
  const std::size_t before = state_.failures.size();
  observers();
  // The order within a pass, once each observer heard what it should.
  if (state_.failures.size() == before) observerOrder();
  lastHeard();
}

void Checks::observers() {
  for (std::size_t observer = 0; observer < heard_.size(); ++observer) checkObserver(observer);
}

// What one observer heard: the first thing wrong with it.
void Checks::checkObserver(std::size_t observer) {
  const std::string& name = state_.observerNames[observer];
  const std::vector<Heard>& actual = heard_[observer];
  const std::vector<Heard>& expected = model_.expectedHeard(observer);
  const auto inPrepare = [&](const Heard& heard) {
    return heard.ticket && state_.tasks[*heard.ticket].isStep(Step::Prepare);
  };
  const auto passes = [&](const std::vector<Heard>& list) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), inPrepare));
  };
  const std::size_t actualPasses = passes(actual);
  const std::size_t expectedPasses = passes(expected);
  if (actualPasses != expectedPasses) {
    state_.fail(name + " heard the prepare pass " + std::to_string(actualPasses) +
                " times, expected " + std::to_string(expectedPasses) +
                " (once when its subscription task ran before the prepare step's task)");
    return;
  }
  // The prepare pass may repeat what an observer heard last; a change never does. An
  // observer listed twice hears each pass twice, within one task.
  std::optional<bool> previous;
  std::optional<Ticket> previousTicket;
  for (const Heard& heard : actual) {
    const bool samePass = previousTicket && heard.ticket == previousTicket;
    if (!samePass && !inPrepare(heard) && previous == heard.value) {
      state_.fail(name + " heard " + (heard.value ? "true" : "false") + " twice in a row");
      return;
    }
    previous = heard.value;
    previousTicket = heard.ticket;
  }
  if (const auto dropped = model_.droppedBy(observer)) {
    const bool afterStop = std::any_of(actual.begin(), actual.end(), [&](const Heard& heard) {
      return heard.ticket && *heard.ticket > *dropped;
    });
    if (afterStop) {
      state_.fail(name + " heard the flag after the stop step's task " + std::to_string(*dropped) +
                  " dropped it");
      return;
    }
  }
  if (actual != expected) {
    state_.fail(name + " heard " + heardText(actual) +
                " but the events handled after its "
                "subscription task ran change the flag to " +
                heardText(expected));
    return;
  }
}

// In every pass the observers are called in the order their subscription tasks listed them.
void Checks::observerOrder() {
  const std::vector<ObserverCall>& expected = model_.expectedCalls();
  if (calls_ == expected) return;
  std::size_t at = 0;
  while (at < calls_.size() && at < expected.size() && calls_[at] == expected[at]) ++at;
  const auto pass = [&](const std::vector<ObserverCall>& list, Ticket ticket) {
    std::string text;
    for (const ObserverCall& call : list) {
      if (call.ticket == ticket) {
        text += (text.empty() ? "" : ", ") + state_.observerNames[call.observer];
      }
    }
    return text;
  };
  const Ticket ticket = at < calls_.size() ? calls_[at].ticket : expected[at].ticket;
  state_.fail(state_.taskText(ticket) + " called " + pass(calls_, ticket) +
              " in this order, but they were listed as " + pass(expected, ticket));
}

// While a State exists, what its observers heard last is the flag: the value of the last
// session event handled while connected.
void Checks::lastHeard() {
  for (const Generation& generation : model_.generations()) {
    for (const std::size_t observer : generation.observers) {
      if (heard_[observer].empty()) continue;
      const bool last = heard_[observer].back().value;
      if (last != generation.flag) {
        state_.fail("after the last task " + state_.observerNames[observer] +
                    " last heard the flag " + (last ? "true" : "false") +
                    ", but the last session event handled while connected set it " +
                    (generation.lastHandled ? (*generation.lastHandled ? "true" : "false")
                                            : std::string("never (false)")));
      }
    }
  }
}

}  // namespace kiv::explorer
