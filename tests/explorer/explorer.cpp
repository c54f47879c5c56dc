// The explorer's parent side: forking a child per schedule, reading what it reports, and
// describing outcomes (the searches are in strategies.cpp).
#include "explorer.h"

#include "children.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kiv::explorer {
namespace {

using Clock = std::chrono::steady_clock;

// A last piece without a newline still counts as a line, so text cut short by a killed child keeps
// its tail; empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Empty items are skipped, so "2,3" gives {2, 3} and an empty string gives an empty list. An item
// that does not start with a number makes std::stoul throw, and the exception passes through
// readReport to the caller.
std::vector<std::size_t> parseList(const std::string& text) {
  std::vector<std::size_t> values;
  std::istringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) values.push_back(static_cast<std::size_t>(std::stoul(item)));
  }
  return values;
}

// `text` with every hexadecimal address written as 0x..., so that one fault found at different
// addresses counts as one outcome.
std::string withoutAddresses(const std::string& text) {
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "0x") == 0) {
      std::size_t end = at + 2;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
      // A bare "0x" without digits after it is no address and is copied as it stands, while
      // "0x7f3a, freed" becomes "0x..., freed".
      if (end > at + 2) {
        result += "0x...";
        at = end;
        continue;
      }
    }
    result += text[at++];
  }
  return result;
}

// The first line of the child's standard error that tells what went wrong there.
std::optional<std::string> reportInErrorOutput(const std::string& errorOutput) {
  for (const std::string& line : splitLines(errorOutput)) {
    const auto sanitizer = line.find("ERROR: ");
    if (sanitizer != std::string::npos && line.find("Sanitizer", sanitizer) != std::string::npos) {
      // 7 is the length of "ERROR: ", so the text starts at the sanitizer's name.
      std::string what = line.substr(sanitizer + 7);
      // "AddressSanitizer: heap-use-after-free on address 0x... at pc ..." -> up to " on ".
      const auto on = what.find(" on ");
      if (on != std::string::npos) what = what.substr(0, on);
      return "sanitizer report: " + what;
    }
    if (line.find("runtime error: ") != std::string::npos) {
      // Starting at "runtime error: " drops the source position in front of it, so the wording
      // does not depend on line numbers.
      return "sanitizer report: UndefinedBehaviorSanitizer: " +
             line.substr(line.find("runtime error: "));
    }
    const auto fatal = line.find(": fatal error 11504: ");
    if (line.rfind("SDS ", 0) == 0 && fatal != std::string::npos) {
      // "SDS <component> <file>:<line> <function>: fatal error 11504: <message>": the whole
      // text but the place, which moves with every edit of the source.
      const auto file = line.find(' ', 4);
      const auto function = file == std::string::npos ? file : line.find(' ', file + 1);
      // Without a function field between the place and the message the line cannot be taken apart,
      // and it is reported whole.
      if (function == std::string::npos || function > fatal) return "fatal report: " + line;
      // `file` and `function` are the spaces in front of those fields; 4 is the length of "SDS "
      // and 21 that of ": fatal error 11504: ". For "SDS TARV a.cpp:10 run: fatal error 11504:
      // boom" they are 8 and 17 and `fatal` is 21, which gives "fatal report: TARV run: boom".
      return "fatal report: " + line.substr(4, file - 4) + " " +
             line.substr(function + 1, fatal - function - 1) + ": " + line.substr(fatal + 21);
    }
  }
  return std::nullopt;
}

// What the report's lines tell beyond the outcome's lists.
struct ReportEnd {
  bool ended = false;        // the schedule ran to its end
  std::string passedWith;    // what it ended with, when it passed
  std::string expectedStop;  // the child stopped as its scenario wants it to
};

// Each line is a letter, a space and the rest, except the bare "E" that marks the end. Points,
// actors and failures are appended to `outcome` in the order they were written; of several "O" or
// "X" lines the last one counts.
ReportEnd readReport(const std::string& report, Outcome& outcome) {
  ReportEnd end;
  for (const std::string& line : splitLines(report)) {
    if (line == "E") {
      end.ended = true;
      continue;
    }
    // substr(2) throws on a line shorter than two characters, so such lines are passed over first.
    if (line.size() < 2) continue;
    const std::string rest = line.substr(2);
    switch (line[0]) {
      case 'A':
        // Drops the first word. Without a space, find gives npos, npos + 1 wraps to 0 and the
        // whole text is kept.
        outcome.actors.push_back(rest.substr(rest.find(' ') + 1));
        break;
      case 'P': {
        std::istringstream fields(rest);
        std::string number, chosen, order;
        // "P 0 3 2,3 some step" gives chosen 3, order {2, 3} and the step "some step". The leading
        // number is read only to get past it: a point's index is its position in outcome.points.
        fields >> number >> chosen >> order;
        std::string step;
        std::getline(fields, step);
        if (!step.empty() && step.front() == ' ') step.erase(0, 1);
        outcome.points.push_back(
            Point{static_cast<std::size_t>(std::stoul(chosen)), parseList(order), step});
        break;
      }
      case 'F':
        outcome.failures.push_back(rest);
        break;
      case 'O':
        end.passedWith = rest;
        break;
      case 'X':
        end.expectedStop = rest;
        break;
      default:
        break;
    }
  }
  return end;
}

