// Inside of the engine interface stand-in: the engine's state shared by the library face
// (tuifi.cpp) and the simulator (engine_simulator.cpp). Not installed, not exported.
//
// One mutex guards everything here except what is marked otherwise. Clients are never called
// and never released with it held: their operations and destructors may call back in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_simulator.h"
#include "engine_steps.h"
#include "tuifi.h"

namespace kiv::tuifi::detail {

// The engine's record of one session. Held by the engine while open and by the ISession
// object handed to the user.
struct SessionState {
  SessionState(std::string name, std::shared_ptr<iface::tuifi::ISessionClient> client)
      : clientName(std::move(name)), sessionClient(std::move(client)) {}

  const std::string clientName;
  // Numbers the sessions of the process in the order they were created, from 1; set before the
  // session can be reached, never changed.
  std::uint64_t serial = 0;
  // Read without the lock by deliveries; set false once, by closeSession, under the lock.
  std::atomic<bool> open{true};

  std::shared_ptr<iface::tuifi::ISessionClient> sessionClient;
  std::vector<std::shared_ptr<iface::tuifi::IEngineStartupEventClient>> startupClients;
  // Deliveries that took a reference to one of this session's clients and have not let it go.
  std::size_t deliveriesInFlight = 0;

  // What the session's placeholder operations report.
  ConnectionMode connectionMode = iface::tuifi::ConnectionMode_Offline;
  ConnectionStatus connectionStatus = iface::tuifi::ConnectionStatus_Disconnected;
  std::uint32_t replyTimeoutMilliseconds = 0;
};

struct EngineCore {
  std::mutex mutex;
  std::condition_variable deliveriesFinished;
  std::vector<std::shared_ptr<SessionState>> openSessions;
  std::vector<LibraryCall> calls;
  Faults faults;
  CallHook callHook;
  std::function<void()> closeWaitHook;
  // While set, the library's own waits hand the waiting to it (engine_steps.h).
  std::function<void(const std::function<bool()>&)> waitHook;
  // While set, called before and after each library call (engine_steps.h).
  CallPointHook callPointHook;
  std::uint64_t lastSessionSerial = 0;
  // The ISession objects handed out and not yet destroyed.
  std::size_t sessionHandles = 0;
};

// The one engine of the process; never destroyed, since sessions may outlive static
// destruction order.
EngineCore& engineCore();

Faults currentFaults();

// Appends `call` to the log, then runs the call hook outside the lock.
void recordCall(LibraryCall call);

// Runs the call point hook, if one is set, outside the lock.
void callPoint(LibraryCall::Kind call, CallPoint point);

// Deliveries to `session`'s clients that the calling thread is inside of: a client that
// closes its own session from a notify must not wait for itself.
std::size_t ownDeliveriesTo(const SessionState& session);

// Closes `session`: no more deliveries start, the ones in flight are waited for, and the
// library's references to its clients are dropped before it returns. False when it was closed
// already. `runWaitHook` is false for closes made by resetEngine.
bool closeSessionState(const std::shared_ptr<SessionState>& session, bool runWaitHook);

}  // namespace kiv::tuifi::detail
