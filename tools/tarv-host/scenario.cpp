#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <sstream>

namespace kiv::host {
namespace {

using kiv::tuifi::Event;
using kiv::tuifi::EventKind;

struct Named {
  const char* name;
  std::int32_t value;
};

constexpr Named kModes[] = {{"Offline", kiv::iface::tuifi::ConnectionMode_Offline},
                            {"Online", kiv::iface::tuifi::ConnectionMode_Online},
                            {"Maintenance", kiv::iface::tuifi::ConnectionMode_Maintenance},
                            {"Service", kiv::iface::tuifi::ConnectionMode_Service}};

constexpr Named kStatuses[] = {{"Disconnected", kiv::iface::tuifi::ConnectionStatus_Disconnected},
                               {"Connecting", kiv::iface::tuifi::ConnectionStatus_Connecting},
                               {"Connected", kiv::iface::tuifi::ConnectionStatus_Connected},
                               {"Lost", kiv::iface::tuifi::ConnectionStatus_Lost}};

bool equalIgnoringCase(const std::string& left, const char* right) {
  std::size_t i = 0;
  for (; i < left.size() && right[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(left[i])) !=
        std::tolower(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return i == left.size() && right[i] == '\0';
}

template <std::size_t N>
std::optional<std::string> nameOf(const Named (&table)[N], std::int64_t value) {
  for (const Named& entry : table) {
    if (entry.value == value) return std::string(entry.name);
  }
  return std::nullopt;
}

// A plain decimal integer within [low, high]; no sign other than a leading '-', no spaces.
std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t low,
                                         std::int64_t high) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - '0');
    // Far beyond every range used here; stops overflow on long digit strings.
    if (magnitude > (std::int64_t{1} << 40)) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool isNumeric(const std::string& text) {
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  return text.size() > start &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool isObserverName(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
                  c == '.';
         });
}

// One line's words, and for each where it starts (start-up event 6 takes the rest of the line).
struct Words {
  std::vector<std::string> words;
  std::vector<std::size_t> starts;

  std::size_t size() const { return words.size(); }
};

Words splitWords(const std::string& line) {
  Words result;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    result.words.push_back(line.substr(start, i - start));
    result.starts.push_back(start);
  }
  return result;
}

