// Throughput of Bootrom::parse against three baselines measured in the same run:
//  - compiled once: what a user would write first, the 13 patterns compiled once and each line
//    matched against all of them in table order with boost::regex_match, lines split with
//    memchr, records built as parse builds them;
//  - reference: the letter-exact classification (13 pattern compilations per line, lines read
//    from a string stream);
//  - memchr split: the line split alone, nothing matched (the floor of any classifier).
// Two logs: a controller console log in which about one line in ten is a boot-ROM message, and a
// log of boot-ROM messages only. Before measuring, the program checks that parse, the
// compiled-once classifier and the reference give the same records on both logs. Afterwards it
// prints the spread over the repetitions, the ratios and the goals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "bench_program.h"
#include "bench_table.h"
#include "bootrom.h"
#include "bootrom_reference.h"
#include "console_log.h"

namespace kiv::bench {
namespace {

using dvcprx::tuif::Bootrom;
using dvcprx::tuif::MessageType;
using dvcprx::tuif::testing::sameRecords;
using Records = std::list<Bootrom::Message>;

bool smokeRun = false;

struct Log {
  const char* key;    // in benchmark names
  const char* label;  // in the tables
  std::string text;
  std::size_t lines;
};

std::size_t countLines(const std::string& text) {
  // As parse counts them: the text after the last line feed is one more line.
  std::size_t lines = 1;
  for (const char byte : text) lines += byte == '\n' ? 1 : 0;
  return lines;
}

Log makeLog(const char* key, const char* label, int lines, int bootromEvery) {
  Log log{key, label, makeConsoleLog(lines, bootromEvery), 0};
  log.lines = countLines(log.text);
  return log;
}

// The two logs; a smoke run takes a tenth of each.
const std::vector<Log>& logs() {
  static const std::vector<Log> all = [] {
    const int scale = smokeRun ? 10 : 1;
    std::vector<Log> made;
    made.push_back(
        makeLog("mixed", "console log, 1 line in 10 from the boot ROM", 20000 / scale, 10));
    made.push_back(
        makeLog("messages", "boot-ROM log, every line from the boot ROM", 2000 / scale, 1));
    return made;
  }();
  return all;
}

// The status flags as the classifier's contract words them, from the second of exactly two
// submatches.
void setStatusFlags(Bootrom::Message& record) {
  if (record.submatches.size() != 2) return;
  const std::string& status = record.submatches.back();
  const auto has = [&status](const char* part) { return status.find(part) != std::string::npos; };
  if (has("NG") || has("NOK") || has("error")) {
    record.failed = true;
    record.completed = has("Upgrading complete");
  } else {
    record.completed = has("OK") || has("Upgrading complete");
  }
}

// Calls `line(begin, end)` for every line of `text`, split at line feeds with memchr; the text
// after the last line feed is one more line.
template <typename Line>
void forEachLine(std::string_view text, Line&& line) {
  const char* begin = text.data();
  const char* const end = begin + text.size();
  for (;;) {
    const auto* feed =
        static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
    if (feed == nullptr) {
      line(begin, end);
      return;
    }
    line(begin, feed);
    begin = feed + 1;
  }
}

struct Pattern {
  MessageType type;
  boost::regex expression;
};

const std::vector<Pattern>& compiledPatterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> compiled;
    compiled.reserve(dvcprx::tuif::messagePatterns.size());
    for (const auto& [type, text] : dvcprx::tuif::messagePatterns) {
      compiled.push_back({type, boost::regex(text)});
    }
    return compiled;
  }();
  return patterns;
}

// The classification as a user would first write it: every pattern compiled once, every line
// matched against each of them in table order.
Records compiledOnceParse(std::string_view text) {
  const std::vector<Pattern>& patterns = compiledPatterns();
  Records records;
  boost::match_results<const char*> match;
  forEachLine(text, [&](const char* begin, const char* end) {
    for (const Pattern& pattern : patterns) {
      if (!boost::regex_match(begin, end, match, pattern.expression)) continue;
      Bootrom::Message& record = records.emplace_back(pattern.type);
      for (int group = 1; group < static_cast<int>(match.size()); ++group) {
        if (match[group].matched) {
          record.submatches.emplace_back(match[group].first, match[group].second);
        } else {
          record.submatches.emplace_back();
        }
      }
      setStatusFlags(record);
    }
  });
  return records;
}

std::size_t memchrSplit(std::string_view text) {
  std::size_t lines = 0;
  forEachLine(text, [&](const char* begin, const char* end) {
    benchmark::DoNotOptimize(begin);
    benchmark::DoNotOptimize(end);
    ++lines;
  });
  return lines;
}

// The contenders, in table order: column 0 is ours.
struct Contender {
  const char* key;
  const char* column;
  std::size_t (*run)(const std::string& text);  // gives a count that depends on the work
};

const std::vector<Contender>& contenders() {
  static const std::vector<Contender> all = {
      {"parse", "parse", [](const std::string& text) { return Bootrom::parse(text).size(); }},
      {"compiled_once", "compiled once",
       [](const std::string& text) { return compiledOnceParse(text).size(); }},
      {"reference", "reference",
       [](const std::string& text) { return dvcprx::tuif::testing::referenceParse(text).size(); }},
      {"memchr_split", "memchr split", [](const std::string& text) { return memchrSplit(text); }},
  };
  return all;
}

