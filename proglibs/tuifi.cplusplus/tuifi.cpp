// Engine interface stand-in, the library face: ITuif::Connect, sessions and start-up
// registrations. The engine behind them is the simulator (engine_simulator.cpp).
#include "tuifi.h"

#include <algorithm>
#include <mutex>

#include "engine_core.h"

namespace kiv::tuifi::detail {
namespace {

using iface::tuifi::IEngineStartupEventClient;
using iface::tuifi::IEngineStartupRegistration;
using iface::tuifi::ISession;
using iface::tuifi::ISessionClient;
using iface::tuifi::ITuif;

// A receipt for one registered start-up client; the engine keeps no reference to it.
class StartupRegistration final : public IEngineStartupRegistration {
 public:
  // The name is the receipt's own copy, so it stays readable after the session has closed or the
  // client is gone.
  explicit StartupRegistration(std::string clientName) : clientName_(std::move(clientName)) {}
  const std::string& clientName() const override { return clientName_; }

 private:
  const std::string clientName_;
};

// A handle on a SessionState that the engine's list of open sessions shares. Dropping the handle
// therefore does not close the session; only closeSession or the engine itself does.
class Session final : public ISession {
 public:
  // Takes the engine's mutex, which is not recursive, so a Session must not be made while that
  // mutex is held.
  explicit Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    ++engineCore().sessionHandles;
  }
  // The same holds for the end: the last reference to a Session must not be dropped under the
  // engine's mutex, or this lock would block its own thread.
  ~Session() override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    --engineCore().sessionHandles;
  }

  // The reference points into the shared state, which this handle keeps alive; copy the name if it
  // must outlast the session.
  const std::string& clientName() const override { return state_->clientName; }

  ConnectionMode connectionMode() const override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    return state_->connectionMode;
  }

  ConnectionStatus connectionStatus() const override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    return state_->connectionStatus;
  }

  // The engine takes the mode at once; it reports it only when the simulator delivers it.
  bool requestConnectionMode(ConnectionMode mode) override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    if (!state_->open) return false;
    state_->connectionMode = mode;
    return true;
  }

  bool requestStatusUpdate() override { return state_->open; }
  std::string engineName() const override { return "engine simulator"; }
  std::string firmwareVersion() const override { return "0.0.0-sim"; }
  bool isOpen() const override { return state_->open; }
  // The command is only judged, not kept: an empty one or a closed session gives false.
  bool sendCommand(const std::string& command) override { return state_->open && !command.empty(); }

  void setReplyTimeout(std::uint32_t milliseconds) override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    state_->replyTimeoutMilliseconds = milliseconds;
  }

  // Back to the engine's state at session start; the clients stay.
  bool resetSession() override {
    std::lock_guard<std::mutex> lock(engineCore().mutex);
    if (!state_->open) return false;
    state_->connectionMode = iface::tuifi::ConnectionMode_Offline;
    state_->connectionStatus = iface::tuifi::ConnectionStatus_Disconnected;
    return true;
  }

  // The call is logged before the state changes, so a call hook still finds the session open. A
  // repeated close is logged too, although it answers false.
  bool closeSession() override {
    callPoint(LibraryCall::Kind::CloseSession, CallPoint::Before);
    recordCall(LibraryCall{LibraryCall::Kind::CloseSession, state_->clientName, {}});
    const bool closed = closeSessionState(state_, true);
    callPoint(LibraryCall::Kind::CloseSession, CallPoint::After);
    return closed;
  }

  std::shared_ptr<IEngineStartupRegistration> registerEngineStartupClient(
      std::shared_ptr<IEngineStartupEventClient> client, const std::string& name) override {
    callPoint(LibraryCall::Kind::RegisterEngineStartupClient, CallPoint::Before);
    std::shared_ptr<IEngineStartupRegistration> registration;
    // currentFaults locks the engine's mutex itself, so it has to be asked before the lock below
    // is taken.
    if (client && !currentFaults().has(Fault::RegisterAnswersEmpty)) {
      std::lock_guard<std::mutex> lock(engineCore().mutex);
      // The check and the push share one lock. closeSessionState clears the flag under the same
      // mutex and empties the list later, so no client can be added to a session that has already
      // begun to close.
      if (state_->open) {
        state_->startupClients.push_back(std::move(client));
        registration = std::make_shared<StartupRegistration>(name);
      }
    }
    // A client the engine did not take is let go outside the lock.
    client.reset();
    // Logged after the lock is released, because recordCall locks again and runs the hook. The
    // client is already registered then, so a delivery from the hook reaches it. A refusal is
    // logged with an empty result.
    recordCall(LibraryCall{LibraryCall::Kind::RegisterEngineStartupClient, name, registration});
    callPoint(LibraryCall::Kind::RegisterEngineStartupClient, CallPoint::After);
    return registration;
  }

 private:
  const std::shared_ptr<SessionState> state_;
};

