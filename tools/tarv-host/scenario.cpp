/*
 * Turns scenario text into a list of actions with the errors found on the way, and puts events
 * into words for the output. readScenario and parseScenarioText push bytes into
 * ScenarioParser::feed, which joins them into lines; LineParser checks each line and writes an
 * action or an error into the result_ that both parsers share. A bad line does not end the
 * parsing, but too many errors or a read failure set stopped_, after which further bytes are
 * ignored. finish comes last, since it parses a last line without a line feed and moves the result
 * out.
 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "message_text.h"
#include "scenario_text.h"
#include "text_escape.h"
#include "utf8.h"

namespace kiv::host {
namespace {

using kiv::tools::equalIgnoringCase;
using kiv::tuifi::Event;
using kiv::tuifi::EventKind;
using kiv::tuifi::kConnectionModeNames;
using kiv::tuifi::kConnectionStatusNames;

// The command of a scenario line that sends an event of `kind`: "mode", "startup".
std::string wordOf(EventKind kind) { return kiv::tuifi::wordsOf(kind).scenarioWord; }

// The name of `value` in `names`, if it has one.
template <std::size_t N>
std::optional<std::string> optionalNameOf(const kiv::tuifi::NamedValue (&names)[N],
                                          std::int64_t value) {
  // The null pointer for an unnamed value is caught here, because a std::string must not be built
  // from it.
  const char* name = kiv::tuifi::nameOf(names, value);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::string quoted(std::string_view text) { return quotedText(text); }

using scenario_text::forbiddenCharacter;
using scenario_text::isBlank;
using scenario_text::isNumeric;
using scenario_text::isObserverName;
using scenario_text::parseInteger;
using scenario_text::QuotedText;
using scenario_text::readQuotedText;
using scenario_text::splitWords;
using scenario_text::trimBlanks;
using scenario_text::Words;

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

}  // namespace

// Checks one line at a time and remembers what later lines are measured against: the observers
// already subscribed and the line of prepare. An action is added only once its whole line has been
// accepted, and a line yields at most one error because each failure returns at once.
class ScenarioParser::LineParser {
 public:
  explicit LineParser(ParsedScenario& result) : result_(result) {}

  void parse(int lineNumber, std::string_view line) {
    line_ = lineNumber;
    if (lineNumber == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line.remove_prefix(kByteOrderMark.size());
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Without a '#', find gives npos and substr keeps the whole line.
    std::string_view content = line.substr(0, line.find('#'));
    const Words words = splitWords(content);

    // Start-up event 6 with a quoted text: the text may hold '#', and a comment may follow it.
    std::optional<std::string> text;
    if (words.size() >= 4 && words.words[0] == "startup" && words.words[1] == "6" &&
        words.words[3][0] == '"') {
      // An offset into content serves for line as well, since content is the beginning of line.
      // The text has to be read from line: in `startup 6 5 "a # b"` content already ends before
      // the '#'.
      const std::size_t textStart = words.starts[3];
      if (const auto bad = forbiddenCharacter(line, 0, textStart, true)) return fail(*bad);
      QuotedText given = readQuotedText(line, textStart);
      if (!given.error.empty()) return fail(given.error);
      std::size_t after = given.end;
      while (after < line.size() && isBlank(line[after])) ++after;
      // Only a comment may follow the closing quote: `startup 6 5 "a" b # c` fails and names b.
      if (after < line.size() && line[after] != '#') {
        // When no '#' follows, npos - after is still at least as long as what is left, so substr
        // takes the rest of the line.
        return fail("unexpected " +
                    quoted(trimBlanks(line.substr(after, line.find('#', after) - after))) +
                    " after the text's closing quote");
      }
      text = std::move(given.text);
    } else if (const auto bad = forbiddenCharacter(content, 0, content.size(), true)) {
      return fail(*bad);
    }
    // Blank and comment-only lines add neither an action nor an error, though they have been
    // counted as lines.
    if (words.size() == 0) return;

    // A view into the caller's line, good only during this call; startup cuts an unquoted text out
    // of it.
    content_ = content;
    const std::string& command = words.words[0];
    if (command == "subscribe") {
      subscribe(words);
    } else if (command == "prepare") {
      prepare(words);
    } else if (command == wordOf(EventKind::ConnectionMode) ||
               command == wordOf(EventKind::ConnectionStatus)) {
      connection(words, command == wordOf(EventKind::ConnectionMode));
    } else if (command == wordOf(EventKind::SessionEvent)) {
      if (!noMoreWords(words, 1, "session takes no value")) return;
      addEvent(Event::sessionEvent());
    } else if (command == wordOf(EventKind::StartupEvent1)) {
      // One command serves the eight start-up events, and startup tells them apart by number.
      // `text` is set only for a quoted text of event 6.
      startup(words, text);
    } else if (command == "pause") {
      pause(words);
    } else {
      fail("unknown command " + quoted(command) +
           " (expected subscribe, prepare, mode, status, session, startup or pause)");
    }
  }

 private:
  // Records the error and returns normally, so the caller has to leave the line itself; parseLine
  // later compares the number of errors with the limit.
  void fail(std::string reason) { result_.errors.push_back({line_, std::move(reason)}); }

  // `expected` counts the command word too. For `session now` it is 1, so the message shows
  // words[1], "now", the first word too many.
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
    // Entered only after the checks, so a refused line does not reserve a name.
    observers_.emplace(name, line_);
    Action action;
    action.kind = Action::Kind::Subscribe;
    action.line = line_;
    action.observer = name;
    result_.scenario.actions.push_back(std::move(action));
  }

  void prepare(const Words& words) {
    if (!noMoreWords(words, 1, "prepare takes no value")) return;
    // Lines are numbered from 1, so 0 can stand for "not given yet".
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
                  (isMode ? kiv::tuifi::namesListed(kConnectionModeNames)
                          : kiv::tuifi::namesListed(kConnectionStatusNames)) +
                  " or a number)");
    }
    if (!noMoreWords(words, 2, words.words[0] + " takes one value")) return;
    const std::string& word = words.words[1];
    std::optional<std::int64_t> value;
    // A numeric word is taken as the raw value and not looked up among the names, so a scenario
    // can send values that have no name.
    if (isNumeric(word)) {
      value = parseInteger(word, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), true);
      if (!value) return fail(std::string(what) + " " + word + " is out of the 32-bit range");
    } else {
      // Both tables must have the same number of entries. With different sizes the conditional
      // expression would decay to a pointer, which a range-based for cannot walk, and this would
      // not compile.
      for (const kiv::tuifi::NamedValue& entry :
           isMode ? kConnectionModeNames : kConnectionStatusNames) {
        if (equalIgnoringCase(word, entry.name)) value = entry.value;
      }
      if (!value) return fail(std::string("unknown ") + what + " " + quoted(word));
    }
    const auto raw = static_cast<std::int32_t>(*value);
    addEvent(isMode
                 ? Event::connectionMode(static_cast<kiv::iface::tuifi::ConnectionMode>(raw))
                 : Event::connectionStatus(static_cast<kiv::iface::tuifi::ConnectionStatus>(raw)));
  }

  // `textInQuotes`: the text of start-up event 6 when the line gives it in quotes.
  void startup(const Words& words, const std::optional<std::string>& textInQuotes) {
    if (words.size() < 2) return fail("startup needs an event number 1-8");
    const std::optional<std::int64_t> number = parseInteger(words.words[1], 1, 8);
    if (!number) return fail("unknown start-up event " + quoted(words.words[1]) + " (1-8)");
    const std::string event = "start-up event " + std::to_string(*number);
    // Events 7 and 6 are handled first because their form differs: 7 stands alone, 6 takes a code
    // and a text, and the others take one value from 0 to 255.
    if (*number == 7) {
      if (!noMoreWords(words, 2, event + " takes no value")) return;
      return addEvent(Event::startupEvent7());
    }
    if (*number == 6) {
      if (words.size() < 3) return fail(event + " needs a code 0-4294967295 before its text");
      const auto code = parseInteger(words.words[2], 0, std::numeric_limits<std::uint32_t>::max());
      if (!code)
        return fail("bad code " + quoted(words.words[2]) + " of " + event + " (0-4294967295)");
      // The text may be missing: `startup 6 4711` sends an empty one.
      std::string text;
      if (textInQuotes) {
        text = *textInQuotes;
      } else if (words.size() > 3) {
        // Cut from the line rather than joined from words, so blanks inside the text survive.
        // `startup 6 4711 paper tray 2 empty` gives code 4711 and the text "paper tray 2 empty".
        text = std::string(trimBlanks(content_.substr(words.starts[3])));
      }
      return addEvent(Event::startupEvent6(static_cast<kiv::iface::tuifi::StartupCode>(*code),
                                           std::move(text)));
    }
    if (words.size() < 3) return fail(event + " needs a value 0-255");
    if (!noMoreWords(words, 3, event + " takes one value")) return;
    const auto value = parseInteger(words.words[2], 0, 255);
    if (!value) return fail("bad value " + quoted(words.words[2]) + " of " + event + " (0-255)");
    const std::optional<Event> valueEvent = Event::startupValue(
        static_cast<int>(*number), static_cast<kiv::iface::tuifi::StartupValue>(*value));
    // Numbers 6 and 7 have already returned, so 1 to 5 and 8 arrive here; the test keeps an empty
    // optional from being dereferenced below.
    if (!valueEvent) return fail("unknown start-up event " + quoted(words.words[1]) + " (1-8)");
    addEvent(*valueEvent);
  }

  void pause(const Words& words) {
    if (words.size() < 2) return fail("pause needs a time in milliseconds");
    if (!noMoreWords(words, 2, "pause takes one time in milliseconds")) return;
    // A pause of 0 is accepted.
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
  std::string_view content_;  // the current line without its comment
  int prepareLine_ = 0;
  std::map<std::string, int> observers_;  // name -> line of its subscribe
};

// runScenario asks this to decide whether it must still run the steps from RecoverInternal to
// Start after the last line.
bool Scenario::hasPrepare() const {
  return std::any_of(actions.begin(), actions.end(),
                     [](const Action& action) { return action.kind == Action::Kind::Prepare; });
}

// The LineParser holds a reference to this object's result_, so a ScenarioParser has to stay where
// it was built.
ScenarioParser::ScenarioParser(std::string source) : lines_(std::make_unique<LineParser>(result_)) {
  result_.scenario.source = std::move(source);
}

// Defined here because destroying the unique_ptr needs the complete LineParser, which only this
// file has.
ScenarioParser::~ScenarioParser() = default;

// The number rises before the line is parsed, so the first line is 1 and blank lines count.
void ScenarioParser::parseLine(std::string_view line) {
  lines_->parse(++lineNumber_, line);
  if (result_.errors.size() >= kMaxErrors) {
    result_.gaveUp = true;
    stopped_ = true;
  }
}

// The bytes may be cut anywhere, even within a word: "mode On" waits in pending_ until "line\n"
// completes "mode Online". False tells the caller to stop reading.
bool ScenarioParser::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // Checked before anything is appended, so input without line feeds cannot make pending_ grow
    // past the limit.
    if (pending_.size() + piece.size() > kMaxLineBytes) {
      // The line has not been parsed yet, so its number is one above the last.
      fail("line " + std::to_string(lineNumber_ + 1) + " is longer than " +
           std::to_string(kMaxLineBytes) + " bytes");
      break;
    }
    if (newline == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    if (pending_.empty()) {
      parseLine(piece);
    } else {
      pending_.append(piece);
      // The parser sees a view of pending_, which may therefore be cleared only afterwards.
      parseLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
  return !stopped_;
}

void ScenarioParser::fail(std::string reason) {
  // The first reason to stop is kept; a failure reported after the parser has given up changes
  // nothing.
  if (stopped_) return;
  result_.readFailure = std::move(reason);
  stopped_ = true;
}

ParsedScenario ScenarioParser::finish() {
  // Input that ends in a line feed leaves pending_ empty, so no extra line is parsed. After a stop
  // the remainder is dropped.
  if (!stopped_ && !pending_.empty()) parseLine(pending_);
  pending_.clear();
  return std::move(result_);
}

ParsedScenario readScenario(std::FILE* in, const std::string& source) {
  ScenarioParser parser(source);
  try {
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
      // Cleared so that an old errno is not reported for this read, and copied right after it
      // because feed may change it.
      errno = 0;
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
      const int reason = errno;
      // Bytes that came with a failing read are still parsed before the failure is reported.
      if (got > 0 && !parser.feed(std::string_view(buffer.data(), got))) break;
      if (got < buffer.size()) {
        if (std::ferror(in)) parser.fail(reason != 0 ? std::strerror(reason) : "read error");
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory in the loop becomes a read failure, and what was parsed before it is
    // still returned.
    parser.fail(std::strerror(ENOMEM));
  }
  return parser.finish();
}

ParsedScenario parseScenarioText(const std::string& text, const std::string& source) {
  ScenarioParser parser(source);
  // The return value can be ignored, since finish hands over the errors or the reason for
  // stopping.
  parser.feed(text);
  return parser.finish();
}

std::string shownFileName(std::string_view name) { return kiv::tools::escapedText(name); }

std::string quotedFileName(std::string_view name) { return "'" + shownFileName(name) + "'"; }

std::string formatScenarioError(const std::string& source, const ScenarioError& error) {
  return shownFileName(source) + ":" + std::to_string(error.line) + ": " + error.reason;
}

std::string formatGivingUp(const std::string& source) {
  return shownFileName(source) + ": giving up after " + std::to_string(kMaxErrors) + " errors";
}

// The static string is built on the first call and lives until the program ends, so callers may
// keep the reference.
const std::string& defaultScenarioText() {
  // examples/default.scenario byte for byte, so that its lines, output and page are the
  // built-in scenario's; a test compares what the two show.
  static const std::string text =
      "# The scenario tarv-host plays when it is given none: two panels watch the maintenance "
      "flag\n"
      "# while the engine connection comes and goes, and a third joins late.\n"
      "#\n"
      "# Run it with:  tarv-host examples/default.scenario\n"
      "# Format: tarv-host --help. Events go to the module from an engine thread of the engine\n"
      "# simulator; each line is finished before the next begins.\n"
      "\n"
      "subscribe panel\n"
      "subscribe service-desk\n"
      "prepare                  # both hear the current flag: off\n"
      "\n"
      "mode Online              # on\n"
      "status Connected         # already on: nobody hears anything\n"
      "session                  # off\n"
      "pause 10\n"
      "\n"
      "status Lost              # on again\n"
      "startup 3 9              # start-up events leave the flag alone\n"
      "startup 6 4711 paper tray 2 empty\n"
      "session                  # off again\n"
      "\n"
      "subscribe late-comer     # hears the next change, not the current flag\n"
      "pause 10\n"
      "mode Maintenance         # on: all three hear it\n"
      "session                  # off: all three hear it\n";
  return text;
}

std::optional<std::string> connectionModeName(std::int64_t value) {
  return optionalNameOf(kConnectionModeNames, value);
}

std::optional<std::string> connectionStatusName(std::int64_t value) {
  return optionalNameOf(kConnectionStatusNames, value);
}

int startupEventNumber(EventKind kind) { return kiv::tuifi::wordsOf(kind).startupNumber; }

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
      return text + " code " + std::to_string(event.value) + " text " +
             kiv::tools::jsonString(event.text);
    default:
      return text + " " + std::to_string(event.value);
  }
  // Only the two connection kinds get this far. A named value is shown as its name with the number
  // in brackets, an unnamed one as the number alone.
  return text + " " +
         (name ? *name + " (" + std::to_string(event.value) + ")" : std::to_string(event.value));
}

// The kind alone decides, not the value: `status Lost` sets the flag just as `mode Online` does,
// and a session event clears it. For nothing, sendEvent logs no flag change and counts a start-up
// event, which would also happen to a new kind that falls into the default.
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
