// Scenarios of the host program: what happens between the module's connect and stop steps.
//
// A scenario is a small line-based text, parsed whole before anything runs:
//
//   # comment (a '#' and the rest of its line)
//   subscribe panel          an observer named "panel" subscribes through the broker
//   prepare                  the framework's steps recoverInternalModule .. startModule run here
//   mode Online              engine event notifyConnectionMode (Offline|Online|Maintenance|Service|N)
//   status Connected         notifyConnectionStatus (Disconnected|Connecting|Connected|Lost|N)
//   session                  notifySessionEvent (no value)
//   startup 3 9              start-up event 1..5 or 8 with a value 0..255
//   startup 6 4711 tray 2    start-up event 6 with a code and the rest of the line as its text
//   startup 7                start-up event 7 (no value)
//   pause 20                 wait 20 ms
//
// helpText() in options.cpp carries the full description for users. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "engine_simulator.h"

namespace kiv::host {

struct Action {
  enum class Kind { Subscribe, Event, Pause, Prepare };

  Kind kind = Kind::Pause;
  int line = 0;                // 1-based line in the scenario text
  std::string observer;        // Subscribe: the observer's name
  kiv::tuifi::Event event;     // Event
  std::uint32_t pauseMs = 0;   // Pause
};

struct Scenario {
  std::string source;  // the file name as given, or "<built-in>"
  std::vector<Action> actions;

  // True when a `prepare` line places the framework's middle steps.
  bool hasPrepare() const;
};

struct ScenarioError {
  int line = 0;
  std::string reason;  // for example "unknown connection mode 'Sideways'"
};

struct ParsedScenario {
  Scenario scenario;
  std::vector<ScenarioError> errors;  // every bad line, first to last; empty when valid
};

ParsedScenario parseScenario(std::istream& in, const std::string& source);
ParsedScenario parseScenarioText(const std::string& text, const std::string& source);

// "<source>:<line>: <reason>", the form in which the host reports a bad line.
std::string formatScenarioError(const std::string& source, const ScenarioError& error);

// The scenario the host plays when it is given none (examples/default.scenario is its twin).
const std::string& defaultScenarioText();
inline constexpr const char* kDefaultScenarioSource = "<built-in>";

// Pauses are capped so that a typing error cannot hang a run for hours.
inline constexpr std::uint32_t kMaxPauseMs = 600000;

// Names of the engine's enumerations, for example "Online"; empty for other values.
std::optional<std::string> connectionModeName(std::int64_t value);
std::optional<std::string> connectionStatusName(std::int64_t value);

// A person's reading of an event, for example "notifyConnectionMode Online (1)",
// "notifyStartupEvent6 code 4711 text \"tray 2\"" or "notifySessionEvent".
std::string describeEvent(const kiv::tuifi::Event& event);

// The flag value the module sets for `event`: on for connection mode and status, off for the
// session event, nothing for the start-up events.
std::optional<bool> flagValueSetBy(const kiv::tuifi::Event& event);

// The start-up event's number 1..8 (0 for the session events).
int startupEventNumber(kiv::tuifi::EventKind kind);

}  // namespace kiv::host