// What the child's end tells: a sanitizer or a fatal report, a hang, a crash, an exit code.
// `reported`: the child reported a broken invariant itself.
std::vector<std::string> problemsAtEnd(const std::string& errorOutput, int status, bool timedOut,
                                       bool ended, bool reported) {
  std::vector<std::string> problems;
  if (const auto found = reportInErrorOutput(errorOutput)) {
    problems.push_back(*found);
  }
  // Tested before the status, because a child that ran out of time was killed by advance(), and
  // its SIGKILL would otherwise read as a crash. A hang is added even beside a sanitizer or fatal
  // report.
  if (timedOut) {
    problems.push_back("hang: the child did not end in time");
  } else if (WIFSIGNALED(status)) {
    // A report already found explains the signal, since a process may abort after writing one, so
    // the signal is named only when nothing else is known.
    if (problems.empty()) {
      problems.push_back("crash: the child was ended by signal " +
                         std::to_string(WTERMSIG(status)));
    }
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && problems.empty() && !reported) {
    problems.push_back("the child exited with code " + std::to_string(WEXITSTATUS(status)));
  }
  // Catches a child that left with exit code 0 before writing its "E" line. It also guarantees
  // that a schedule that did not end has at least one problem or reported failure, which
  // readOutcome relies on.
  if (!ended && problems.empty() && !reported) {
    problems.push_back("the schedule stopped before its end, exit code " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return problems;
}

Outcome readOutcome(const std::string& report, const std::string& errorOutput, int status,
                    bool timedOut) {
  Outcome outcome;
  outcome.errorOutput = errorOutput;
  // Has to come before problemsAtEnd, which is told whether the report already listed failures.
  const ReportEnd end = readReport(report, outcome);
  // What the child's end tells comes first: a sanitizer or a fatal report explains the rest.
  const std::vector<std::string> problems =
      problemsAtEnd(errorOutput, status, timedOut, end.ended, !outcome.failures.empty());
  // A scenario that ends in a fatal report: the child checked its records and said so.
  if (!end.expectedStop.empty() && outcome.failures.empty() && problems.size() == 1 &&
      problems.front().rfind("fatal report: ", 0) == 0 && !timedOut) {
    // The expected stop passes without an "E" line and whatever the exit status, but only if the
    // fatal report is the sole problem. A broken invariant, a sanitizer report or a hang leads to
    // the ordinary verdict below.
    outcome.passed = true;
    outcome.summary = "pass: " + end.expectedStop + ", " + problems.front();
    return outcome;
  }
  outcome.failures.insert(outcome.failures.begin(), problems.begin(), problems.end());
  outcome.passed = outcome.failures.empty() && end.ended;
  // front() has an element here: a schedule that did not pass either has failures or did not end,
  // and problemsAtEnd leaves no unended schedule without an entry. Only the summary loses its
  // addresses; the failures keep them.
  outcome.summary =
      outcome.passed ? "pass: " + end.passedWith : withoutAddresses(outcome.failures.front());
  return outcome;
}

// Lets drain() return when a pipe is empty for now, instead of blocking on one child while others
// wait.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One child running one schedule.
class Child {
 public:
  // The parent returns from here with the read ends of both pipes. The forked child never returns:
  // it runs the schedule and ends in std::exit.
  Child(const Plan& plan, std::size_t tag) : tag_(tag) {
    int report[2];
    int errors[2];
    if (pipe(report) != 0 || pipe(errors) != 0) {
      throw std::runtime_error(std::string("explorer: pipe: ") + std::strerror(errno));
    }
    // Output still in stdio buffers would be copied by fork and written a second time by the
    // child.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("explorer: fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      close(report[0]);
      close(errors[0]);
      // Standard output and standard error share one pipe, so both end up in Outcome::errorOutput;
      // the report has a pipe of its own.
      dup2(errors[1], STDERR_FILENO);
      dup2(errors[1], STDOUT_FILENO);
      close(errors[1]);
      // Stays 1 when runSchedule throws, so the parent sees a nonzero exit code along with the
      // message on standard error.
      int code = 1;
      try {
        code = runSchedule(plan, report[1]);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "explorer: the schedule threw: %s\n", error.what());
      }
      std::fflush(nullptr);
      // The usual end of a process: static destructors (the module's among them, when its
      // library stays loaded) and the leak check.
      std::exit(code);
    }
    // While the parent held a write end, read would never see the end of the pipe and the child
    // would count as hanging. Closing them here also keeps children forked later from inheriting
    // them.
    close(report[1]);
    close(errors[1]);
    reportFd_ = report[0];
    errorFd_ = errors[0];
    setNonBlocking(reportFd_);
    setNonBlocking(errorFd_);
    started_ = Clock::now();
  }

  ~Child() {
    // Applies when a Child goes away early, for instance when an exception leaves runChildren. A
    // reaped child must not be signalled, as the system may have given its pid to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reportFd_ >= 0) close(reportFd_);
    if (errorFd_ >= 0) close(errorFd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::size_t tag() const { return tag_; }
  void addPollFds(std::vector<pollfd>& fds) const {
    // A closed pipe is left out, so a child adds zero to two entries and positions in `fds` do not
    // match those in `running`.
    if (reportFd_ >= 0) fds.push_back(pollfd{reportFd_, POLLIN, 0});
    if (errorFd_ >= 0) fds.push_back(pollfd{errorFd_, POLLIN, 0});
  }

  // Reads what is there; true once both pipes are closed and the child is reaped.
  bool advance(std::chrono::seconds deadline) {
    // Both pipes are emptied before any wait for the child, because a child blocked on a full pipe
    // could not exit.
    drain(reportFd_, report_);
    drain(errorFd_, errors_);
    if (reportFd_ < 0 && errorFd_ < 0) {
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return true;
    }
    if (Clock::now() - started_ > deadline) {
      // What was read up to now is kept, so the outcome of a hanging child still shows the points
      // it reached.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      timedOut_ = true;
      return true;
    }
    return false;
  }

  // Meaningful once advance() has returned true; until then status_ is 0 and the texts are
  // partial.
  Outcome outcome() const { return readOutcome(report_, errors_, status_, timedOut_); }

 private:
  // Takes the descriptor by reference and sets it to -1 at the end of the stream, which is how
  // advance(), addPollFds() and the destructor know that it is closed.
  static void drain(int& fd, std::string& into) {
    if (fd < 0) return;
    char buffer[8192];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // 0 is the end of the pipe. EAGAIN and EINTR leave it open for the next round; any other
      // error ends it as well. errno is looked at only when read failed.
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
      }
      return;
    }
  }

  std::size_t tag_;
  pid_t pid_ = -1;
  int reportFd_ = -1;
  int errorFd_ = -1;
  std::string report_;
  std::string errors_;
  int status_ = 0;
  bool reaped_ = false;
  bool timedOut_ = false;
  Clock::time_point started_;
};

}  // namespace

