// Engine interface library (tuifi.cplusplus): sessions with the print engine and the client
// interfaces through which the engine reports its events.
//
// The library calls the client interfaces on threads of its own, from createSession (or
// registerEngineStartupClient) until closeSession has returned; closeSession waits for calls
// in flight and then drops the library's references to the session's clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform_export.h"

#if defined(TUIFI_BUILDING)
#define TUIFI_API KIV_DLL_EXPORT
#else
#define TUIFI_API KIV_DLL_IMPORT
#endif

namespace kiv::iface {

// Root of the library's reference-counted interfaces.
struct IReference {
  virtual ~IReference() = 0;
};
inline IReference::~IReference() = default;

}  // namespace kiv::iface

namespace kiv::iface::tuifi {

// The engine's connection mode and status; 32-bit values carried to the handlers unchanged.
enum ConnectionMode : std::int32_t {
  ConnectionMode_Offline = 0,
  ConnectionMode_Online = 1,
  ConnectionMode_Maintenance = 2,
  ConnectionMode_Service = 3,
};

enum ConnectionStatus : std::int32_t {
  ConnectionStatus_Disconnected = 0,
  ConnectionStatus_Connecting = 1,
  ConnectionStatus_Connected = 2,
  ConnectionStatus_Lost = 3,
};

// Value types of the engine start-up events.
using StartupValue = std::uint8_t;  // events 1 to 5 and 8
using StartupCode = std::uint32_t;  // event 6, with a text

struct ISessionClient : IReference {
  ~ISessionClient() override = 0;
  virtual void notifyConnectionStatus(ConnectionStatus status) = 0;
  virtual void notifyConnectionMode(ConnectionMode mode) = 0;
  virtual void notifySessionEvent() = 0;
};
inline ISessionClient::~ISessionClient() = default;

struct IEngineStartupEventClient : IReference {
  ~IEngineStartupEventClient() override = 0;
  virtual void notifyStartupEvent1(StartupValue value) = 0;
  virtual void notifyStartupEvent2(StartupValue value) = 0;
  virtual void notifyStartupEvent3(StartupValue value) = 0;
  virtual void notifyStartupEvent4(StartupValue value) = 0;
  virtual void notifyStartupEvent5(StartupValue value) = 0;
  virtual void notifyStartupEvent6(StartupCode code, const std::string& text) = 0;
  virtual void notifyStartupEvent7() = 0;
  virtual void notifyStartupEvent8(StartupValue value) = 0;
};
inline IEngineStartupEventClient::~IEngineStartupEventClient() = default;

// What registerEngineStartupClient hands back: the registration of one start-up client.
struct IEngineStartupRegistration : IReference {
  ~IEngineStartupRegistration() override = 0;
  virtual const std::string& clientName() const = 0;
};
inline IEngineStartupRegistration::~IEngineStartupRegistration() = default;

// One open session with the engine. Operations 2 to 12 are the engine's session services,
// which the maintenance module does not use.
struct ISession : IReference {
  ~ISession() override = 0;
  virtual const std::string& clientName() const = 0;
  virtual ConnectionMode connectionMode() const = 0;
  virtual ConnectionStatus connectionStatus() const = 0;
  virtual bool requestConnectionMode(ConnectionMode mode) = 0;
  virtual bool requestStatusUpdate() = 0;
  virtual std::string engineName() const = 0;
  virtual std::string firmwareVersion() const = 0;
  virtual bool isOpen() const = 0;
  virtual bool sendCommand(const std::string& command) = 0;
  virtual void setReplyTimeout(std::uint32_t milliseconds) = 0;
  virtual bool resetSession() = 0;
  // Ends the session. Once it returns the library calls none of the session's clients again
  // and holds no reference to them.
  virtual bool closeSession() = 0;
  virtual std::shared_ptr<IEngineStartupRegistration> registerEngineStartupClient(
      std::shared_ptr<IEngineStartupEventClient> client, const std::string& clientName) = 0;
};
inline ISession::~ISession() = default;

struct ITuif : IReference {
  ~ITuif() override = 0;
  virtual std::shared_ptr<ISession> createSession(std::shared_ptr<ISessionClient> client,
                                                  const std::string& clientName) = 0;

  // The library's entry point. Any thread.
  TUIFI_API static std::shared_ptr<ITuif> Connect();
};
inline ITuif::~ITuif() = default;

}  // namespace kiv::iface::tuifi
