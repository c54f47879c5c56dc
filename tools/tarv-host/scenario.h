// Scenarios of the host program: what happens between the module's connect and stop steps.
//
// A scenario is a small line-based text, parsed whole before anything runs:
//
//   # comment (a '#' and the rest of its line)
//   subscribe panel          an observer named "panel" subscribes through the broker
//   prepare                  the framework's steps recoverInternalModule .. startModule run here
//   mode Online              engine event notifyConnectionMode
//   (Offline|Online|Maintenance|Service|N) status Connected         notifyConnectionStatus
//   (Disconnected|Connecting|Connected|Lost|N) session                  notifySessionEvent (no
//   value) startup 3 9              start-up event 1..5 or 8 with a value 0..255 startup 6 4711
//   tray 2    start-up event 6 with a code and the rest of the line as its text startup 6 1 " #1\t"
//   ... or a quoted text, with the escapes \" \\ \t \n \xHH startup 7                start-up event
//   7 (no value) pause 20                 wait 20 ms
//
// Words are separated by spaces and tabs. A byte-order mark at the start of the text is
// skipped; control characters and the invisible spaces and format characters that look like
// a blank or like nothing are errors named with their code point and column. Reading stops at
// the kMaxErrors-th bad line, at a line longer than kMaxLineBytes, and at a read error.
//
// helpText() in options.cpp carries the full description for users. The functions are pure
// and any thread; a ScenarioParser belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_simulator.h"
#include "message_text.h"

namespace kiv::host {

struct Action {
  enum class Kind { Subscribe, Event, Pause, Prepare };

  Kind kind = Kind::Pause;
  int line = 0;               // 1-based line in the scenario text
  std::string observer;       // Subscribe: the observer's name
  kiv::tuifi::Event event;    // Event
  std::uint32_t pauseMs = 0;  // Pause
};

struct Scenario {
  std::string source;  // the file name as given, or "<built-in>"
  std::vector<Action> actions;

  // True when a `prepare` line places the framework's middle steps.
  bool hasPrepare() const;
};

struct ScenarioError {
  int line = 0;
  std::string reason;  // for example "unknown connection mode \"Sideways\""
};

// Bad lines after which reading stops: a file that is not a scenario at all (a binary file)
// gives a short report and is not read to its end.
inline constexpr std::size_t kMaxErrors = 20;
// The longest line read: a longer one ends the reading (a file without line ends, such as a
// device of endless zeros, is never held whole).
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

struct ParsedScenario {
  Scenario scenario;
  std::vector<ScenarioError> errors;  // every bad line, first to last; empty when valid
  bool gaveUp = false;                // reading stopped at the kMaxErrors-th bad line
  std::string readFailure;  // why the text could not be read to its end; empty when it was
};

// Parses a scenario as its bytes arrive, in pieces of any size, holding one line at a time.
class ScenarioParser {
 public:
  explicit ScenarioParser(std::string source);
  ~ScenarioParser();
  ScenarioParser(const ScenarioParser&) = delete;
  ScenarioParser& operator=(const ScenarioParser&) = delete;

  // Takes the next bytes of the text. False once reading has stopped (too many bad lines, a
  // line too long); later bytes are ignored.
  bool feed(std::string_view bytes);
  // Reading stops here for `reason` (a read error).
  void fail(std::string reason);
  // The scenario, after the last line (which needs no line feed).
  ParsedScenario finish();

 private:
  class LineParser;
  void parseLine(std::string_view line);

  ParsedScenario result_;
  std::string pending_;  // the line read so far
  int lineNumber_ = 0;
  bool stopped_ = false;
  std::unique_ptr<LineParser> lines_;
};

// Reads and parses the scenario in `in` to its end (`source` names it in messages). A read
// error, or running out of memory, is a readFailure with the system's reason.
ParsedScenario readScenario(std::FILE* in, const std::string& source);
ParsedScenario parseScenarioText(const std::string& text, const std::string& source);

// A text from the input as the host's messages quote it: in single quotes, escaped like the
// inside of a JSON string and cut after 80 characters, for example 'mode\u001b[2J'.
using kiv::tools::quotedText;
// A file name as the host's messages show it: escaped like the inside of a JSON string, whole.
std::string shownFileName(std::string_view name);
// A file name inside a sentence of a message: shownFileName() in single quotes, for example
// "cannot read scenario '/tmp': Is a directory". (Where a message begins with the file, as in
// "FILE:LINE: reason", the name stands bare, as compilers write it.)
std::string quotedFileName(std::string_view name);

// "<source>:<line>: <reason>", the form in which the host reports a bad line; the source as
// shownFileName() shows it.
std::string formatScenarioError(const std::string& source, const ScenarioError& error);
// "<source>: giving up after 20 errors".
std::string formatGivingUp(const std::string& source);

// The scenario the host plays when it is given none (examples/default.scenario is its twin).
const std::string& defaultScenarioText();
inline constexpr const char* kDefaultScenarioSource = "<built-in>";
// The name of a scenario read from standard input ("-" on the command line).
inline constexpr const char* kStandardInputSource = "<stdin>";

// Pauses are capped so that a typing error cannot hang a run for hours.
inline constexpr std::uint32_t kMaxPauseMs = 600000;

// Names of the engine's enumerations, for example "Online"; empty for other values.
std::optional<std::string> connectionModeName(std::int64_t value);
std::optional<std::string> connectionStatusName(std::int64_t value);

// A person's reading of an event, for example "notifyConnectionMode Online (1)",
// "notifyStartupEvent6 code 4711 text \"tray 2\"" or "notifySessionEvent". A text is shown as
// a JSON string, its control characters escaped.
std::string describeEvent(const kiv::tuifi::Event& event);

// The flag value the module sets for `event`: on for connection mode and status, off for the
// session event, nothing for the start-up events.
std::optional<bool> flagValueSetBy(const kiv::tuifi::Event& event);

// The start-up event's number 1..8 (0 for the session events).
int startupEventNumber(kiv::tuifi::EventKind kind);

}  // namespace kiv::host
