// Engine simulator: delivery of engine events to the clients of the open sessions, the engine's
// threads, and the control functions for tests and tools.
#include "engine_simulator.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "annotated_mutex.h"
#include "engine_core.h"
#include "engine_delivery.h"

namespace kiv::tuifi {
namespace detail {
namespace {

// Kept trivially destructible on purpose: a thread-local with a destructor makes every thread
// that touches it run that destructor at its exit, and on Windows (libstdc++ with winpthreads)
// also unload and reload this library around it, which can deadlock an ending thread against
// a process exit or a FreeLibrary.
thread_local const DeliveryFrame* innermostDelivery = nullptr;

}  // namespace

// Returns a reference so that Delivery::run can link its stack frame in and restore the outer one
// on leaving. It refers to the calling thread's own chain and must not be handed to another
// thread.
const DeliveryFrame*& innermostDeliveryFrame() { return innermostDelivery; }

// Counts every matching frame instead of stopping at the first, because a client may deliver again
// from inside a notify. With frames for sessions A, B, A on the stack, the answer for A is 2.
std::size_t ownDeliveriesTo(const SessionState& session) {
  std::size_t count = 0;
  for (const DeliveryFrame* frame = innermostDelivery; frame != nullptr; frame = frame->outer) {
    if (frame->session == &session) ++count;
  }
  return count;
}

// The 64-bit event value passes through 32 bits on its way to the enum, so it must fit there to
// arrive unchanged.
void callSessionClient(iface::tuifi::ISessionClient& client, const Event& event) {
  switch (event.kind) {
    case EventKind::ConnectionStatus:
      client.notifyConnectionStatus(
          static_cast<ConnectionStatus>(static_cast<std::int32_t>(event.value)));
      return;
    case EventKind::ConnectionMode:
      client.notifyConnectionMode(
          static_cast<ConnectionMode>(static_cast<std::int32_t>(event.value)));
      return;
    case EventKind::SessionEvent:
      client.notifySessionEvent();
      return;
    default:
      return;
  }
}

void callStartupClient(iface::tuifi::IEngineStartupEventClient& client, const Event& event) {
  // Only for the events that carry an 8-bit value. Event 6 converts event.value afresh, because a
  // code of 300 would come out of an 8-bit conversion as 44.
  const auto value = static_cast<StartupValue>(event.value);
  switch (event.kind) {
    case EventKind::StartupEvent1:
      client.notifyStartupEvent1(value);
      return;
    case EventKind::StartupEvent2:
      client.notifyStartupEvent2(value);
      return;
    case EventKind::StartupEvent3:
      client.notifyStartupEvent3(value);
      return;
    case EventKind::StartupEvent4:
      client.notifyStartupEvent4(value);
      return;
    case EventKind::StartupEvent5:
      client.notifyStartupEvent5(value);
      return;
    case EventKind::StartupEvent6: {
      // The engine's own copy of the text, freed as soon as the call returns.
      const std::string text(event.text);
      client.notifyStartupEvent6(static_cast<StartupCode>(event.value), text);
      return;
    }
    case EventKind::StartupEvent7:
      client.notifyStartupEvent7();
      return;
    case EventKind::StartupEvent8:
      client.notifyStartupEvent8(value);
      return;
    default:
      return;
  }
}

// Takes a snapshot under one lock and leaves the calling to the caller. A session opened
// afterwards misses the event; one closed afterwards is still in the result, but Delivery::run
// refuses to call it. The mode or status is stored even for a session without a client, and before
// any client hears of it.
std::vector<Delivery<iface::tuifi::ISessionClient>> takeSessionDeliveries(const Event& event) {
  EngineCore& core = engineCore();
  std::vector<Delivery<iface::tuifi::ISessionClient>> deliveries;
  kiv::sync::MutexLock lock(core.mutex);
  // Makes all the room before the first delivery counts itself in flight, so a failed allocation
  // leaves no count raised.
  deliveries.reserve(core.openSessions.size());
  for (const std::shared_ptr<SessionState>& session : core.openSessions) {
    if (event.kind == EventKind::ConnectionMode) {
      session->connectionMode = static_cast<ConnectionMode>(static_cast<std::int32_t>(event.value));
    } else if (event.kind == EventKind::ConnectionStatus) {
      session->connectionStatus =
          static_cast<ConnectionStatus>(static_cast<std::int32_t>(event.value));
    }
    if (session->sessionClient) deliveries.emplace_back(session, session->sessionClient);
  }
  return deliveries;
}

// The first pass only sizes the vector: sessions with 2, 0 and 3 clients give 5 deliveries, in
// session order and then in list order. A client found in two sessions' lists gets a delivery for
// each.
std::vector<Delivery<iface::tuifi::IEngineStartupEventClient>> takeStartupDeliveries() {
  EngineCore& core = engineCore();
  std::vector<Delivery<iface::tuifi::IEngineStartupEventClient>> deliveries;
  kiv::sync::MutexLock lock(core.mutex);
  std::size_t count = 0;
  for (const std::shared_ptr<SessionState>& session : core.openSessions) {
    count += session->startupClients.size();
  }
  deliveries.reserve(count);
  for (const std::shared_ptr<SessionState>& session : core.openSessions) {
    for (const auto& client : session->startupClients) deliveries.emplace_back(session, client);
  }
  return deliveries;
}

}  // namespace detail

namespace {

using detail::Delivery;
using detail::EngineCore;
using detail::engineCore;
using detail::SessionState;
using iface::tuifi::IEngineStartupEventClient;
using iface::tuifi::ISessionClient;

// Finishes each delivery right after its call, so a client is let go before the next one is
// called. A session that closed since the snapshot is skipped and not counted: three deliveries
// with one closed return 2. If a client throws, the remaining ones are not called, and the
// Delivery destructors end their in-flight counts.
template <typename Client, typename Call>
std::size_t runDeliveries(std::vector<Delivery<Client>>& deliveries, const Call& call) {
  std::size_t calls = 0;
  for (Delivery<Client>& delivery : deliveries) {
    if (delivery.run(call)) ++calls;
    delivery.finish();
  }
  return calls;
}

std::size_t deliverSessionEvent(const Event& event) {
  std::vector<Delivery<ISessionClient>> deliveries = detail::takeSessionDeliveries(event);
  return runDeliveries(deliveries,
                       [&](ISessionClient& client) { detail::callSessionClient(client, event); });
}

std::size_t deliverStartupEvent(const Event& event) {
  std::vector<Delivery<IEngineStartupEventClient>> deliveries = detail::takeStartupDeliveries();
  return runDeliveries(deliveries, [&](IEngineStartupEventClient& client) {
    detail::callStartupClient(client, event);
  });
}

// Runs `work(index)` on `threadCount` new threads that start together and adds up what they
// return. The first exception is rethrown once all threads have ended.
std::size_t runOnThreads(std::size_t threadCount,
                         const std::function<std::size_t(std::size_t)>& work) {
  if (threadCount == 0) threadCount = 1;
  kiv::sync::Mutex mutex;
  std::condition_variable startSignal;
  bool start = false;
  // Each thread writes only its own slot and the slots are read after the joins, so neither vector
  // needs the mutex.
  std::vector<std::size_t> calls(threadCount, 0);
  std::vector<std::exception_ptr> errors(threadCount);
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  auto release = [&] {
    {
      // Set under the mutex, so that a thread which has just seen false cannot miss the
      // notification before it starts to wait.
      kiv::sync::MutexLock lock(mutex);
      start = true;
    }
    startSignal.notify_all();
  };
  try {
    for (std::size_t index = 0; index < threadCount; ++index) {
      // The index is captured by value because the loop goes on changing it; the rest may be
      // captured by reference because every path joins the threads before these locals end.
      threads.emplace_back([&, index] {
        {
          kiv::sync::UniqueLock lock(mutex);
          startSignal.wait(lock.native(), [&] { return start; });
        }
        // An exception that left the thread function would end the process through std::terminate.
        try {
          calls[index] = work(index);
        } catch (...) {
          errors[index] = std::current_exception();
        }
      });
    }
  } catch (...) {
    // Creating a thread failed. Those already started wait for the signal and must be released
    // before they can be joined, and destroying a joinable std::thread would terminate the
    // process. They still carry out their work first.
    release();
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  release();
  for (std::thread& thread : threads) thread.join();
  // Picks the error of the lowest thread index, not the earliest in time; further errors and the
  // call counts are dropped.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  std::size_t total = 0;
  for (const std::size_t count : calls) total += count;
  return total;
}

}  // namespace

// Relies on kEventWords being in the order of the enum. A negative kind turns into a huge index
// and so also gets the fallback.
const char* eventName(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kEventKindCount ? kEventWords[index].operation : "unknown event";
}

std::optional<EventKind> eventKindFromName(const std::string& name) {
  const EventWords* words = eventWordsOf(name);
  if (words == nullptr) return std::nullopt;
  return words->kind;
}

const char* callName(LibraryCall::Kind kind) {
  switch (kind) {
    case LibraryCall::Kind::Connect:
      return "Connect";
    case LibraryCall::Kind::CreateSession:
      return "createSession";
    case LibraryCall::Kind::RegisterEngineStartupClient:
      return "registerEngineStartupClient";
    case LibraryCall::Kind::CloseSession:
      return "closeSession";
  }
  return "unknown call";
}

// Detaches the state under the lock, then closes the sessions from a copy of the list with the
// lock released, since closing waits for deliveries that need the same lock to finish.
void resetEngine() {
  EngineCore& core = engineCore();
  std::vector<std::shared_ptr<SessionState>> sessions;
  CallHook callHook;
  std::function<void()> closeWaitHook;
  CallPointHook callPointHook;
  {
    kiv::sync::MutexLock lock(core.mutex);
    sessions = core.openSessions;
    core.calls.clear();
    core.faults = Faults{};
    // Swapped into locals that outlive the locked block, so whatever these hooks captured is
    // destroyed without the lock.
    callHook.swap(core.callHook);
    closeWaitHook.swap(core.closeWaitHook);
    callPointHook.swap(core.callPointHook);
    core.waitHook = nullptr;
  }
  for (const std::shared_ptr<SessionState>& session : sessions) {
    detail::closeSessionState(session, false);
  }
}

std::vector<LibraryCall> libraryCalls() {
  EngineCore& core = engineCore();
  kiv::sync::MutexLock lock(core.mutex);
  return core.calls;
}

std::size_t openSessionCount() {
  EngineCore& core = engineCore();
  kiv::sync::MutexLock lock(core.mutex);
  return core.openSessions.size();
}

std::size_t startupClientCount() {
  EngineCore& core = engineCore();
  kiv::sync::MutexLock lock(core.mutex);
  std::size_t count = 0;
  for (const std::shared_ptr<SessionState>& session : core.openSessions) {
    count += session->startupClients.size();
  }
  return count;
}

void setFaults(const Faults& faults) {
  EngineCore& core = engineCore();
  kiv::sync::MutexLock lock(core.mutex);
  core.faults = faults;
}

void setCallHook(CallHook hook) {
  EngineCore& core = engineCore();
  {
    kiv::sync::MutexLock lock(core.mutex);
    core.callHook.swap(hook);
  }
  // The replaced hook goes outside the lock.
}

void setCloseWaitHook(std::function<void()> hook) {
  EngineCore& core = engineCore();
  kiv::sync::MutexLock lock(core.mutex);
  // The old hook ends up in the parameter, which outlives the lock guard, so it too is destroyed
  // after the mutex is released.
  core.closeWaitHook.swap(hook);
}

// An exception from a client passes through to the caller, and the clients after it miss the
// event.
std::size_t deliver(const Event& event) {
  return isSessionEvent(event.kind) ? deliverSessionEvent(event) : deliverStartupEvent(event);
}

std::size_t deliverFromThreads(const std::vector<Event>& events, std::size_t threadCount) {
  // Zero must be raised here too, because this is also the stride of the loop below, which would
  // never advance. With 7 events and 3 threads, thread 0 takes 0, 3, 6, thread 1 takes 1, 4 and
  // thread 2 takes 2, 5. Order holds within a thread, not between threads.
  const std::size_t threads = threadCount == 0 ? 1 : threadCount;
  return runOnThreads(threads, [&](std::size_t index) {
    std::size_t calls = 0;
    for (std::size_t position = index; position < events.size(); position += threads) {
      calls += deliver(events[position]);
    }
    return calls;
  });
}

// State shared by the posting threads and the one delivering thread: wake tells the worker of new
// events or the stop, idle tells waiters that another event is done.
struct EngineThread::Impl {
  kiv::sync::Mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Event> queue GUARDED_BY(mutex);
  // Running totals that only grow. An empty queue would not show idleness, since the event being
  // delivered has already been taken out.
  std::size_t posted GUARDED_BY(mutex) = 0;
  std::size_t finished GUARDED_BY(mutex) = 0;
  std::size_t calls GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  std::thread thread;

