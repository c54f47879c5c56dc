// Engine simulator of the engine interface stand-in (tuifi.cplusplus): the engine's side of the
// sessions that ITuif::Connect hands out, for tests, the host program and benchmarks. Not part
// of the engine interface: the module never calls it.
//
//   kiv::tuifi::resetEngine();
//   ... the module connects ...
//   kiv::tuifi::deliver(kiv::tuifi::Event::connectionMode(ConnectionMode_Online));
//   const std::vector<kiv::tuifi::Event> events(10000, kiv::tuifi::Event::sessionEvent());
//   kiv::tuifi::deliverFromThreads(events, 8);
//   for (const kiv::tuifi::LibraryCall& call : kiv::tuifi::libraryCalls()) { ... }
//
// The simulator knows every open session with its session client and the start-up clients
// registered with it, delivers engine events to them, records the library calls its users
// make, and lets tests inject faults and observe those calls as they happen.
//
// What the library promises its clients:
//  - A delivery calls the clients' notify operations on the delivering thread: the caller's
//    for deliver(), threads of the simulator's own for EngineThread and deliverFromThreads().
//    Several threads may deliver at once; one thread's events reach a client in order.
//  - A delivery holds its own reference to every client it calls until the call has returned.
//  - closeSession waits for the deliveries in flight to the session's clients and then drops
//    the library's references to them; no client of a closed session is called again.
//  - A session stays open until closeSession or resetEngine, also when its last ISession
//    reference goes: the engine then keeps its clients and goes on calling them.
//  - The library keeps no reference to the start-up registrations it hands out; releasing one
//    does not unregister the client (the client stays registered until the session closes).
//
// Thread rules: every function, any thread, except resetEngine (see there). Hooks run on the
// thread that made the library call, with no lock of the library held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_vocabulary.h"
#include "tuifi.h"

namespace kiv::tuifi {

using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;
using kiv::iface::tuifi::StartupCode;
using kiv::iface::tuifi::StartupValue;

// The notify operation that carries the event, for example "notifyConnectionMode".
TUIFI_API const char* eventName(EventKind kind);
// The event whose notify operation is named `name`; empty for an unknown name.
TUIFI_API std::optional<EventKind> eventKindFromName(const std::string& name);

// One engine event with its arguments. `value` holds the status, the mode, the 8-bit start-up
// value or the code of event 6, whichever the event carries; `text` is event 6's text.
struct Event {
  EventKind kind = EventKind::SessionEvent;
  std::int64_t value = 0;
  std::string text;

  static Event connectionStatus(ConnectionStatus status) {
    return Event{EventKind::ConnectionStatus, status, {}};
  }
  static Event connectionMode(ConnectionMode mode) {
    return Event{EventKind::ConnectionMode, mode, {}};
  }
  static Event sessionEvent() { return Event{EventKind::SessionEvent, 0, {}}; }
  // Start-up events 1 to 5 and 8, the ones that carry an 8-bit value; empty for any other
  // `number` (6 carries a code and a text, 7 nothing).
  static std::optional<Event> startupValue(int number, StartupValue value) {
    switch (number) {
      case 1:
        return Event{EventKind::StartupEvent1, value, {}};
      case 2:
        return Event{EventKind::StartupEvent2, value, {}};
      case 3:
        return Event{EventKind::StartupEvent3, value, {}};
      case 4:
        return Event{EventKind::StartupEvent4, value, {}};
      case 5:
        return Event{EventKind::StartupEvent5, value, {}};
      case 8:
        return Event{EventKind::StartupEvent8, value, {}};
      default:
        return std::nullopt;
    }
  }
  static Event startupEvent6(StartupCode code, std::string text) {
    return Event{EventKind::StartupEvent6, code, std::move(text)};
  }
  static Event startupEvent7() { return Event{EventKind::StartupEvent7, 0, {}}; }
};

// One call that a user of the library made into it.
struct LibraryCall {
  enum class Kind { Connect, CreateSession, RegisterEngineStartupClient, CloseSession };