std::string trimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class LineParser {
 public:
  explicit LineParser(ParsedScenario& result) : result_(result) {}

  void parse(int lineNumber, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    const Words words = splitWords(line);
    if (words.size() == 0) return;

    line_ = lineNumber;
    text_ = line;
    const std::string& command = words.words[0];
    if (command == "subscribe") {
      subscribe(words);
    } else if (command == "prepare") {
      prepare(words);
    } else if (command == "mode" || command == "status") {
      connection(words, command == "mode");
    } else if (command == "session") {
      if (!noMoreWords(words, 1, "session takes no value")) return;
      addEvent(Event::sessionEvent());
    } else if (command == "startup") {
      startup(words);
    } else if (command == "pause") {
      pause(words);
    } else {
      fail("unknown command " + quoted(command) +
           " (expected subscribe, prepare, mode, status, session, startup or pause)");
    }
  }

 private:
  void fail(std::string reason) { result_.errors.push_back({line_, std::move(reason)}); }

  bool noMoreWords(const Words& words, std::size_t expected, const std::string& reason) {
    if (words.size() <= expected) return true;
    fail(reason + ", found " + quoted(words.words[expected]));
    return false;
  }

  void addEvent(Event event) {
    Action action;
    action.kind = Action::Kind::Event;
    action.line = line_;
    action.event = std::move(event);
    result_.scenario.actions.push_back(std::move(action));
  }

  void subscribe(const Words& words) {
    if (words.size() < 2) return fail("subscribe needs an observer name");
    if (!noMoreWords(words, 2, "subscribe takes one observer name")) return;
    const std::string& name = words.words[1];
    if (!isObserverName(name)) {
      return fail("bad observer name " + quoted(name) +
                  " (letters, digits, '-', '_' and '.', at most 64)");
    }
    const auto known = observers_.find(name);
    if (known != observers_.end()) {
      return fail("observer " + quoted(name) + " already subscribes on line " +
                  std::to_string(known->second));
    }
    observers_.emplace(name, line_);
    Action action;
    action.kind = Action::Kind::Subscribe;
    action.line = line_;
    action.observer = name;
    result_.scenario.actions.push_back(std::move(action));
  }

  void prepare(const Words& words) {
    if (!noMoreWords(words, 1, "prepare takes no value")) return;
    if (prepareLine_ != 0) {
      return fail("prepare is already given on line " + std::to_string(prepareLine_));
    }
    prepareLine_ = line_;
    Action action;
    action.kind = Action::Kind::Prepare;
    action.line = line_;
    result_.scenario.actions.push_back(std::move(action));
  }

  void connection(const Words& words, bool isMode) {
    const char* what = isMode ? "connection mode" : "connection status";
    if (words.size() < 2) {
      return fail(std::string(words.words[0]) + " needs a " + what + " (" +
                  (isMode ? "Offline, Online, Maintenance, Service" :
                            "Disconnected, Connecting, Connected, Lost") +
                  " or a number)");
    }
    if (!noMoreWords(words, 2, words.words[0] + " takes one value")) return;
    const std::string& word = words.words[1];
    std::optional<std::int64_t> value;
    if (isNumeric(word)) {
      value = parseInteger(word, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
      if (!value) return fail(std::string(what) + " " + word + " is out of the 32-bit range");
    } else {
      for (const Named& entry : isMode ? kModes : kStatuses) {
        if (equalIgnoringCase(word, entry.name)) value = entry.value;
      }
      if (!value) return fail(std::string("unknown ") + what + " " + quoted(word));
    }
    const auto raw = static_cast<std::int32_t>(*value);
    addEvent(isMode ? Event::connectionMode(static_cast<kiv::iface::tuifi::ConnectionMode>(raw))
                    : Event::connectionStatus(
                          static_cast<kiv::iface::tuifi::ConnectionStatus>(raw)));
  }

  void startup(const Words& words) {
    if (words.size() < 2) return fail("startup needs an event number 1-8");
    const std::optional<std::int64_t> number = parseInteger(words.words[1], 1, 8);
    if (!number) return fail("unknown start-up event " + quoted(words.words[1]) + " (1-8)");
    const std::string event = "start-up event " + std::to_string(*number);
    if (*number == 7) {
      if (!noMoreWords(words, 2, event + " takes no value")) return;
      return addEvent(Event::startupEvent7());
    }
    if (*number == 6) {
      if (words.size() < 3) return fail(event + " needs a code 0-4294967295 before its text");
      const auto code = parseInteger(words.words[2], 0, std::numeric_limits<std::uint32_t>::max());
      if (!code) return fail("bad code " + quoted(words.words[2]) + " of " + event + " (0-4294967295)");
      const std::string text = words.size() > 3 ? trimRight(text_.substr(words.starts[3])) : "";
      return addEvent(Event::startupEvent6(static_cast<kiv::iface::tuifi::StartupCode>(*code), text));
    }
    if (words.size() < 3) return fail(event + " needs a value 0-255");
    if (!noMoreWords(words, 3, event + " takes one value")) return;
    const auto value = parseInteger(words.words[2], 0, 255);
    if (!value) return fail("bad value " + quoted(words.words[2]) + " of " + event + " (0-255)");
    const std::optional<Event> valueEvent = Event::startupValue(
        static_cast<int>(*number), static_cast<kiv::iface::tuifi::StartupValue>(*value));
    if (!valueEvent) return fail("unknown start-up event " + quoted(words.words[1]) + " (1-8)");
    addEvent(*valueEvent);
  }

  void pause(const Words& words) {
    if (words.size() < 2) return fail("pause needs a time in milliseconds");
    if (!noMoreWords(words, 2, "pause takes one time in milliseconds")) return;
    const auto milliseconds = parseInteger(words.words[1], 0, kMaxPauseMs);
    if (!milliseconds) {
      return fail("bad pause " + quoted(words.words[1]) + " (milliseconds 0-" +
                  std::to_string(kMaxPauseMs) + ")");
    }
    Action action;
    action.kind = Action::Kind::Pause;
    action.line = line_;
    action.pauseMs = static_cast<std::uint32_t>(*milliseconds);
    result_.scenario.actions.push_back(std::move(action));
  }

  ParsedScenario& result_;
  int line_ = 0;
  std::string text_;  // the current line without its comment
  int prepareLine_ = 0;
  std::map<std::string, int> observers_;  // name -> line of its subscribe
};

}  // namespace