std::string nameOf(const Contender& contender, const Log& log) {
  return std::string("classify/") + contender.key + "/" + log.key;
}

// Each repetition's lines per second, timed around the whole loop.
void classify(benchmark::State& state, const Contender* contender, const Log* log) {
  std::size_t count = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    count = contender->run(log->text);
    benchmark::DoNotOptimize(count);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double lines = static_cast<double>(log->lines) * static_cast<double>(state.iterations());
  state.counters["Mlines_per_s"] = lines / elapsed.count() / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(log->text.size()) *
                               static_cast<double>(state.iterations()) / elapsed.count() / 1e6;
}

void registerAll() {
  for (const Log& log : logs()) {
    for (const Contender& contender : contenders()) {
      auto* registered =
          benchmark::RegisterBenchmark(nameOf(contender, log).c_str(), classify, &contender, &log)
              ->UseRealTime()
              ->Unit(benchmark::kMicrosecond);
      if (smokeRun) {
        registered->Iterations(1);
      } else if (std::strcmp(contender.key, "reference") == 0) {
        // About a second per repetition: a few iterations at most.
        registered->MinTime(0.2);
      }
    }
  }
}

// False (after saying where) when parse and a baseline classify a log differently.
bool baselinesAgree() {
  bool agree = true;
  for (const Log& log : logs()) {
    const Records ours = Bootrom::parse(log.text);
    const Records once = compiledOnceParse(log.text);
    const Records reference = dvcprx::tuif::testing::referenceParse(log.text);
    if (!sameRecords(ours, once)) {
      std::fprintf(stderr,
                   "bootrom_benchmark: %s: the compiled-once baseline's records differ "
                   "from parse's\n",
                   log.key);
      agree = false;
    }
    if (!sameRecords(ours, reference)) {
      std::fprintf(stderr,
                   "bootrom_benchmark: %s: the reference's records differ from "
                   "parse's\n",
                   log.key);
      agree = false;
    }
    if (memchrSplit(log.text) != log.lines) {
      std::fprintf(stderr, "bootrom_benchmark: %s: the split found another number of lines\n",
                   log.key);
      agree = false;
    }
  }
  return agree;
}

void printResults(const MedianCollector& results) {
  std::vector<std::string> columns;
  for (const Contender& contender : contenders()) columns.push_back(contender.column);
  std::vector<SpreadRow> rows;
  for (const Log& log : logs()) {
    SpreadRow row{log.label, {}, 1};
    for (const Contender& contender : contenders()) {
      row.cells.push_back(results.spread(nameOf(contender, log), "Mlines_per_s"));
    }
    rows.push_back(row);
  }
  const Log& mixed = logs()[0];
  const Log& messages = logs()[1];
  printSpreadTable(
      "Boot-ROM classifier throughput, million lines per second (one thread)", columns, rows,
      {"compiled once: the 13 patterns compiled once, each line matched against all of them "
       "with boost::regex_match in table order, lines split with memchr",
       "reference: the 13 patterns compiled anew for every line, lines read from a string "
       "stream; memchr split: the lines found and nothing matched",
       "logs: " + std::to_string(mixed.lines) + " lines (" + std::to_string(mixed.text.size()) +
           " bytes) and " + std::to_string(messages.lines) + " lines (" +
           std::to_string(messages.text.size()) +
           " bytes); parse copies its text in (it takes "
           "a std::string), the baselines read it in place",
       "every contender uses Boost.Regex as the classifier configures it (no shared block "
       "cache)"});

  const auto median = [&](const char* contender, const Log& log) {
    return results.median(std::string("classify/") + contender + "/" + log.key, "Mlines_per_s");
  };
  // parse against `other`, its name in the figures spelt with spaces.
  const auto goal = [&](const char* what, const char* other, const Log& log, double limit) {
    std::string name = other;
    for (char& byte : name) byte = byte == '_' ? ' ' : byte;
    return ratioGoal(what, {"parse", median("parse", log)}, {name, median(other, log)},
                     " M lines/s", limit, false);
  };
  const std::vector<Goal> goals = {
      goal("mixed log: parse / compiled once >= 10", "compiled_once", mixed, 10.0),
      goal("boot-ROM log: parse / compiled once >= 3", "compiled_once", messages, 3.0),
      goal("mixed log: parse / reference >= 500", "reference", mixed, 500.0),
      goal("boot-ROM log: parse / reference >= 60", "reference", messages, 60.0),
  };
  printGoals("Goals (throughput ratios)", goals);
}

}  // namespace
}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  // Building the logs and compiling the patterns in baselinesAgree comes before the first
  // measurement.
  return runProgram(argc, argv,
                    {"bootrom_benchmark",
                     "one iteration of each benchmark on a tenth of each log",
                     &smokeRun,
                     baselinesAgree,
                     registerAll,
                     printResults,
                     {}});
}
