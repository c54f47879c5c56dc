// The reference model: what the module must do, generation by generation (each init step makes
// a new State, Server and Engine client), fed with every task the worker ran. It says what each
// observer must hear and in which order the observers of a pass are called, whether the broker
// holds a Server, and which Engine clients hold an engine session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "run_state.h"
#include "tarvimaintenance.h"

namespace kiv::explorer {

// One value an observer heard (or must hear), and the task it was heard in.
struct Heard {
  bool value;
  std::optional<Ticket> ticket;
  bool operator==(const Heard& other) const {
    return value == other.value && ticket == other.ticket;
  }
};

// One call of an observer: in which task, and whom.
struct ObserverCall {
  Ticket ticket;
  std::size_t observer;
  bool operator==(const ObserverCall& other) const {
    return ticket == other.ticket && observer == other.observer;
  }
};

struct Generation {
  bool flag = false;
  std::vector<std::size_t> observers;  // in the order listed; one observer may stand twice
  bool engineAlive = true;
  std::optional<bool> lastHandled;  // the value the last handled session event set
  bool sessionHandle = false;       // its Engine client holds an engine session
  std::weak_ptr<kiv::iface::tarvimaintenance::IMaintenanceBroker> server;  // the one it registered
};

class ModuleModel {
 public:
  // A new observer, numbered as the run numbers them (0..).
  void addObserver() { expected_.emplace_back(); }
  // The worker ran `ticket`.
  void taskRan(Ticket ticket, const TaskInfo& info);
  // The engine opened a session: it belongs to the active generation's Engine client.
  void sessionCreated(std::uint64_t serial);
  // The broker's registration was made or withdrawn. Made: the Server it holds, of the active
  // generation.
  void registrationChanged(bool registered);
  void registeredServer(std::weak_ptr<kiv::iface::tarvimaintenance::IMaintenanceBroker> server);

  // 0: none.
  int activeGeneration() const { return activeGeneration_; }
  // The broker must hold this one's Server (0: none).
  int brokerGeneration() const { return brokerGeneration_; }
  // Whose Server the broker's registration holds (0: none).
  int registeredGeneration() const { return registeredGeneration_; }
  // The module handed out its Server or its event clients: the library must stay loaded.
  bool handedOut() const { return handedOut_; }
  const std::vector<Generation>& generations() const { return generations_; }
  const Generation& generation(int number) const {
    return generations_[static_cast<std::size_t>(number - 1)];
  }
  std::size_t connectedClients() const;

  const std::vector<Heard>& expectedHeard(std::size_t observer) const {
    return expected_[observer];
  }
  const std::vector<ObserverCall>& expectedCalls() const { return expectedCalls_; }
  // The stop task that dropped an observer.
  std::optional<Ticket> droppedBy(std::size_t observer) const;

 private:
  void stepRan(Ticket ticket, Step step);
  void eventHandled(Ticket ticket, const TaskInfo& info);
  void pass(Ticket ticket, const Generation& generation, bool value);
  Generation* active() {
    return activeGeneration_ > 0 ? &generations_[static_cast<std::size_t>(activeGeneration_ - 1)]
                                 : nullptr;
  }

  std::vector<Generation> generations_;  // generation g at g - 1
  int activeGeneration_ = 0;
  int brokerGeneration_ = 0;
  int registeredGeneration_ = 0;
  bool handedOut_ = false;
  std::map<std::uint64_t, int> sessionGeneration_;
  std::vector<std::vector<Heard>> expected_;
  std::vector<ObserverCall> expectedCalls_;  // every observer call, in order
  std::map<std::size_t, Ticket> droppedBy_;
};

}  // namespace kiv::explorer
