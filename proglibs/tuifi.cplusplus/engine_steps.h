// Control interface of the engine interface stand-in for a schedule explorer: one engine event
// delivered as three separate steps, the sessions by number, and the library's waits handed to
// a scheduler. Not part of the engine interface: the module never calls it.
//
//   kiv::tuifi::SteppedDelivery delivery(kiv::tuifi::Event::sessionEvent());
//   delivery.take();      // the engine takes its references to the clients
//   delivery.call();      // ... calls their notify operations
//   delivery.release();   // ... and lets the references go
//
// Between two steps other threads may run anything, closeSession included: a delivery that
// has taken its references counts as in flight until release(), so closeSession waits for it
// (with a wait hook, through the hook), and a call() after the session began to close calls
// nobody, as with deliver(). A delivery made with InFlight::UntilCallReturns stops counting
// once call() has returned and keeps its references until release(): an engine that lets its
// references go late, after closeSession, possibly the last ones, on its own thread.
//
// Thread rules: every function any thread; one SteppedDelivery used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_simulator.h"

namespace kiv::tuifi {

// How long a stepped delivery counts as in flight, which closeSession waits for.
enum class InFlight { UntilRelease, UntilCallReturns };

class TUIFI_API SteppedDelivery {
 public:
  explicit SteppedDelivery(Event event, InFlight inFlight = InFlight::UntilRelease);
  // Lets go of whatever it still holds, as release() does.
  ~SteppedDelivery();

  SteppedDelivery(const SteppedDelivery&) = delete;
  SteppedDelivery& operator=(const SteppedDelivery&) = delete;

  const Event& event() const;

  // Step 1: takes the engine's references to the clients the event goes to (the session client
  // of every open session, or every registered start-up client), each counting as in flight for
  // its session. Returns the numbers of the sessions reached, one per client. Once only.
  std::vector<std::uint64_t> take();
  // Step 2: calls the notify operation on each client taken whose session has not begun to
  // close; returns the number of calls made. Once only, after take().
  std::size_t call();
  // Step 3: lets the references go, on this thread (possibly the last ones), and stops counting
  // as in flight. Nothing happens when nothing is held. Returns how many of the references it
  // let go were their client's last.
  std::size_t release();

 private:
  struct Impl;
  Impl* impl_;
};

// An open session: its number (given at createSession, from 1 on in the order of creation,
// never reused) and its client name.
struct SessionInfo {
  std::uint64_t serial = 0;
  std::string clientName;
};

// The open sessions, oldest first.
TUIFI_API std::vector<SessionInfo> openSessions();

// While a wait hook is set, the library does not block a thread itself where it must wait (the
// one such place: closeSession waiting for deliveries in flight). It releases its lock and
// calls hook(ready) on the waiting thread, and when the hook returns it checks again, until
// ready() holds. ready() may be called on any thread while the hook runs; it takes the library's
// lock for a moment. A scheduler that lets one thread run at a time makes this thread wait in
// the hook, runs the others, and lets it go on once ready() holds. An empty hook removes it;
// resetEngine removes it too.
using WaitHook = std::function<void(const std::function<bool()>& ready)>;
TUIFI_API void setWaitHook(WaitHook hook);

// While a call point hook is set, each library call a user makes (Connect, createSession,
// registerEngineStartupClient, closeSession) calls it twice on the calling thread with no lock
// of the library held: Before, when the call has done nothing yet, and After, when it has
// taken effect and is about to return. A scheduler makes both places points where other
// threads may run. An empty hook removes it; resetEngine removes it too.
enum class CallPoint { Before, After };
using CallPointHook = std::function<void(LibraryCall::Kind call, CallPoint point)>;
TUIFI_API void setCallPointHook(CallPointHook hook);

// The ISession objects that createSession handed out and that are still alive, in whoever's
// hands: a user that lets its session reference go shows here at once.
TUIFI_API std::size_t sessionHandles();

}  // namespace kiv::tuifi