// Runs in one thread: `next` and `done` are called in turn, never at the same time. `done` gets
// outcomes in the order children finish, not the order they started, so the tag tells which plan
// an outcome belongs to.
void runChildren(const Options& options, const std::function<bool(Plan&, std::size_t&)>& next,
                 const std::function<void(std::size_t, Outcome)>& done) {
  std::vector<std::unique_ptr<Child>> running;
  // With 0 jobs no child would ever start and the loop would return at once.
  const std::size_t jobs = options.jobs == 0 ? 1 : options.jobs;
  for (;;) {
    while (running.size() < jobs) {
      Plan plan;
      std::size_t tag = 0;
      // false means nothing to start now. While children are running, `next` is asked again after
      // their outcomes were handed to `done`, so it may derive new plans from them; the loop ends
      // when it declines and nothing is running.
      if (!next(plan, tag)) break;
      running.push_back(std::make_unique<Child>(plan, tag));
    }
    if (running.empty()) return;
    std::vector<pollfd> fds;
    for (const auto& child : running) child->addPollFds(fds);
    // The 200 ms limit makes sure that deadlines are checked even when all children are silent.
    // The result is not needed, since advance() reads without blocking either way.
    if (!fds.empty()) poll(fds.data(), fds.size(), 200);
    for (std::size_t index = 0; index < running.size();) {
      if (running[index]->advance(options.childDeadline)) {
        // Tag and outcome are taken before erase destroys the child. `index` then stays put,
        // because the next child has moved into its place.
        const std::size_t tag = running[index]->tag();
        Outcome outcome = running[index]->outcome();
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(index));
        done(tag, std::move(outcome));
      } else {
        ++index;
      }
    }
  }
}

