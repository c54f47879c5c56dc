// Test clients of the engine interface that record every notify they receive.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_simulator.h"
#include "tuifi.h"

namespace kiv::tuifi::testing {

// Keeps a record of what the engine tells its clients, so that tests can check it afterwards. Each
// notify of the two recording clients becomes one entry, with the thread it arrived on, in the log
// the client inherits. Several engine threads may call the same client at once, so entries are
// added and read under a mutex. OpenedSession joins one client of each sort to an open session.
struct Notification {
  EventKind kind;
  std::int64_t value;
  std::string text;
  std::thread::id thread;
};

class NotificationLog {
 public:
  // Runs inside every notify, after it was recorded; for tests that block or act in a call.
  std::function<void(const Notification&)> onNotify;

  void add(EventKind kind, std::int64_t value, std::string text = {}) {
    // The thread id is taken inside the notify itself, so it names the thread that made the call.
    Notification notification{kind, value, std::move(text), std::this_thread::get_id()};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notifications_.push_back(notification);
    }
    // Called after the mutex is released, so the hook may block, throw or read this log; with the
    // mutex held, size() would deadlock. The hook is read without a lock, so set it before
    // deliveries start on other threads.
    if (onNotify) onNotify(notification);
  }
  // Answers a copy, which the caller can walk through while further notifies arrive.
  std::vector<Notification> notifications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> notifications_;
};

struct RecordingSessionClient : iface::tuifi::ISessionClient, NotificationLog {
  void notifyConnectionStatus(ConnectionStatus status) override {
    add(EventKind::ConnectionStatus, status);
  }
  void notifyConnectionMode(ConnectionMode mode) override { add(EventKind::ConnectionMode, mode); }
  // An event without a value is logged with 0, the value the tests expect for it.
  void notifySessionEvent() override { add(EventKind::SessionEvent, 0); }
};

struct RecordingStartupClient : iface::tuifi::IEngineStartupEventClient, NotificationLog {
  void notifyStartupEvent1(StartupValue value) override { add(EventKind::StartupEvent1, value); }
  void notifyStartupEvent2(StartupValue value) override { add(EventKind::StartupEvent2, value); }
  void notifyStartupEvent3(StartupValue value) override { add(EventKind::StartupEvent3, value); }
  void notifyStartupEvent4(StartupValue value) override { add(EventKind::StartupEvent4, value); }
  void notifyStartupEvent5(StartupValue value) override { add(EventKind::StartupEvent5, value); }
  void notifyStartupEvent6(StartupCode code, const std::string& text) override {
    add(EventKind::StartupEvent6, code, text);
  }
  void notifyStartupEvent7() override { add(EventKind::StartupEvent7, 0); }
  void notifyStartupEvent8(StartupValue value) override { add(EventKind::StartupEvent8, value); }
};

// A session opened the way the module opens one, with recording clients.
struct OpenedSession {
  // Each client normally has two references while the session is open: this one and the library's.
  // Tests read use_count to see whether the library has let go.
  std::shared_ptr<RecordingSessionClient> sessionClient =
      std::make_shared<RecordingSessionClient>();
  std::shared_ptr<RecordingStartupClient> startupClient =
      std::make_shared<RecordingStartupClient>();
  std::shared_ptr<iface::tuifi::ISession> session;
  std::shared_ptr<iface::tuifi::IEngineStartupRegistration> registration;

  explicit OpenedSession(const std::string& clientName = "TEST_CLIENT") {
    // The ITuif is a temporary that dies at the end of this statement. Neither answer is checked,
    // so faults that empty Connect or createSession may be set only after construction.
    session = iface::tuifi::ITuif::Connect()->createSession(sessionClient, clientName);
    registration = session->registerEngineStartupClient(startupClient, clientName);
  }
};

}  // namespace kiv::tuifi::testing
