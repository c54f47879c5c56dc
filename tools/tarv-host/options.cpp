/*
 * Turns the command line into an Options value and builds the texts of --help and --version.
 * optionTable describes each option together with an action that writes into a shared Parsed;
 * parse runs the table over the arguments and then checks the combinations that no single action
 * can judge, since options may come in any order. parseArguments wraps this and converts a usage
 * error into the host's own type, which also carries whether JSON output was asked for. helpText
 * prints the same table, so the options it lists are the ones the parser takes.
 */
#include "options.h"

#include "command_line.h"
#include "engine_vocabulary.h"
#include "scenario.h"
#include "stress_profile.h"
#include "timeline.h"

#if !defined(TARV_VERSION)
#error "the build passes the project's version as TARV_VERSION"
#endif

namespace kiv::host {
namespace {

using kiv::tools::OptionTable;
using kiv::tools::OptionUse;

// What the options' actions fill in, with what the checks after the last argument need.
struct Parsed {
  // The table's actions keep references to this member and to stress, so a Parsed has to stay in
  // place, neither moved nor destroyed, for as long as a table built on it may still run an
  // action.
  Options options;
  StressOptions stress;
  bool eventsGiven = false;
  std::vector<std::string> stressOnly;  // the stress options given, by name
};

// Builds the error type of the tools library, not the host's UsageError. The actions and parse
// throw this one, and parseArguments catches it to add the JSON mark.
kiv::tools::UsageError usage(const std::string& message) { return kiv::tools::UsageError(message); }

// "milliseconds 1-3600000": what a bad value's message says is taken.
std::string range(const char* unit, std::uint64_t low, std::uint64_t high) {
  return std::string(unit) + " " + std::to_string(low) + "-" + std::to_string(high);
}

// The same bounds go to the check and to the message, so the two cannot disagree: a count limited
// to 1 and 64 is described as "count 1-64".
std::uint64_t number(const OptionUse& use, const char* unit, std::uint64_t low,
                     std::uint64_t high) {
  return use.number(low, high, range(unit, low, high));
}

// The host's options, in the order --help shows them; the actions fill in `parsed`.
OptionTable optionTable(Parsed& parsed) {
  // The actions run after this function has returned. That works because what they capture by
  // reference are the members of parsed, which the caller owns, and not anything local to this
  // call.
  Options& options = parsed.options;
  StressOptions& stress = parsed.stress;
  // The limits and defaults stated in the descriptions are plain text. Where a description gives
  // limits, as for timeout, events, threads and observers, they are typed a second time in the
  // call of number, so a change has to be made in both places. The defaults are not set here at
  // all: an option that is not given leaves its field as Options or StressOptions initialised it.
  return OptionTable({
      {0, "module", "PATH",
       "module library to load (default: the k540wtz library beside this program, else the one "
       "in the installed package's module folder)",
       [&options](const OptionUse& use) {
         if (use.value.empty()) throw usage("option --module needs a path");
         options.modulePath = use.value;
       }},
      {0, "timeout", "MS",
       "how long to wait for each step's confirmation and for the module's worker to catch up, "
       "1-3600000 milliseconds (default 5000); a step not confirmed in time is an error: the "
       "host reports it and ends at once with exit code 1, leaving the module as it is",
       [&options](const OptionUse& use) {
         // The lower bound of 1 rules out a wait of zero, and the upper bound of 3600000
         // milliseconds is one hour.
         options.timeout = std::chrono::milliseconds(number(use, "milliseconds", 1, 3600000));
       }},
      {0, "trace", "N",
       "switch the diagnostics library's trace records on for levels 1..N (0: off; 1: "
       "lifecycle steps, 2: also boot-ROM classifier details) and show them in this program's "
       "output, where they interleave with its own lines",
       [&options](const OptionUse& use) {
         // The range check runs before the cast, so the value is at most 9 and fits an int. Levels
         // above the two that the description explains are accepted too.
         options.traceLevel = static_cast<int>(number(use, "level", 0, 9));
       }},
      {0, "json", "",
       "write JSON lines instead of text: one object per line with a \"type\" (\"start\", "
       "\"step\", \"subscribe\", \"event\", \"handled\", \"pause\", \"prepare\", \"flag\", "
       "\"trace\", \"stress\", \"left_out\", \"stress_bin\", \"stress_thread\", "
       "\"stress_observer\", "
       "\"stress_stall\", \"stress_worst\", \"summary\", \"check\", \"error\", \"unload\", "
       "\"end\"); the last line of every run is the \"end\" object with the exit code; errors go "
       "to standard error as text too",
       [&options](const OptionUse&) { options.json = true; }},
      {0, "quiet", "",
       "leave out the line of each event and of each flag value an observer heard, and a "
       "stress run's progress (a timeline still draws them); with --json every record stays, "
       "so that --timeline-from draws a saved quiet run's page as the live run drew it, byte "
       "for byte",
       [&options](const OptionUse&) { options.quiet = true; }},
      {0, "timeline", "FILE",
       "also draw the run as a web page in FILE (\"-\": standard output, and the run's own "
       "lines go to standard error): a sequence chart of which thread did what when (see "
       "Timeline)",
       [&options](const OptionUse& use) {
         if (use.value.empty()) throw usage("option --timeline needs a file name");
         options.timelinePath = use.value;
       }},
      {0, "timeline-from", "RUN",
       "draw the run saved in RUN (its --json output; \"-\": standard input) into FILE instead "
       "of running anything: the page the live run drew, byte for byte",
       [&options](const OptionUse& use) {
         // An empty value must not get through: parse recognises this mode by timelineFrom not
         // being empty, so an empty name would look as if the option had not been given, and the
         // page's name would be taken for a scenario to play.
         if (use.value.empty()) {
           throw usage("option --timeline-from needs a file name");
         }
         // Only RUN arrives as this option's value. FILE, which the row's last text shows, comes
         // in as the loose argument, and parse moves it to timelinePath.
         options.timelineFrom = use.value;
       },
       "--timeline-from RUN FILE"},
      {0, "events", "N",
       "stress run instead of a scenario: fire N events (1-1000000; a mix of connection mode, "
       "connection status and session events) from K engine threads (threads of the host that "
       "deliver through the engine simulator, each on itself) while M observers subscribe from "
       "threads of their own",
       [&parsed, &stress](const OptionUse& use) {
         stress.events = number(use, "count", 1, 1000000);
         // A flag of its own records that --events was given, so the later checks need not infer
         // it from the number in stress.events.
         parsed.eventsGiven = true;
       }},
      {0, "threads", "K", "engine threads of a stress run, 1-64 (default 4)",
       [&parsed, &stress](const OptionUse& use) {
         stress.threads = number(use, "count", 1, 64);
         // The name is only noted here, because --events may still follow: --threads 8 --events
         // 100 is as good as the other order. parse judges the list once all arguments are read.
         // The actions of --observers and --seed do the same.
         parsed.stressOnly.push_back(use.name);
       }},
      {0, "observers", "M", "observers of a stress run, 1-16 (default 3)",
       [&parsed, &stress](const OptionUse& use) {
         stress.observers = number(use, "count", 1, 16);
         parsed.stressOnly.push_back(use.name);
       }},
      {0, "seed", "S", "seed of the stress run's event mix (default 1)",
       [&parsed, &stress](const OptionUse& use) {
         // The upper bound is the largest 32-bit unsigned value, so the cast loses nothing. Zero
         // is a valid seed.
         stress.seed = static_cast<std::uint32_t>(number(use, "number", 0, 4294967295u));
         parsed.stressOnly.push_back(use.name);
       }},
      {0, "version", "",
       "show the program's version and that of the module library it would load (see "
       "--module), read from the library's file",
       [&options](const OptionUse&) { options.version = true; }},
      {'h', "help", "", "show this text", [&options](const OptionUse&) { options.help = true; }},
  });
}

// The table must have been built on this same parsed, because the checks after table.parse look at
// what its actions left there. It should also be a fresh one: stressOnly grows and eventsGiven is
// not cleared, so leftovers of an earlier run would count as given.
Options parse(const std::vector<std::string>& arguments, const OptionTable& table, Parsed& parsed) {
  Options& options = parsed.options;
  const std::vector<const kiv::tools::OptionRow*> given =
      table.parse(arguments, [&options](const std::string& argument) {
        // An argument can be empty when a shell variable in quotes has no value. Refusing it here
        // gives a message about the argument itself instead of a later failure to open a file
        // without a name.
        if (argument.empty()) {
          throw usage("empty scenario file name (give a file, or - for standard input)");
        }
        // The first loose argument is kept and a second one is an error that names both. With
        // --timeline-from the page's name is held in scenarioPath at this point, so a surplus
        // argument in that mode ends here too.
        if (options.scenarioPath) {
          throw usage("unexpected argument " + quotedText(argument) +
                      ": one scenario file at most (" + quotedText(*options.scenarioPath) +
                      " is given)");
        }
        options.scenarioPath = argument;
      });

  // Returning before the combination checks lets --version --threads 2 show the version, although
  // --threads without --events would otherwise be refused. The stress settings are not copied into
  // the options on this path.
  if (options.help || options.version) return options;
  if (!options.timelineFrom.empty()) {
    // Draws a saved run: nothing runs, and the one other argument is the page.
    for (const kiv::tools::OptionRow* row : given) {
      // The row of --timeline-from itself is in the list and has to be passed over. Any other row
      // is refused, including --json and --quiet, which would have nothing to act on. --help and
      // --version do not get this far.
      if (row->longName != "timeline-from") {
        throw usage("option " + OptionTable::nameOf(*row) +
                    " has no use with --timeline-from, which runs nothing");
      }
    }
    if (!options.scenarioPath) {
      throw usage("option --timeline-from needs the page to write: --timeline-from RUN FILE");
    }
    // The handler of loose arguments could not know which mode was meant, so the page's name was
    // stored as a scenario. For --timeline-from run.json page.html, timelinePath becomes
    // page.html. Nothing is overwritten, because the loop above has refused --timeline.
    options.timelinePath = *options.scenarioPath;
    // Without the reset the result would still name the page as a scenario to play.
    options.scenarioPath.reset();
    return options;
  }
  if (!parsed.eventsGiven && !parsed.stressOnly.empty()) {
    // Only the first noted option is named, even if several were given: with --seed noted before
    // --threads, the message speaks of --seed.
    throw usage("option " + parsed.stressOnly.front() +
                " belongs to a stress run: give --events N");
  }
  if (parsed.eventsGiven) {
    // A stress run makes its own events, so a scenario beside it would be left unplayed. Reporting
    // the conflict avoids dropping one of the two silently.
    if (options.scenarioPath) {
      throw usage("a stress run (--events) plays no scenario: drop " +
                  quotedText(*options.scenarioPath) + " or --events");
    }
    // The settings reach the result only here, after the conflict check, so options.stress is
    // assigned for a run with --events and left alone otherwise. Values not given on the command
    // line go along as StressOptions initialised them.
    options.stress = parsed.stress;
  }
  return options;
}

// The scenario commands mode and status in --help, with the names they take.
std::string connectionHelp() {
  using kiv::tuifi::EventKind;
  // This label and the one for status are padded to 19 characters, the width that is also passed
  // to wrapText and to the table's help and that the other commands in helpText are aligned to. A
  // change of the column has to touch them all.
  std::string help = "  mode MODE        ";
  // The names come from the engine vocabulary's own list, so a mode added there shows up in the
  // help without an edit here. No line feed is added after the text, so wrapText has to supply the
  // one that ends the entry.
  help += kiv::tools::wrapText(
      std::string("engine event ") + kiv::tuifi::wordsOf(EventKind::ConnectionMode).operation +
          "; MODE is " + kiv::tuifi::namesListed(kiv::tuifi::kConnectionModeNames) +
          " (any letter case) or a 32-bit number",
      19, 19);
  help += "  status STATUS    ";
  help += kiv::tools::wrapText(
      std::string("engine event ") + kiv::tuifi::wordsOf(EventKind::ConnectionStatus).operation +
          "; STATUS is " + kiv::tuifi::namesListed(kiv::tuifi::kConnectionStatusNames) +
          " or a 32-bit number",
      19, 19);
  return help;
}

}  // namespace

Options parseArguments(const std::vector<std::string>& arguments) {
  Parsed parsed;
  // Declared after parsed, so it is destroyed first and its references stay valid. It stands
  // outside the try block because the handler uses it as well.
  const OptionTable table = optionTable(parsed);
  try {
    return parse(arguments, table, parsed);
  } catch (const kiv::tools::UsageError& error) {
    // The raw arguments are searched for json instead of reading parsed.options.json, because the
    // error may have come before that option's action ran. In --threads 0 --json the bad count is
    // met first, yet the error should still be marked for JSON output.
    throw UsageError(error.what(), table.mentions(arguments, "json"));
  }
}

// The line feed at the end lets the module library's version line follow directly. TARV_VERSION
// has to be a string literal or another C string for the concatenation to work.
std::string versionText() { return std::string("tarv-host ") + TARV_VERSION + "\n"; }

std::string helpText() {
  // The table needs something to bind its actions to, but only its help text is used here: no
  // action runs, and this object is never read.
  Parsed unused;
  // The raw text is broken wherever a computed piece goes in. Values joined with to_string follow
  // their constants, while every number typed in the text, such as the 64 characters of a name or
  // the 20 bad lines, has to be changed by hand along with the code it describes. The saved run's
  // limit is twice kTimelineEdgeEvents because a run of that size is covered by its first and last
  // stretches with nothing between them. Line breaks and blanks inside the raw strings are printed
  // as they stand.
  return std::string(
      R"(Usage: tarv-host [options] [SCENARIO]
       tarv-host [options] --events N [--threads K] [--observers M] [--seed S]
       tarv-host --timeline-from RUN FILE

Runs the maintenance module the way the controller's host does: loads the module
library by path, obtains the module through GetQel2Module("TARV_MAINTENANCE"),
drives the framework's fourteen lifecycle steps in order (waiting for each
confirmation), plays a scenario of engine events and broker subscriptions
between the connect and the stop steps, and unloads the library. SCENARIO is a
file, or - for standard input; without it the host plays a built-in scenario
(examples/default.scenario holds it, byte for byte).

Examples:
  tarv-host                           play the built-in scenario
  tarv-host --json - < my.scenario    a scenario from standard input, as JSON
  tarv-host --events 100000 --threads 8 --quiet
                                      a stress run: 100000 events, 8 threads
  tarv-host --timeline run.html       the built-in scenario drawn as a page

Options:
)" + optionTable(unused).help(19) +
      R"(
Scenario files are plain text, one command a line. '#' starts a comment that
runs to the end of the line, blank lines are ignored, a line may end in CR LF
and a byte-order mark at the start of the file is skipped. Words are separated
by spaces and tabs; other control characters, and spaces and format characters
that look like a blank or like nothing (such as U+00A0 no-break space or U+200B
zero width space), are errors named with their code point and column. Commands:
  subscribe NAME   an observer NAME (letters, digits, '-', '_', '.', at most 64)
                   subscribes to the flag through the maintenance broker, from
                   a thread of its own; each name once
  prepare          run the framework's steps recoverInternalModule,
                   recoverSynchronizeModule, recoverCleanupModule,
                   startupExternalModule, prepareModule (where every observer
                   subscribed so far hears the current flag) and startModule
                   here; without a prepare line they run after the last line
)" + connectionHelp() +
      R"(  session          engine event notifySessionEvent (no value)
  startup E VALUE  engine start-up event E (1-5 or 8) with a value 0-255
  startup 6 CODE TEXT
                   start-up event 6 with a code 0-4294967295 and a text: the
                   rest of the line, or a text in double quotes, which may hold
                   '#' and leading or trailing blanks, and the escapes \" \\ \t
                   \n and \xHH (any byte); a comment may follow the quote
  startup 7        start-up event 7 (no value)
  pause MS         wait MS milliseconds (0-)" +
      std::to_string(kMaxPauseMs) + R"()