// Sets only the module path and the scenario; the caller adds the choices, as runOne does.
Plan basePlan(const Options& options, const Scenario& scenario) {
  Plan plan;
  plan.modulePath = options.modulePath;
  plan.scenario = scenario;
  return plan;
}

std::vector<std::size_t> choicesOf(const Outcome& outcome) {
  std::vector<std::size_t> choices;
  for (const Point& point : outcome.points) choices.push_back(point.chosen);
  return choices;
}

std::size_t delaysOf(const Outcome& outcome) {
  std::size_t delays = 0;
  for (const Point& point : outcome.points) {
    // The position of the chosen actor is the number of actors skipped: with order {2, 3, 4},
    // choosing 2 costs no delay and choosing 4 costs two.
    const auto at = std::find(point.order.begin(), point.order.end(), point.chosen);
    delays += static_cast<std::size_t>(at - point.order.begin());
  }
  return delays;
}

Outcome runOne(const Options& options, const Scenario& scenario,
               const std::vector<std::size_t>& choices) {
  Outcome result;
  bool given = false;
  runChildren(
      options,
      [&](Plan& plan, std::size_t& tag) {
        // Offers the single plan once, so exactly one child runs whatever options.jobs says.
        // `result` is filled by the time runChildren returns.
        if (given) return false;
        given = true;
        plan = basePlan(options, scenario);
        plan.choices = choices;
        tag = 0;
        return true;
      },
      [&](std::size_t, Outcome outcome) { result = std::move(outcome); });
  return result;
}

std::string replayCommand(const Options& options, const Scenario& scenario,
                          const std::vector<std::size_t>& choices) {
  std::string list;
  // {2, 3, 2} becomes "2,3,2"; an empty list is written as "none", so that --schedule still has a
  // value.
  for (const std::size_t choice : choices) {
    list += (list.empty() ? "" : ",") + std::to_string(choice);
  }
  return options.replayProgram + " --module " + options.modulePath + " --scenario " +
         scenario.name + " --schedule " + (list.empty() ? std::string("none") : list);
}

std::string describe(const Failure& failure) {
  std::ostringstream text;
  const Outcome& outcome = failure.outcome;
  text << "failing schedule";
  if (failure.seed) text << " (seed " << *failure.seed << ")";
  text << ": " << outcome.summary << "\n";
  // Starts at 1 because the first failure is already there as the summary.
  for (std::size_t index = 1; index < outcome.failures.size(); ++index) {
    text << "  also: " << outcome.failures[index] << "\n";
  }
  text << "steps (" << outcome.points.size() << ", " << delaysOf(outcome) << " delays):\n";
  for (std::size_t index = 0; index < outcome.points.size(); ++index) {
    const Point& point = outcome.points[index];
    // A star marks each step where the chosen actor was not the first in round-robin order, that
    // is, where the schedule took a delay.
    const bool delayed = !point.order.empty() && point.order.front() != point.chosen;
    text << "  " << index << (delayed ? " *" : "  ") << point.step << "\n";
  }
  // The first lines of a sanitizer or fatal report, which name the code involved.
  std::size_t shown = 0;
  for (const std::string& line : splitLines(outcome.errorOutput)) {
    // Lines are skipped only until the first one that looks like a report; from there on
    // everything is shown, up to 24 lines.
    if (shown == 0 && line.find("ERROR: ") == std::string::npos && line.find("SDS ") != 0 &&
        line.find("runtime error") == std::string::npos) {
      continue;
    }
    text << "  | " << line << "\n";
    if (++shown == 24) break;
  }
  text << "replay: " << failure.replayCommand << "\n";
  return text.str();
}

std::string describe(const SearchResult& result) {
  std::ostringstream text;
  // The time is cut, not rounded, to one decimal: 2.57 s becomes 25 and prints as 2.5.
  text << result.method << ": " << result.schedules << " schedules"
       << (result.complete ? "" : " (stopped before the search was complete)") << " in "
       << static_cast<long>(result.seconds * 10) / 10.0 << " s, " << result.outcomes.size()
       << " distinct outcomes, " << result.failedSchedules << " failed\n";
  // The map is sorted by summary, so the outcomes are listed alphabetically and not by count.
  for (const auto& [summary, count] : result.outcomes) {
    text << "  " << count << " x " << summary << "\n";
  }
  for (const Failure& failure : result.failures) text << describe(failure);
  return text.str();
}

}  // namespace kiv::explorer