  void run() {
    kiv::sync::UniqueLock lock(mutex);
    for (;;) {
      wake.wait(lock.native(), [&]() REQUIRES(mutex) { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything delivered
      Event event = std::move(queue.front());
      queue.pop_front();
      // Clients run without the mutex, so other threads can go on posting during a delivery.
      lock.unlock();
      // Stays 0 when a client throws, so calls already made for that event do not enter the total.
      std::size_t made = 0;
      try {
        made = deliver(event);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tuifi.cplusplus engine thread: a client threw: %s\n", error.what());
      } catch (...) {
        std::fprintf(stderr, "tuifi.cplusplus engine thread: a client threw\n");
      }
      lock.lock();
      calls += made;
      // Also counted after an exception, or waitUntilIdle would wait forever. Waiters may have
      // different targets, so all are woken.
      ++finished;
      idle.notify_all();
    }
  }
};

EngineThread::EngineThread() : impl_(std::make_unique<Impl>()) {
  // The thread gets the heap-allocated Impl, which stays in place until the destructor has joined
  // the thread.
  Impl* running = impl_.get();
  impl_->thread = std::thread([running] { running->run(); });
}

EngineThread::~EngineThread() {
  {
    kiv::sync::MutexLock lock(impl_->mutex);
    // The worker checks this only together with an empty queue, so events still queued are
    // delivered before the join returns.
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void EngineThread::post(Event event) {
  {
    kiv::sync::MutexLock lock(impl_->mutex);
    impl_->queue.push_back(std::move(event));
    ++impl_->posted;
  }
  impl_->wake.notify_one();
}

void EngineThread::waitUntilIdle() {
  kiv::sync::UniqueLock lock(impl_->mutex);
  // Fixes the goal at entry: with 5 posted and 3 finished it returns once 5 are finished, even if
  // more are posted meanwhile.
  const std::size_t target = impl_->posted;
  impl_->idle.wait(lock.native(),
                   [&]() REQUIRES(impl_->mutex) { return impl_->finished >= target; });
}

// An event's calls are added once its whole delivery is over, so one still in progress does not
// show yet.
std::size_t EngineThread::deliveredCalls() const {
  kiv::sync::MutexLock lock(impl_->mutex);
  return impl_->calls;
}

// Needs no lock: the thread object is set in the constructor and next changed by the join in the
// destructor.
std::thread::id EngineThread::threadId() const { return impl_->thread.get_id(); }

}  // namespace kiv::tuifi
