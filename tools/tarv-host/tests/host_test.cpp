// End-to-end tests of the host program: the built tarv-host run on the built module library,
// on the example scenarios, on broken scenarios and bad arguments, with JSON output, tracing,
// a small stress run, and modules that cannot be loaded or do not answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_run.h"
#include "json_lines.h"
#include "lifecycle.h"
#include "program_folder.h"
#include "temporary_folder.h"
#include "test_limits.h"

#if !defined(TARV_HOST_FILE_NAME) || !defined(TARV_STUCK_MODULE_FILE_NAME) || \
    !defined(TARV_NOT_A_MODULE_FILE_NAME) || !defined(TARV_EXAMPLES_DIR) ||   \
    !defined(TARV_VERSION) || !defined(TARV_MODULE_FILE_NAME)
#error "the build passes the host's, the stand-in modules' file names and the examples' folder"
#endif

namespace {

using kiv::testing::ChildResult;
using kiv::testing::linesOf;
using kiv::testing::runHost;
using kiv::testing::shownPath;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Generous for the steps, so that only a module that does not answer fails them (sanitizer
// and emulator runs are slow).
const std::string kTimeout = "60000";

std::string examplePath(const std::string& name) {
  return std::string(TARV_EXAMPLES_DIR) + "/" + name;
}

// The flag values each observer heard, in order, as "on" or "off" with "*" for the prepare
// step's pass, read from the text output.
std::map<std::string, std::vector<std::string>> flagsHeard(const std::string& out) {
  // The whole line must match, so a change to the wording of the host's flag line shows up as
  // missing values in the tests, not as an error here. The groups are observer, value, thread and
  // when; "[  12.3 ms]   panel heard on, on thread w, 0.4 ms after the event" adds "on" to panel.
  static const std::regex flag(
      R"(^\[ *[0-9.]+ ms\]   (\S+) heard (on|off), on thread (\S+), (at the prepare step|[0-9.]+ ms after the event)$)");
  std::map<std::string, std::vector<std::string>> heard;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    if (!std::regex_match(line, match, flag)) continue;
    // An observer gets its entry with its first value, so one that heard nothing is absent from
    // the map. That is why a quiet run compares equal to an empty Flags.
    heard[match[1]].push_back(match[2].str() + (match[4] == "at the prepare step" ? "*" : ""));
  }
  return heard;
}

// The threads the flag calls came on.
std::vector<std::string> flagThreads(const std::string& out) {
  // The end of the line is left open, so calls of the prepare step's pass and calls after an event
  // both give their thread. A thread is listed once per call, not once per thread.
  static const std::regex flag(R"(^\[ *[0-9.]+ ms\]   \S+ heard (?:on|off), on thread (\S+), .*$)");
  std::vector<std::string> threads;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    if (std::regex_match(line, match, flag)) threads.push_back(match[1]);
  }
  return threads;
}

// The lifecycle steps confirmed, in order.
std::vector<std::string> stepsConfirmed(const std::string& out) {
  // A step reported as "NOT confirmed" does not match, because the pattern wants "confirmed" right
  // after the step's name. A run that fails at a step therefore yields just the steps before it.
  static const std::regex step(
      R"(^\[ *[0-9.]+ ms\] step (\w+) confirmed after [0-9.]+ ms, on thread \S+$)");
  std::vector<std::string> steps;
  for (const std::string& line : linesOf(out)) {
    std::smatch match;
    if (std::regex_match(line, match, step)) steps.push_back(match[1]);
  }
  return steps;
}

// Taken from the lifecycle's own order, so a step added or moved there changes what the tests
// expect without an edit here.
std::vector<std::string> allSteps() {
  std::vector<std::string> names;
  for (const auto step : kiv::iface::qel2::kLifecycleOrder) {
    names.push_back(kiv::iface::qel2::stepName(step));
  }
  return names;
}

// The bracket that closes the time stamp is part of the search, so the word "step" inside another
// message does not count. Lines of steps not confirmed count as well.
bool hasStepLine(const std::string& out) { return out.find("] step ") != std::string::npos; }

// Index of the first line that contains `text`, or the number of lines.
std::size_t lineIndexOf(const std::vector<std::string>& all, const std::string& text) {
  // A missing line gets an index past the last one and so compares as later than any line found.
  // Where a line has to be there, check its index against the number of lines before comparing it.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(text) != std::string::npos) return i;
  }
  return all.size();
}

using Flags = std::map<std::string, std::vector<std::string>>;

// The star marks the value heard at the prepare step, which is no change: panel's 7 values are
// that pass and 6 changes. late-comer has no starred value and hears a single on and off.
const Flags kDefaultFlags = {
    {"panel", {"off*", "on", "off", "on", "off", "on", "off"}},
    {"service-desk", {"off*", "on", "off", "on", "off", "on", "off"}},
    {"late-comer", {"on", "off"}},
};