// Holds no state of its own, so callers may drop it as soon as createSession has answered.
class Tuif final : public ITuif {
 public:
  std::shared_ptr<ISession> createSession(std::shared_ptr<ISessionClient> client,
                                          const std::string& name) override {
    callPoint(LibraryCall::Kind::CreateSession, CallPoint::Before);
    std::shared_ptr<ISession> session;
    if (client && !currentFaults().has(Fault::CreateSessionAnswersEmpty)) {
      auto state = std::make_shared<SessionState>(name, std::move(client));
      // Made before the lock is taken, since the constructor of Session locks the same mutex.
      session = std::make_shared<Session>(state);
      EngineCore& core = engineCore();
      std::lock_guard<std::mutex> lock(core.mutex);
      // Serials rise by one under the lock and so tell sessions apart: after a last serial of 4
      // the new session gets 5.
      state->serial = ++core.lastSessionSerial;
      core.openSessions.push_back(std::move(state));
    }
    // A refused client is released before the call is logged, so a hook already sees the library
    // without a reference to it. A client that was taken has been moved from, and this does
    // nothing.
    client.reset();
    recordCall(LibraryCall{LibraryCall::Kind::CreateSession, name, session});
    callPoint(LibraryCall::Kind::CreateSession, CallPoint::After);
    return session;
  }
};

}  // namespace

// Made on first use and never deleted, so static destructors and threads still running at process
// exit find a live mutex and state.
EngineCore& engineCore() {
  static EngineCore* core = new EngineCore;
  return *core;
}

Faults currentFaults() {
  EngineCore& core = engineCore();
  std::lock_guard<std::mutex> lock(core.mutex);
  return core.faults;
}

// The hook is copied under the lock and called without it, so it may call the library again. By
// then the call is already in the log.
void recordCall(LibraryCall call) {
  EngineCore& core = engineCore();
  CallHook hook;
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    core.calls.push_back(call);
    hook = core.callHook;
  }
  if (hook) hook(call);
}

void callPoint(LibraryCall::Kind call, CallPoint point) {
  EngineCore& core = engineCore();
  CallPointHook hook;
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    hook = core.callPointHook;
  }
  if (hook) hook(call, point);
}

// Closes in two locked stages: first the session is marked closed and taken off the list, then the
// wait runs until no delivery but the caller's own is in flight. Answers false at once if the
// session was already closed.
bool closeSessionState(const std::shared_ptr<SessionState>& session, bool runWaitHook) {
  EngineCore& core = engineCore();
  // These live until the function returns, past both locked blocks. A client's destructor may call
  // the library, which would lock the mutex a second time if it ran inside them.
  std::shared_ptr<ISessionClient> sessionClient;
  std::vector<std::shared_ptr<IEngineStartupEventClient>> startupClients;
  std::function<void()> waitHook;
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    if (!session->open) return false;
    session->open = false;
    auto& open = core.openSessions;
    open.erase(std::remove(open.begin(), open.end(), session), open.end());
    // With two deliveries in flight and one of them the caller's own, 2 > 1 and the hook is picked
    // up; with just its own, 1 > 1 is false and there is nothing to wait for.
    if (runWaitHook && session->deliveriesInFlight > ownDeliveriesTo(*session)) {
      waitHook = core.closeWaitHook;
    }
  }
  if (waitHook) waitHook();
  {
    std::unique_lock<std::mutex> lock(core.mutex);
    const std::size_t own = ownDeliveriesTo(*session);
    // Reads the shared counter, so it may be called only with the mutex held.
    const auto finished = [&] { return session->deliveriesInFlight <= own; };
    while (!finished()) {
      if (!core.waitHook) {
        // The wait gives up the mutex while it sleeps, and the loop tests again after each
        // wake-up, which also covers spurious ones.
        core.deliveriesFinished.wait(lock);
        continue;
      }
      // A scheduler runs the threads: it lets this one go on once the deliveries are done.
      const auto hook = core.waitHook;
      // The condition handed to the hook locks the mutex itself, so holding it across the call
      // would block. After relocking, the loop checks again before it goes on.
      lock.unlock();
      hook([&] {
        std::lock_guard<std::mutex> check(core.mutex);
        return finished();
      });
      lock.lock();
    }
    sessionClient = std::move(session->sessionClient);
    startupClients.swap(session->startupClients);
  }
  // The library's references go here, outside the lock.
  return true;
}

}  // namespace kiv::tuifi::detail

namespace kiv::iface::tuifi {

// Both call points and the log entry happen even when a fault makes the answer empty. The log
// keeps only a weak reference, so the caller is the one owner of the ITuif.
std::shared_ptr<ITuif> ITuif::Connect() {
  using kiv::tuifi::CallPoint;
  using kiv::tuifi::LibraryCall;
  kiv::tuifi::detail::callPoint(LibraryCall::Kind::Connect, CallPoint::Before);
  std::shared_ptr<ITuif> tuif;
  if (!kiv::tuifi::detail::currentFaults().has(kiv::tuifi::Fault::ConnectAnswersEmpty)) {
    tuif = std::make_shared<kiv::tuifi::detail::Tuif>();
  }
  kiv::tuifi::detail::recordCall(LibraryCall{LibraryCall::Kind::Connect, {}, tuif});
  kiv::tuifi::detail::callPoint(LibraryCall::Kind::Connect, CallPoint::After);
  return tuif;
}

}  // namespace kiv::iface::tuifi