Numbers are plain decimal digits; only mode and status take a minus sign.
The whole file is read before anything runs: every bad line is reported as
"FILE:LINE: what is wrong", with the texts of the line in single quotes,
escaped as inside a JSON string and cut after 80 characters; the module is not
loaded and the exit code is 2. Reading stops after 20 bad lines, at a line
longer than 1 MiB and at a read error.
Each line is finished before the next begins: events are delivered by an engine
thread of the engine simulator, and the host waits until the module's worker
has handled them (and the observers have heard any change); a subscription
waits until the module has listed the observer. An observer hears the flag at
the prepare step and at every change after it subscribed, not at once.

Output: the module library, each lifecycle step with the time its confirmation
took and the thread that confirmed it, each scenario line as it runs, each flag
value each observer heard with the thread it arrived on, trace records (with
--trace), whether the library was unloaded or stays loaded (it stays once the
module has handed out its objects), and a closing summary: events sent, flag
values heard per observer, and the delay from event to observer (median and
worst). Every line starts with the milliseconds since the host started; texts
of events are shown as JSON strings. Each line is written and flushed whole.
The delay is measured with one steady clock: from the moment the host hands an
event to the engine simulator to the moment an observer's onMaintenanceFlag is
called with the change that event caused. The prepare step's pass is no
reaction to an event and is left out. Events carry no mark that an observer
could see, so a change is traced to its event by the order in which the
module's worker handles them: the first event setting the heard value that was
sent after the event behind the observer's previous change (after its
subscription, for its first change); where there is none, the latest such event
sent before the call. With one event at a time, as in a scenario, that is the
event itself.