bool Scenario::hasPrepare() const {
  return std::any_of(actions.begin(), actions.end(),
                     [](const Action& action) { return action.kind == Action::Kind::Prepare; });
}

ParsedScenario parseScenario(std::istream& in, const std::string& source) {
  ParsedScenario result;
  result.scenario.source = source;
  LineParser parser(result);
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) parser.parse(++lineNumber, line);
  return result;
}

ParsedScenario parseScenarioText(const std::string& text, const std::string& source) {
  std::istringstream in(text);
  return parseScenario(in, source);
}

std::string formatScenarioError(const std::string& source, const ScenarioError& error) {
  return source + ":" + std::to_string(error.line) + ": " + error.reason;
}

const std::string& defaultScenarioText() {
  // Kept in step with examples/default.scenario; a test compares what the two show.
  static const std::string text =
      "# Two panels watch the maintenance flag while the engine connection comes and goes.\n"
      "subscribe panel\n"
      "subscribe service-desk\n"
      "prepare                  # both hear the current flag: off\n"
      "mode Online              # on\n"
      "status Connected         # already on: nobody hears anything\n"
      "session                  # off\n"
      "pause 10\n"
      "status Lost              # on again\n"
      "startup 3 9              # start-up events leave the flag alone\n"
      "startup 6 4711 paper tray 2 empty\n"
      "session                  # off again\n"
      "subscribe late-comer     # hears the next change, not the current flag\n"
      "pause 10\n"
      "mode Maintenance         # on: all three hear it\n"
      "session                  # off: all three hear it\n";
  return text;
}

std::optional<std::string> connectionModeName(std::int64_t value) { return nameOf(kModes, value); }

std::optional<std::string> connectionStatusName(std::int64_t value) {
  return nameOf(kStatuses, value);
}

int startupEventNumber(EventKind kind) {
  if (kiv::tuifi::isSessionEvent(kind)) return 0;
  return static_cast<int>(kind) - static_cast<int>(EventKind::StartupEvent1) + 1;
}

std::string describeEvent(const Event& event) {
  std::string text = kiv::tuifi::eventName(event.kind);
  std::optional<std::string> name;
  switch (event.kind) {
    case EventKind::ConnectionMode:
      name = connectionModeName(event.value);
      break;
    case EventKind::ConnectionStatus:
      name = connectionStatusName(event.value);
      break;
    case EventKind::SessionEvent:
    case EventKind::StartupEvent7:
      return text;
    case EventKind::StartupEvent6:
      return text + " code " + std::to_string(event.value) + " text \"" + event.text + "\"";
    default:
      return text + " " + std::to_string(event.value);
  }
  return text + " " + (name ? *name + " (" + std::to_string(event.value) + ")"
                            : std::to_string(event.value));
}

std::optional<bool> flagValueSetBy(const Event& event) {
  switch (event.kind) {
    case EventKind::ConnectionMode:
    case EventKind::ConnectionStatus:
      return true;
    case EventKind::SessionEvent:
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace kiv::host
