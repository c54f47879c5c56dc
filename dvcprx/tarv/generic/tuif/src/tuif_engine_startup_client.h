// TuifEngineStartupClient: the engine start-up event client. The engine library calls its
// eight notify operations on threads of its own; each posts one task to the module's active
// object, which calls the handler installed for that event, if any, on the worker thread.
//
// Thread rules:
//   notify operations         any thread; post and return, never run the handler inline
//   inner.get(), handlers     worker thread only
//   construction, destruction any thread, no check
//
// A posted task refers to the client by a plain pointer: the client must outlive the tasks it
// posted (see tuif_session_client.h for how that is made sure of).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "active_object.h"
#include "cache_line.h"
#include "tuifi.h"

namespace kiv::dvcprx::tarv {

struct TuifEngineStartupClient : kiv::iface::tuifi::IEngineStartupEventClient {
  // Events 1 to 5 and 8 carry one 8-bit value; event 6 a code and a text; event 7 nothing.
  using StartupValueHandler = std::function<void(kiv::iface::tuifi::StartupValue)>;
  using StartupEvent6Handler =
      std::function<void(kiv::iface::tuifi::StartupCode, const std::string&)>;
  using StartupEvent7Handler = std::function<void()>;

  // The handlers, empty until setEventHandler installs them; each is filled at most once.
  struct InnerData {
    static constexpr const char* qualifiedName =
        "kiv::dvcprx::tarv::TuifEngineStartupClient::InnerData";

    StartupValueHandler startupEvent1Handler;
    StartupEvent6Handler startupEvent6Handler;
    StartupEvent7Handler startupEvent7Handler;
    StartupValueHandler startupEvent8Handler;
    StartupValueHandler startupEvent5Handler;
    StartupValueHandler startupEvent4Handler;
    StartupValueHandler startupEvent3Handler;
    StartupValueHandler startupEvent2Handler;
  };

  explicit TuifEngineStartupClient(
      std::shared_ptr<kiv::iface::ao::IActiveObject> moduleActiveObject);
  ~TuifEngineStartupClient() override;

  TuifEngineStartupClient(const TuifEngineStartupClient&) = delete;
  TuifEngineStartupClient& operator=(const TuifEngineStartupClient&) = delete;

  // Any thread: each posts a task carrying the event's arguments and returns. Event 6's task
  // carries its own copy of the text: the library's string need not outlive the call.
  void notifyStartupEvent1(kiv::iface::tuifi::StartupValue value) override;
  void notifyStartupEvent2(kiv::iface::tuifi::StartupValue value) override;
  void notifyStartupEvent3(kiv::iface::tuifi::StartupValue value) override;
  void notifyStartupEvent4(kiv::iface::tuifi::StartupValue value) override;
  void notifyStartupEvent5(kiv::iface::tuifi::StartupValue value) override;
  void notifyStartupEvent6(kiv::iface::tuifi::StartupCode code, const std::string& text) override;
  void notifyStartupEvent7() override;
  void notifyStartupEvent8(kiv::iface::tuifi::StartupValue value) override;

  // Set at construction, never changed: read by the notify operations on any thread.
  std::shared_ptr<kiv::iface::ao::IActiveObject> activeObject;
  // Read by the tasks on the worker: on a cache line apart from the reference counts that the
  // engine library writes for every delivery (cache_line.h).
  alignas(kCacheLineSize) kiv::iface::ao::Inner<InnerData> inner;
};

}  // namespace kiv::dvcprx::tarv