Stress runs fire the events while the observers subscribe (each once, before
the prepare step), run the middle steps meanwhile, and send one last event, the
opposite of the flag then heard, once every engine thread is done. The
observers check what they hear as it arrives: that each heard the prepare
step's pass (which repeats the value heard before it), that from the prepare
step on all heard the same values, that outside the prepare step's pass none
heard the same value twice in a row, that the last value heard is the last
event's, and that every call came on the module's one worker thread. They print
the throughput (events per second, from the first event sent until the module's
worker had handled the last) and the delays from each event to the first
observer that heard its change: with events sent faster than the worker handles
them, these are mostly the time the events waited in the worker's queue. The
host keeps about 50 bytes per event and 5 per call an observer heard (for the
timeline's profile): 1000000 events to 3 observers need about 105 MB in all,
with the events waiting in the worker's queue.
With standard error on a terminal, a run longer than a second shows its progress
there once a second.

Timeline: a self-contained page (no script, nothing loaded from elsewhere)
holding an SVG chart. Lanes: the framework thread that calls the steps, each
engine thread, the module's worker and each observer's subscriber thread. Time
runs down in milliseconds; each mark has a row of its own and quiet stretches
are shortened. Arrows: each step the module does itself, to the worker at its
call and back when its confirmation was seen; each event, from its engine
thread when it was sent to where the worker began handling it (its first
notification; without one, when a marker task posted behind it ran: an upper
bound); each notification, from the worker to its observer, orange for on and
blue for off, dashed for the prepare step's pass. A tooltip on every mark gives
its exact time, its scenario line and the delay since its cause. A failed run's
page says why. A stress run's page begins with a summary (events per engine
thread, delay percentiles per observer, the longest stall) and the whole run in
)" + std::to_string(kStressProfileBins) +
      R"( bins (events sent, changes heard, the band of delays); its chart draws