  Kind kind = Kind::Connect;
  // The name passed to createSession or registerEngineStartupClient; for closeSession the
  // closed session's client name; empty for Connect.
  std::string clientName;
  // What the call handed back (the ITuif, the ISession or the registration), held weakly so
  // that tests can see when its users let it go; empty for closeSession and empty answers.
  std::weak_ptr<kiv::iface::IReference> result;
};

// "Connect", "createSession", "registerEngineStartupClient" or "closeSession".
TUIFI_API const char* callName(LibraryCall::Kind kind);

// A fault to inject: which library call answers empty.
enum class Fault : std::uint8_t {
  ConnectAnswersEmpty = 1 << 0,        // ITuif::Connect() returns an empty reference
  CreateSessionAnswersEmpty = 1 << 1,  // createSession returns an empty session
  RegisterAnswersEmpty = 1 << 2,       // registerEngineStartupClient returns empty
};

// A set of faults, written by name: `Faults{}` for none, `Fault::ConnectAnswersEmpty`, or
// `Fault::CreateSessionAnswersEmpty | Fault::RegisterAnswersEmpty`. None after resetEngine.
class Faults {
 public:
  constexpr Faults() = default;
  // One fault alone; implicit, so that a single fault reads as a set.
  constexpr Faults(Fault fault) : bits_(static_cast<std::uint8_t>(fault)) {}

  constexpr bool has(Fault fault) const { return (bits_ & static_cast<std::uint8_t>(fault)) != 0; }

  friend constexpr Faults operator|(Faults left, Faults right) {
    return Faults(static_cast<std::uint8_t>(left.bits_ | right.bits_));
  }

 private:
  explicit constexpr Faults(std::uint8_t bits) : bits_(bits) {}

  std::uint8_t bits_ = 0;
};

constexpr Faults operator|(Fault left, Fault right) { return Faults(left) | Faults(right); }

// Called at each library call, after it was recorded: for Connect, createSession and
// registerEngineStartupClient once the call has taken effect (a new session or start-up
// client can already be reached by deliveries), for closeSession before the session closes
// (its clients may still be called), so that a test can observe its caller at that moment.
using CallHook = std::function<void(const LibraryCall&)>;

// Returns the library to its state at load: closes every open session (waiting for its
// deliveries in flight, without recording or hooks), clears the call log, the faults and the
// hooks. Not from inside a delivery or a hook. Clients freed here go on the calling thread;
// let the module's tasks that refer to them run first.
TUIFI_API void resetEngine();

// The calls recorded since the last reset, first to last.
TUIFI_API std::vector<LibraryCall> libraryCalls();

TUIFI_API std::size_t openSessionCount();
// Start-up clients registered with the open sessions.
TUIFI_API std::size_t startupClientCount();

TUIFI_API void setFaults(const Faults& faults);
// Replaces the call hook; an empty hook removes it.
TUIFI_API void setCallHook(CallHook hook);
// Called by closeSession when it is about to wait for deliveries in flight to the session's
// clients (only when there are any), on the closing thread; an empty hook removes it.
TUIFI_API void setCloseWaitHook(std::function<void()> hook);

// Delivers `event` to the session client of every open session (session events) or to every
// registered start-up client (start-up events), on the calling thread, and returns once every
// call has returned. Returns the number of client calls made. A session event also sets the
// mode or status that the session reports.
TUIFI_API std::size_t deliver(const Event& event);

// Delivers `events` from `threadCount` threads of the simulator's own (at least one) that
// start together; thread i delivers events i, i + threadCount, ... in order, each as deliver()
// does. Returns once every thread has finished, with the number of client calls made. An
// exception from a client leaves here after all threads have ended.
TUIFI_API std::size_t deliverFromThreads(const std::vector<Event>& events, std::size_t threadCount);

// A thread of the engine's own that delivers the events posted to it, one at a time in the
// order of posting. All operations any thread, except from inside one of its deliveries.
// The operations are exported one by one rather than the class, so that the class's private
// member needs no export of its own.
class EngineThread {
 public:
  TUIFI_API EngineThread();
  // Delivers what is still queued, then ends the thread.
  TUIFI_API ~EngineThread();

  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Queues `event` and returns at once.
  TUIFI_API void post(Event event);
  // Returns once every event posted so far has been delivered and its calls have returned.
  TUIFI_API void waitUntilIdle();
  // Client calls made so far.
  TUIFI_API std::size_t deliveredCalls() const;
  // The thread that delivers, so that a host can name it.
  TUIFI_API std::thread::id threadId() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::tuifi