// Runs without a scenario argument, which selects the built-in one, and checks the text output
// from the steps through the flags and the summary to the closing line.
TEST(HostTest, TheBuiltInScenarioShowsTheFlagAsAPersonWouldExpect) {
  const ChildResult run = runHost({"--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_EQ(run.errors, "");
  EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
  EXPECT_EQ(flagsHeard(run.out), kDefaultFlags);
  // Every observer call came on the module's one worker, named after the module.
  const std::vector<std::string> threads = flagThreads(run.out);
  // Must come before the use of front(), which is undefined on an empty vector. Comparing all
  // names with the first one then proves that there is one thread, and the check below that it is
  // not the host's main one.
  ASSERT_FALSE(threads.empty());
  EXPECT_THAT(threads, ::testing::Each(threads.front()));
  EXPECT_NE(threads.front(), "main");
  EXPECT_THAT(run.out, HasSubstr("summary: 9 events sent (2 of them start-up events"));
  // Ties the summary to the flag lines: the count of values includes the prepare step's pass, the
  // count of changes does not.
  EXPECT_THAT(
      run.out,
      HasSubstr("summary: panel heard 7 values (6 changes): off (prepare) on off on off on off"));
  EXPECT_THAT(run.out, HasSubstr("summary: delay from event to observer: median "));
  // The module handed out its Server and event clients: its library stays loaded.
  EXPECT_THAT(run.out, HasSubstr("tarv-host: module library stays loaded after the unload"));
  EXPECT_THAT(run.out, Not(HasSubstr("module library unloaded")));
  // Cuts off the time stamp, which differs from run to run, by starting two characters after its
  // closing bracket.
  EXPECT_EQ(linesOf(run.out).back().substr(linesOf(run.out).back().find(']') + 2),
            "tarv-host: done");
}

TEST(HostTest, AScenarioFromStandardInputAndQuietOutput) {
  kiv::testing::ChildOptions options;
  // Mixes CR LF and LF line ends, and puts a # inside the quotes and another after them: the first
  // belongs to the text, the second starts a comment. The doubled backslash sends the scenario the
  // four characters \x1b, so it is the scenario reader that turns them into an escape character.
  options.input = kiv::testing::ChildInput::bytes(
      "subscribe a\r\nprepare\nmode Online\nstartup 6 1 \"#2\\x1b[0m\" # quoted\nsession\n");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "every line");
    std::vector<std::string> arguments{"--timeout", kTimeout, "-"};
    // Options go in front here, leaving the "-" for standard input as the last argument.
    if (quiet) arguments.insert(arguments.begin(), "--quiet");
    const ChildResult run = runHost(arguments, options);
    ASSERT_EQ(run.exitCode, 0) << run;
    EXPECT_THAT(run.out, HasSubstr("scenario <stdin>"));
    EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
    EXPECT_THAT(run.out, HasSubstr("summary: a heard 3 values (2 changes): off (prepare) on off"));
    if (quiet) {
      // A quiet run drops the lines for flags and events but keeps the steps and the summary,
      // which were checked above for both forms.
      EXPECT_EQ(flagsHeard(run.out), Flags{});
      EXPECT_THAT(run.out, Not(HasSubstr(": event ")));
    } else {
      EXPECT_EQ(flagsHeard(run.out), (Flags{{"a", {"off*", "on", "off"}}}));
      // The text arrives whole and is shown escaped: no escape sequence reaches a terminal.
      EXPECT_THAT(run.out,
                  HasSubstr(R"(line 4: event notifyStartupEvent6 code 1 text "#2\u001b[0m")"));
    }
    EXPECT_EQ(run.errors, "");
  }
}

// Compares two whole runs, so a change to the built-in scenario has to be made in the example file
// too, and the other way round.
TEST(HostTest, TheDefaultExampleIsTheBuiltInScenariosTwin) {
  const ChildResult builtIn = runHost({"--timeout", kTimeout});
  const ChildResult example = runHost({"--timeout", kTimeout, examplePath("default.scenario")});
  ASSERT_EQ(builtIn.exitCode, 0) << builtIn;
  ASSERT_EQ(example.exitCode, 0) << example;
  // Line for line the same output, but for the scenario's name, the times and the delays:
  // the same lines, numbered alike, the same events and the same values heard.
  const auto shape = [](const std::string& out) {
    // Matches numbers with a decimal point alone: "0.42 ms after the event" becomes "N ms after
    // the event", while line numbers, codes and counts stay and are compared.
    static const std::regex number("[0-9]+\\.[0-9]+");
    std::vector<std::string> lines = linesOf(out);
    if (!lines.empty()) lines.erase(lines.begin());  // the module and the scenario's name
    for (std::string& line : lines) {
      line = std::regex_replace(line.substr(line.find("] ") + 2), number, "N");  // no stamp
    }
    return lines;
  };
  EXPECT_EQ(shape(example.out), shape(builtIn.out));
  EXPECT_THAT(builtIn.out, HasSubstr("scenario <built-in>"));
  EXPECT_EQ(flagsHeard(example.out), kDefaultFlags);
  // Two outputs cut short alike would also be equal; the minimum length makes sure that a real run
  // was compared.
  EXPECT_GT(shape(example.out).size(), 30u);
}

// A scenario file in the examples folder and what its observers hear, in the notation of
// flagsHeard.
struct ExampleCase {
  const char* file;
  Flags flags;
};

TEST(HostTest, TheExampleScenariosGiveTheirFlags) {
  // In the first row the star stands last: the events come before the prepare step, so the
  // observer has heard off and on by then and the pass repeats the on. In the second row the pass
  // comes first and gives off.
  const ExampleCase cases[] = {
      {"early-events.scenario", {{"dashboard", {"off", "on", "on*"}}}},
      {"startup-burst.scenario", {{"console", {"off*", "on", "off", "on"}}}},
  };
  for (const ExampleCase& row : cases) {
    SCOPED_TRACE(row.file);
    const ChildResult run = runHost({"--timeout", kTimeout, examplePath(row.file)});
    ASSERT_EQ(run.exitCode, 0) << run;
    EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
    EXPECT_EQ(flagsHeard(run.out), row.flags);
  }
}

TEST(HostTest, WithoutAPrepareLineTheMiddleStepsRunAfterTheScenario) {
  const ChildResult run = runHost({"--timeout", kTimeout, examplePath("early-events.scenario")});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<std::string> all = linesOf(run.out);
  const std::size_t lastEvent = lineIndexOf(all, "event notifyConnectionMode 7");
  ASSERT_LT(lastEvent, all.size());
  EXPECT_LT(lineIndexOf(all, "step connectModule confirmed"), lineIndexOf(all, "line 6: event"));
  EXPECT_GT(lineIndexOf(all, "step recoverInternalModule confirmed"), lastEvent);
}

// Where a failure case's standard output goes.
enum class Out { Capture, Full, Closed, BrokenPipe };

// One way a run fails: its arguments and standard input, and the whole standard error it must
// give ("{dir}" stands for the test's folder in both), its exit code, and that the module was
// never loaded. Every row runs with --module naming a library that does not exist, so a host
// that went on to load the module would say so on standard error. A broken pipe ends the host
// quietly: by SIGPIPE on Linux, with exit code 1 on Windows.
struct FailureCase {
  // Becomes the end of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  std::vector<std::string> arguments;
  std::string input;
  Out output;
  std::string errors;
  int exitCode;
  // Has a default, so that the rows that run everywhere can leave it out.
  bool posixOnly = false;  // /dev/zero, /dev/full, a file name with a line feed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

// What a folder gives as a scenario: it opens on Linux and its first read fails; Windows does
// not open it.
#if defined(_WIN32)
#define FOLDER_ERROR "Permission denied"
#else
// A macro and not a constant, because the rows paste it between string literals, which the
// compiler joins. It is undefined again after the table.
#define FOLDER_ERROR "Is a directory"
#endif

// The table below copies these strings while it is initialised. Within one source file that
// happens from top to bottom, so they have to stay above it.
const std::string kUsage = "\nTry 'tarv-host --help'.\n";
const std::string kNoSpace = "tarv-host: cannot write the output: No space left on device\n";
const std::string kClosed = "tarv-host: cannot write the output: Bad file descriptor\n";

// Thirty lines of binary junk: reading stops at the twentieth.
std::string binaryErrors() {
  // One error per line is expected although a line holds several bad bytes: U+0001 in column 1 is
  // reported and the rest of that line is not. The 30 lines of the file thus give 20 errors and
  // the closing message.
  std::string errors;
  for (int line = 1; line <= 20; ++line) {
    errors +=
        "{dir}/binary.scenario:" + std::to_string(line) + ": U+0001 start of heading at column 1\n";
  }
  return errors + "{dir}/binary.scenario: giving up after 20 errors\n";
}

// Fields are given by position, in the order of FailureCase. The expected errors are compared
// whole, so a row has to hold every line the host writes to standard error, with its line feed.
const FailureCase kFailures[] = {
    // Bad arguments.
    {"UnknownOption",
     {"--frobnicate"},
     "",
     Out::Capture,
     "tarv-host: unknown option '--frobnicate'" + kUsage,
     2},
    {"BadTimeout",
     {"--timeout", "soon"},
     "",
     Out::Capture,
     "tarv-host: bad value 'soon' for --timeout (milliseconds 1-3600000)" + kUsage,
     2},
    {"MissingValue",
     {"--trace"},
     "",
     Out::Capture,
     "tarv-host: option --trace needs a value" + kUsage,
     2},
    {"StressOptionAlone",
     {"--threads", "2"},
     "",
     Out::Capture,
     "tarv-host: option --threads belongs to a stress run: give --events N" + kUsage,
     2},
    {"TwoScenarios",
     {"a.scenario", "b.scenario"},
     "",
     Out::Capture,
     "tarv-host: unexpected argument 'b.scenario': one scenario file at most ('a.scenario' is "
     "given)" +
         kUsage,
     2},
    {"EmptyScenarioName",
     {""},
     "",
     Out::Capture,
     "tarv-host: empty scenario file name (give a file, or - for standard input)" + kUsage,
     2},
    {"UnknownOptionInJson",
     {"--json", "--frobnicate"},
     "",
     Out::Capture,
     "tarv-host: unknown option '--frobnicate'" + kUsage,
     2},
    // Scenarios that cannot be read.
    {"MissingScenario",
     {"{dir}/absent.scenario"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/absent.scenario': No such file or directory\n",
     2},
    {"Folder",
     {"{dir}/folder"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/folder': " FOLDER_ERROR "\n",
     2},
    {"EmptyFolder",
     {"{dir}/empty"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/empty': " FOLDER_ERROR "\n",
     2},
    {"FolderInJson",
     {"--json", "{dir}/folder"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/folder': " FOLDER_ERROR "\n",
     2},
    {"EndlessZeros",
     {"/dev/zero"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '/dev/zero': line 1 is longer than 1048576 bytes\n",
     2,
     true},
    {"LongLine",
     {"{dir}/long.scenario"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/long.scenario': line 2 is longer than 1048576 bytes\n",
     2},
    {"NameWithALineFeed",
     {"{dir}/new\nline.scenario"},
     "",
     Out::Capture,
     "tarv-host: cannot read scenario '{dir}/new\\nline.scenario': No such file or directory\n",
     2,
     true},
    // Bad lines: every one reported, nothing run.
    {"BadLine",
     {"{dir}/bad1.scenario"},
     "",
     Out::Capture,
     "{dir}/bad1.scenario:7: unknown connection mode 'Sideways'\n"
     "tarv-host: 1 bad line in '{dir}/bad1.scenario'; nothing was run\n",
     2},
    {"BadLinesWithCrLf",
     {"{dir}/bad2.scenario"},
     "",
     Out::Capture,
     "{dir}/bad2.scenario:2: unknown start-up event '9' (1-8)\n"
     "{dir}/bad2.scenario:3: pause needs a time in milliseconds\n"
     "tarv-host: 2 bad lines in '{dir}/bad2.scenario'; nothing was run\n",
     2},
    {"TwiceSubscribed",
     {"{dir}/bad3.scenario"},
     "",
     Out::Capture,
     "{dir}/bad3.scenario:2: observer 'a' already subscribes on line 1\n"
     "tarv-host: 1 bad line in '{dir}/bad3.scenario'; nothing was run\n",
     2},
    {"BadLinesInJson",
     {"--json", "{dir}/bad2.scenario"},
     "",
     Out::Capture,
     "{dir}/bad2.scenario:2: unknown start-up event '9' (1-8)\n"
     "{dir}/bad2.scenario:3: pause needs a time in milliseconds\n"
     "tarv-host: 2 bad lines in '{dir}/bad2.scenario'; nothing was run\n",
     2},
    {"InvisibleAndControlCharacters",
     {"{dir}/odd.scenario"},
     "",
     Out::Capture,
     "{dir}/odd.scenario:2: U+00A0 no-break space at column 5\n"
     "{dir}/odd.scenario:3: U+001B escape at column 6\n"
     "{dir}/odd.scenario:4: unknown command 'w\\u00ffit' (expected subscribe, prepare, mode, "
     "status, session, startup or pause)\n"
     "{dir}/odd.scenario:5: unknown connection mode '" +
         std::string(80, 'x') +
         "...'\n"
         "tarv-host: 4 bad lines in '{dir}/odd.scenario'; nothing was run\n",
     2},
    {"SignsWhereNoNegativesAre",
     {"{dir}/signs.scenario"},
     "",
     Out::Capture,
     "{dir}/signs.scenario:1: bad pause '-0' (milliseconds 0-600000)\n"
     "{dir}/signs.scenario:2: bad value '-0' of start-up event 1 (0-255)\n"
     "{dir}/signs.scenario:3: bad code '-0' of start-up event 6 (0-4294967295)\n"
     "tarv-host: 3 bad lines in '{dir}/signs.scenario'; nothing was run\n",
     2},
    {"BinaryFile", {"{dir}/binary.scenario"}, "", Out::Capture, binaryErrors(), 2},
    {"StandardInput",
     {"-"},
     "mode Sideways\n",
     Out::Capture,
     "<stdin>:1: unknown connection mode 'Sideways'\n"
     "tarv-host: 1 bad line in '<stdin>'; nothing was run\n",
     2},
    // Output that cannot be written, in every mode.
    {"ScenarioToAFullDevice", {}, "", Out::Full, kNoSpace, 1, true},
    {"JsonToAFullDevice", {"--json"}, "", Out::Full, kNoSpace, 1, true},
    {"StressToAFullDevice", {"--events", "10"}, "", Out::Full, kNoSpace, 1, true},
    {"HelpToAFullDevice", {"--help"}, "", Out::Full, kNoSpace, 1, true},
    {"VersionToAFullDevice", {"--version"}, "", Out::Full, kNoSpace, 1, true},
    {"ScenarioToClosedOutput", {}, "", Out::Closed, kClosed, 1},
    {"JsonToClosedOutput", {"--json"}, "", Out::Closed, kClosed, 1},
    {"StressToClosedOutput", {"--events", "10"}, "", Out::Closed, kClosed, 1},
    {"HelpToClosedOutput", {"--help"}, "", Out::Closed, kClosed, 1},
    {"ScenarioToABrokenPipe", {}, "", Out::BrokenPipe, "", 1},
    {"JsonToABrokenPipe", {"--json"}, "", Out::BrokenPipe, "", 1},
    {"StressToABrokenPipe", {"--events", "10"}, "", Out::BrokenPipe, "", 1},
    {"HelpToABrokenPipe", {"--help"}, "", Out::BrokenPipe, "", 1},
};

#undef FOLDER_ERROR

// `text` with "{dir}" replaced by `dir`.
std::string withFolder(std::string text, const std::string& dir) {
  // The search goes on behind the text just put in, so a folder whose own name contained "{dir}"
  // would not be replaced again without end. The 5 is the length of "{dir}". With "/t", "{dir}/a
  // {dir}/b" becomes "/t/a {dir}/b" and then "/t/a /t/b".
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
    text.replace(at, 5, dir);
    at += dir.size();
  }
  return text;
}

// GoogleTest makes a new fixture for each row, so the rows share no folder and can run in any
// order or in parallel.
class HostFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  // Writes the files for all the rows, whichever one runs. The line numbers and columns in the
  // table refer to these texts, so the two have to be changed together.
  void SetUp() override {
    // The folder must exist before the file inside it is written. One folder with a file and one
    // without show that the error does not depend on the content.
    std::filesystem::create_directory(folder_.file("folder"));
    folder_.write("folder/inside.scenario", "session\n");
    std::filesystem::create_directory(folder_.file("empty"));
    folder_.write("long.scenario", "session\n" + std::string(2 << 20, 'x') + "\n");
    folder_.write("bad1.scenario",
                  "subscribe a\nprepare\n\n# fine so far\nmode Online\nsession\nmode Sideways\n");
    folder_.write("bad2.scenario", "status Lost\r\nstartup 9 1\r\npause\r\nsubscribe a\r\n");
    folder_.write("bad3.scenario", "subscribe a\nsubscribe a\n");
    folder_.write("odd.scenario",
                  "\xef\xbb\xbfsubscribe panel\nmode\xc2\xa0Online\n"
                  "mode \x1b[2JOnline\nw\xffit\nmode " +
                      std::string(200, 'x') + "\n");
    // Minus zero has a value within the range, so it can be refused by its sign alone and not by a
    // range check on the number.
    folder_.write("signs.scenario", "pause -0\nstartup 1 -0\nstartup 6 -0 tray\n");
    std::string junk;
    for (int i = 0; i < 30; ++i) junk += "\x01\x02\xfe junk\n";
    folder_.write("binary.scenario", junk);
  }

  const kiv::testing::TemporaryFolder folder_;
};

TEST_P(HostFailureTest, IsReportedAndLoadsNothing) {
  const FailureCase& row = GetParam();
#if defined(_WIN32)
  // Leaves the test before the host is started, since the row's device or file name has no
  // counterpart there.
  if (row.posixOnly) GTEST_SKIP() << "no such device or file name on Windows";
#endif
  const std::string dir = folder_.path();
  // The row's own arguments follow these. For MissingValue that matters: --trace has to be the
  // last argument, or the next one would be taken as its value.
  std::vector<std::string> arguments{"--module", folder_.file("absent-module"), "--timeout",
                                     kTimeout};
  bool json = false;
  for (const std::string& argument : row.arguments) {
    arguments.push_back(withFolder(argument, dir));
    // Remembers the output form, which decides further down whether standard output must be empty
    // or a JSON document.
    json = json || argument == "--json";
  }
  kiv::testing::ChildOptions options;
  options.input = kiv::testing::ChildInput::bytes(row.input);
  switch (row.output) {
    case Out::Capture:
      break;
    case Out::Full:
      options.output = kiv::testing::ChildOutput::full();
      break;
    case Out::Closed:
      options.output = kiv::testing::ChildOutput::closed();
      break;
    case Out::BrokenPipe:
      options.output = kiv::testing::ChildOutput::pipeClosedAfter(0);
      break;
  }
  const ChildResult run = runHost(arguments, options);

  // The arguments got the plain folder path, while the messages show it escaped, so the expected
  // text is filled in with shownPath. The two differ on Windows, where backslashes are doubled. In
  // JSON mode too the errors go to standard error as plain text.
  EXPECT_EQ(run.errors, withFolder(row.errors, shownPath(dir))) << run;
#if !defined(_WIN32)
  // A process ended by a signal has no exit code of its own, so the row's 1 does not apply here
  // and the test returns before comparing it.
  if (row.output == Out::BrokenPipe) {
    EXPECT_EQ(run.signal, SIGPIPE) << run;
    return;
  }
#endif
  EXPECT_EQ(run.exitCode, row.exitCode) << run;
  // With a full, closed or broken output there is no text to look at; the error and the exit code
  // were the whole check.
  if (row.output != Out::Capture) return;
  if (!json) {
    EXPECT_EQ(run.out, "");  // nothing was loaded or run, so nothing to tell
    return;
  }
  // A whole JSON-lines document: an error object for each error, then the end.
  const std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(run.out);
  ASSERT_FALSE(objects.empty());
  // Stops one short of the end, as the last object is the end record. The addition on the left
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
    EXPECT_EQ(objects[i].at("type").as_string(), "error") << boost::json::serialize(objects[i]);
  }
  EXPECT_EQ(objects.back().at("type").as_string(), "end");
  EXPECT_EQ(objects.back().at("exit_code").as_int64(), row.exitCode);
}

// A row runs under a name such as Table/HostFailureTest.IsReportedAndLoadsNothing/BadLine, which
// can be given to --gtest_filter to run it alone.
INSTANTIATE_TEST_SUITE_P(Table, HostFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(HostTest, JsonErrorsCarryTheFileTheLineAndTheReason) {
  const kiv::testing::TemporaryFolder folder;
  const std::string path = folder.write("bad.scenario", "session\nmode Sideways\n");
  const ChildResult run = runHost({"--json", path});
  ASSERT_EQ(run.exitCode, 2) << run;
  const std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(run.out);
  // One bad line gives exactly two objects, the error and the end, and the indexes below rely on
  // that.
  ASSERT_EQ(objects.size(), 2u) << run.out;
  // Compared with the plain path, not with shownPath: parsing the JSON has already undone the
  // escaping.
  EXPECT_EQ(objects[0].at("file").as_string(), path);
  EXPECT_EQ(objects[0].at("line").as_int64(), 2);
  EXPECT_EQ(objects[0].at("reason").as_string(), "unknown connection mode 'Sideways'");
  EXPECT_FALSE(objects[1].at("success").as_bool());
}

TEST(HostTest, HelpDocumentsTheProgramAndExitsZero) {
  const ChildResult run = runHost({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, HasSubstr("Usage: tarv-host [options] [SCENARIO]"));
  EXPECT_THAT(run.out, HasSubstr("Scenario files are plain text"));
  EXPECT_EQ(run.errors, "");
}

// --version: the program's own version, then the version read from the module library it
// would load (the built one beside it, or --module's); a file without one fails.
TEST(HostTest, VersionShowsTheProgramsAndTheModuleLibrarysVersion) {
  const std::string module = kiv::testing::besideProgram(TARV_MODULE_FILE_NAME);
  const ChildResult version = runHost({"--version"});
  EXPECT_EQ(version.exitCode, 0) << version;
  // The macro expands to a string literal, so the compiler joins it with its neighbours. Program
  // and library are expected to carry the same version.
  EXPECT_EQ(version.out, "tarv-host " TARV_VERSION "\nmodule library " + module +
                             ": version " TARV_VERSION "\n");
  EXPECT_EQ(version.errors, "");

  // Here --module stands before --version and in the failing run below after it, so both orders
  // are covered.
  const ChildResult chosen = runHost({"--module", module, "--version"});
  EXPECT_EQ(chosen.exitCode, 0) << chosen;
  EXPECT_EQ(chosen.out, version.out);

  const kiv::testing::TemporaryFolder folder;
  const std::string notAModule = folder.write("not-a-module", "mode Online\n");
  const ChildResult bad = runHost({"--version", "--module", notAModule});
  EXPECT_EQ(bad.exitCode, 1) << bad;
  // The program's own version is written before the library is looked at, so it appears even when
  // the second part fails.
  EXPECT_EQ(bad.out, "tarv-host " TARV_VERSION "\n");
  EXPECT_EQ(bad.errors,
            "tarv-host: " + notAModule + " carries no version: neither an ELF nor a PE file\n");
}

// Each line of `out` as a JSON object with a type; a line that is not one fails the test.
std::vector<boost::json::object> parseJsonLines(const std::string& out) {
  // The qualified name is needed: without it this function would call itself.
  std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(out);
  for (const boost::json::object& object : objects) {
    EXPECT_TRUE(object.contains("type")) << boost::json::serialize(object);
  }
  return objects;
}

// Rebuilds from the JSON records the same flags and steps the text tests read with regular
// expressions, so both forms are held to kDefaultFlags and allSteps().
TEST(HostTest, JsonLinesParseAndCarryWhatTheTextShows) {
  const ChildResult run = runHost({"--json", "--trace", "1", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<boost::json::object> objects = parseJsonLines(run.out);
  ASSERT_FALSE(objects.empty());

  Flags flags;
  std::vector<std::string> steps;
  std::size_t traces = 0;
  for (const boost::json::object& object : objects) {
    const boost::json::string& type = object.at("type").as_string();
    if (type == "flag") {
      const std::string observer(object.at("observer").as_string());
      // Uses the notation of flagsHeard, with the star for the prepare step's pass; with another
      // notation the comparison with kDefaultFlags would fail.
      flags[observer].push_back(std::string(object.at("value").as_bool() ? "on" : "off") +
                                (object.at("prepare").as_bool() ? "*" : ""));
    } else if (type == "step" && object.at("confirmed").as_bool()) {
      steps.emplace_back(object.at("step").as_string());
    } else if (type == "trace") {
      ++traces;
      EXPECT_THAT(std::string(object.at("record").as_string()), HasSubstr("TRC TARV "));
    }
  }
  EXPECT_EQ(flags, kDefaultFlags);
  EXPECT_THAT(steps, ElementsAreArray(allSteps()));
  // A lower bound, so further trace records do not break the test.
  EXPECT_GE(traces, 7u);  // one for each step the module does itself
  EXPECT_EQ(objects.back().at("type").as_string(), "end");
  EXPECT_TRUE(objects.back().at("success").as_bool());
  EXPECT_EQ(objects.back().at("exit_code").as_int64(), 0);
  const auto unload = std::find_if(objects.begin(), objects.end(), [](const auto& object) {
    return object.at("type").as_string() == "unload";
  });
  // Has to stop the test when no such record exists, because the next line reads through the
  // iterator.
  ASSERT_NE(unload, objects.end());
  EXPECT_TRUE(unload->at("stays_loaded").as_bool());
}

TEST(HostTest, TraceRecordsInterleaveWithTheSteps) {
  const ChildResult run = runHost({"--trace", "1", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<std::string> all = linesOf(run.out);
  // The first trace record in the output, which must be that of initModule. The comparisons below
  // place it between the host's start line and the confirmation of that step.
  const std::size_t record = lineIndexOf(all, "TRC TARV ");
  ASSERT_LT(record, all.size()) << run.out;
  EXPECT_THAT(all[record], HasSubstr(": initModule"));
  // The init step's record comes before the step's own line, and after the start line.
  EXPECT_LT(lineIndexOf(all, "tarv-host: module library "), record);
  EXPECT_LT(record, lineIndexOf(all, "step initModule confirmed"));
  // The records are not written to standard error as well.
  EXPECT_THAT(run.errors, Not(HasSubstr("TRC")));
}

TEST(HostTest, ASmallStressRunPassesItsChecks) {
  // The number is kept as text because it is used twice: as the argument and in the summary line
  // expected below.
  const std::string events = std::to_string(2000 * kiv::testing::testScale());
  const ChildResult run =
      runHost({"--events", events, "--threads", "4", "--observers", "3", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  EXPECT_THAT(stepsConfirmed(run.out), ElementsAreArray(allSteps()));
  std::size_t passed = 0;
  for (const std::string& line : linesOf(run.out)) {
    if (line.find("] check passed: ") != std::string::npos) ++passed;
  }
  // The number of checks a stress run makes. A check added to the host has to be counted here and
  // in the JSON test below.
  EXPECT_EQ(passed, 5u) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("FAILED")));
  EXPECT_THAT(run.out, HasSubstr("stress: " + events + " events from 4 threads sent in "));
  EXPECT_THAT(run.out, HasSubstr(" events/s"));
  EXPECT_THAT(run.out, HasSubstr("stress: delay from event to the first observer that heard its "
                                 "change: median "));
  // Standard error is no terminal here: no progress lines.
  EXPECT_EQ(run.errors, "");
}

TEST(HostTest, AStressRunInJsonParses) {
  const ChildResult run = runHost({"--json", "--events", "500", "--timeout", kTimeout});
  ASSERT_EQ(run.exitCode, 0) << run;
  std::size_t checks = 0;
  // Uses the wrapper above, so each line is also checked for a type before at("type") is called,
  // which throws when the key is missing.
  for (const boost::json::object& object : parseJsonLines(run.out)) {
    if (object.at("type").as_string() == "check") {
      ++checks;
      EXPECT_TRUE(object.at("passed").as_bool()) << boost::json::serialize(object);
    }
  }
  EXPECT_EQ(checks, 5u);
}

struct UnloadableCase {
  std::string path;
  std::string message;
};

TEST(HostTest, AModuleLibraryThatCannotBeUsedIsAClearError) {
  const kiv::testing::TemporaryFolder folder;
  const std::string missing = folder.file("no-such-module.lib");
  const std::string notAModule = kiv::testing::besideProgram(TARV_NOT_A_MODULE_FILE_NAME);
  // Two different failures: a file that does not exist, and a library that is found but lacks the
  // entry function. The expected text is searched for as a part, which leaves room for more after
  // it.
  const UnloadableCase cases[] = {
      {missing, "tarv-host: error: cannot load module library " + missing},
      {notAModule, "tarv-host: error: module library " + notAModule + " has no GetQel2Module"},
  };
  for (const UnloadableCase& row : cases) {
    SCOPED_TRACE(row.path);
    const ChildResult run = runHost({"--module", row.path});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.errors, HasSubstr(row.message));
    // Both errors come before the lifecycle starts, so not even a step that failed may show up.
    EXPECT_FALSE(hasStepLine(run.out)) << run.out;
  }
}

TEST(HostTest, AStepNotConfirmedInTimeEndsTheRunWithAnError) {
  const kiv::testing::TemporaryFolder folder;
  const std::string scenario = folder.write("prepare.scenario", "prepare\n");
  const std::string stuck = kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME);
  // In JSON too the run ends with its end object.
  const ChildResult json = runHost({"--json", "--module", stuck, "--timeout", "300", scenario});
  EXPECT_EQ(json.exitCode, 1);
  const std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(json.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back().at("type").as_string(), "end");
  EXPECT_EQ(objects.back().at("exit_code").as_int64(), 1);

  const ChildResult run = runHost({"--module", stuck, "--timeout", "300", scenario});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.errors, HasSubstr("tarv-host: error: step prepareModule was not confirmed "
                                    "within 300 ms"));
  // The scenario's prepare line asks for the step that hangs. The list ends just before it: the
  // steps in front were confirmed and none after it was begun.
  EXPECT_THAT(stepsConfirmed(run.out),
              ElementsAre("initModule", "infraRegisterModule", "registerModule", "connectModule",
                          "recoverInternalModule", "recoverSynchronizeModule",
                          "recoverCleanupModule", "startupExternalModule"));
  EXPECT_THAT(run.out, HasSubstr("step prepareModule NOT confirmed within 300 ms"));
  // The run ends at the failed step without going on to the unload, and its last line says FAILED
  // where a good run says done.
  EXPECT_THAT(run.out, Not(HasSubstr("unload")));
  EXPECT_THAT(linesOf(run.out).back(), HasSubstr("] tarv-host: FAILED"));
}

#if !defined(_WIN32)
// Windows sends no such signals to a program; Ctrl+C reaches it through its console alone.
TEST(HostTest, AStopSignalEndsTheRunAfterItsLastRecord) {
  // The pause keeps the run going until the signal comes.
  struct Case {
    int signal;
    const char* name;
    bool json;
    bool timeline;  // over an earlier page, which must stay as it was
  };
  // Covers text and JSON, each without a timeline under SIGTERM and with one under SIGINT.
  for (const Case& row :
       {Case{SIGTERM, "SIGTERM", true, false}, Case{SIGINT, "SIGINT", true, true},
        Case{SIGTERM, "SIGTERM", false, false}, Case{SIGINT, "SIGINT", false, true}}) {
    SCOPED_TRACE(std::string(row.name) + (row.json ? " JSON" : " text") +
                 (row.timeline ? " with a timeline" : ""));
    const kiv::testing::TemporaryFolder folder;
    // 600000 ms is ten minutes, the longest pause a scenario may ask for, so the run does not
    // reach its own end before the signal.
    const std::string scenario =
        folder.write("long.scenario", "subscribe a\nprepare\nmode Online\npause 600000\n");
    const std::string earlier = "<!DOCTYPE html>\n<p>an earlier run</p>\n";
    // Written in the rows without --timeline as well, so the checks of the page and of the
    // folder's content at the end hold for all four.
    const std::string page = folder.write("run.html", earlier);
    kiv::testing::ChildOptions options;
    options.signal = row.signal;
    options.signalAfterBytes = 1;  // somewhere in the run, once it has begun to write
    std::vector<std::string> arguments{"--timeout", kTimeout, scenario};
    if (row.json) arguments.insert(arguments.begin(), "--json");
    if (row.timeline) arguments.insert(arguments.begin(), {"--timeline", page});
    const ChildResult run = runHost(arguments, options);
    // The process has to end by the signal itself and not by a normal exit, so that whoever
    // started it can tell that it was stopped.
    EXPECT_EQ(run.signal, row.signal) << run;
    // The stop is told on standard error, in both forms.
    EXPECT_EQ(run.errors, std::string("tarv-host: stopped by ") + row.name + "\n");
    if (row.json) {
      const std::vector<boost::json::object> objects = kiv::testing::parseJsonLines(run.out);
      ASSERT_FALSE(objects.empty());
      const boost::json::object& end = objects.back();
      EXPECT_EQ(end.at("type").as_string(), "end");
      EXPECT_EQ(end.at("signal").as_string(), row.name);
      // The shell's convention for a process ended by a signal: 130 for SIGINT (2) and 143 for
      // SIGTERM (15).
      EXPECT_EQ(end.at("exit_code").as_int64(), 128 + row.signal);
    } else {
      // The signal can come at any point after the first byte, so the start line is the one piece
      // of the run that can be asked for.
      EXPECT_THAT(run.out, HasSubstr("] tarv-host: module library "));
      EXPECT_THAT(run.out, Not(HasSubstr("stopped by")));
    }
    // The earlier page untouched, and nothing half written left beside it.
    EXPECT_EQ(kiv::testing::readFile(page), earlier);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, while ElementsAre compares by
    // position.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("long.scenario", "run.html"));
  }
}
#endif

}  // namespace