the first and last )" +
      std::to_string(kStressDetailEvents) + R"( events and the )" +
      std::to_string(kWorstStretchEvents) + R"( sent before and
after the event with the worst delay, and says how many it left out between
them. A saved run with more than )" +
      std::to_string(2 * kTimelineEdgeEvents) + R"( events draws its first and last )" +
      std::to_string(kTimelineEdgeEvents) + R"(.
In the JSON lines an event carries its "index" in the run and the engine
"thread" that delivered it; a "handled" record that follows gives
"handled_by_ms", the upper bound of its handling. A stress run writes these
records, its subscriptions and the notifications of its first and last events
at its end (also when it fails or is given up on after its events began), and
of the events around the worst delay once it has its profile, a "left_out"
record for each stretch left out between them (from "from_ms" to "to_ms",
after the event "after_event"), and its profile ("stress_bin", "stress_thread",
"stress_observer", "stress_stall", "stress_worst"). A saved run must be whole:
a line that is not a JSON object, a record without what the chart needs or a
run without its "end" record is reported as "RUN:LINE: what is wrong", no page
is written and the exit code is 2. A saved run whose event and flag records do
not add up to what its summary counts is named with what it lacks, no page is
written and the exit code is 1.
A page is written to a file beside FILE and renamed into place once whole: a
run that fails or is stopped leaves an earlier page there as it was. A FILE
that is one of the run's inputs (the scenario, the module library, the saved
run), by any name or link, is refused before anything is written.

Exit codes:
  0    success
  1    the run failed: the module library could not be loaded or has no
       module, a step was not confirmed in time, an observer could not
       subscribe, a stress check failed, or the output or the timeline could
       not be written (also when standard output is closed or full); a saved
       run that lacks records its page needs
  2    bad arguments, a scenario that cannot be read or has bad lines, or a
       timeline file that cannot be opened or is one of the inputs: nothing
       was run; a saved run that cannot be read or is not whole
  SIGINT or SIGTERM ends the run at once; the host writes its last record (with
  --json the "end" object) and "tarv-host: stopped by SIGINT" on standard error
  first and then ends by the signal. A closed pipe on
  standard output ends the host quietly.
)");
}

}  // namespace kiv::host
