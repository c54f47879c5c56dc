/*
 * Turns the command line into an Options value and builds the help and version texts. One option
 * table serves both uses: parseArguments runs its actions, which fill in the Options the table is
 * bound to, and helpText prints the same rows, so an option is described where it is handled. The
 * lookup for --type and the type list in the help both walk the message pattern table, so a type
 * without a pattern is neither taken nor listed. Conflicts between two output choices are caught
 * while parsing; --text against an output choice is checked once the arguments are read.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "message_text.h"

#if !defined(BOOTROM_CLASSIFY_VERSION)
#error "the build passes the project's version"
#endif

namespace kiv::classify {
namespace {

using kiv::dvcprx::tuif::MessageType;
using kiv::tools::equalIgnoringCase;

// Names in messageTypeNames are taken to start with these twelve characters: typeOf and helpText
// cut that many off the front without comparing them, and substr throws std::out_of_range for a
// name shorter than that.
constexpr std::string_view kTypeNamePrefix = "MessageType_";

// A message type that has a pattern, by its number or its name (with or without
// "MessageType_", in any case).
std::optional<MessageType> typeOf(const std::string& text) {
  const auto& patterns = kiv::dvcprx::tuif::messagePatterns;
  // At most three digits, so std::stoi can neither throw nor overflow: "7" and "007" both give
  // type 7. Other text, "1000" included, goes on to the comparison by name.
  if (!text.empty() && text.size() <= 3 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    const auto type = static_cast<MessageType>(std::stoi(text));
    if (patterns.count(type) != 0) return type;
    // A number is settled here: one without a pattern is refused and not tried as a name.
    return std::nullopt;
  }
  std::string_view name = text;
  // The text must be longer than the prefix, so the prefix alone is not cut down to an empty name.
  // "messagetype_uploadingfilefailed" becomes "uploadingfilefailed", which the loop below compares
  // in any case.
  if (name.size() > kTypeNamePrefix.size() &&
      equalIgnoringCase(name.substr(0, kTypeNamePrefix.size()), kTypeNamePrefix)) {
    name.remove_prefix(kTypeNamePrefix.size());
  }
  for (const auto& [type, pattern] : patterns) {
    const auto full = kiv::dvcprx::tuif::messageTypeNames.find(type);
    // A type that has a pattern but no name can be chosen by its number only.
    if (full == kiv::dvcprx::tuif::messageTypeNames.end()) continue;
    if (equalIgnoringCase(std::string_view(full->second).substr(kTypeNamePrefix.size()), name)) {
      return type;
    }
  }
  return std::nullopt;
}

// The option that chose `output`, as messages name it.
const char* outputOption(Options::Output output) {
  // Records is the state with no option behind it and ends in the empty string; the callers ask
  // only about the other three.
  switch (output) {
    case Options::Output::Summary:
      return "--summary";
    case Options::Output::Count:
      return "--count";
    case Options::Output::FileNames:
      return "--files-with-records";
    case Options::Output::Records:
      break;
  }
  return "";
}

// The tool's options, in the order --help shows them; the actions fill in `options`.
kiv::tools::OptionTable optionTable(Options& options) {
  using kiv::tools::OptionUse;
  // --summary, --count and -l choose what is written instead of records; one at most.
  const auto chooseOutput = [&options](Options::Output output) {
    // The action outlives this call, so it holds its own copy of `output`; `options` is the
    // caller's object and must live as long as the table.
    return [&options, output](const OptionUse&) {
      // Records means that nothing was chosen yet. Giving the same option twice passes; only a
      // different second choice is refused.
      if (options.output != Options::Output::Records && options.output != output) {
        // Sorted by the order of the enumerators, so the message does not depend on the order of
        // the arguments: "-l --summary" and "--summary -l" both name --summary first.
        const Options::Output first = std::min(options.output, output);
        const Options::Output second = std::max(options.output, output);
        throw UsageError(std::string("options ") + outputOption(first) + " and " +
                         outputOption(second) + " exclude each other");
      }
      options.output = output;
    };
  };
  // A row holds the short letter (0 for none), the long name, the name of the value (empty for
  // none), the help text and the action. Actions that set the same field override each other: of
  // -H and --no-filename, the one whose action runs last counts.
  return kiv::tools::OptionTable(
      {
          {0, "type", "TYPE",
           "keep only the records of TYPE, its number or name (see below); may be given more "
           "than once",
           [&options](const OptionUse& use) {
             const std::optional<MessageType> type = typeOf(use.value);
             if (!type) throw use.badValue("a message type's number or name: see --help");
             // A set, so a type given twice, once by number and once by name, is kept once.
             options.types.insert(*type);
           }},
          {0, "text", "", "add the classified line to each record",
           [&options](const OptionUse&) { options.text = true; }},
          {0, "summary", "", "write the number of records of each type instead of records",
           chooseOutput(Options::Output::Summary)},
          {'c', "count", "",
           "write the number of records instead of records; with several FILEs, a line "
           "FILE:N for each",
           chooseOutput(Options::Output::Count)},
          {'l', "files-with-records", "",
           "write the name of each FILE that has a record instead of records, and stop reading "
           "it at its first record",
           chooseOutput(Options::Output::FileNames)},
          {'m', "max-count", "NUM", "stop reading a FILE after its NUMth record",
           [&options](const OptionUse& use) {
             // Zero is a real limit here, unlike an empty maxCount: stopsAtRecords() asks whether
             // there is a value, so -m 0 counts as a limit too. The bound of eighteen nines fits
             // in 64 bits, signed or unsigned.
             options.maxCount =
                 use.number(0, 999999999999999999u, "a number of records, 0 or more");
           }},
          {'q', "quiet", "", "write nothing: the exit status alone; stop at the first record",
           [&options](const OptionUse&) { options.quiet = true; }},
          {'H', "with-filename", "", "with --count, name the FILE also when there is one",
           [&options](const OptionUse&) { options.withFileName = true; }},
          {0, "no-filename", "", "with --count, no FILE names: the numbers alone",
           [&options](const OptionUse&) { options.withFileName = false; }},
          {0, "keep-cr", "", "keep the carriage return that ends a line",
           [&options](const OptionUse&) { options.keepCarriageReturn = true; }},
          {0, "threads", "N",
           "classify on N threads, 1 to " + std::to_string(kMostThreads) +
               " (default: one per processor core, at most 8); the output is the same for any N",
           [&options](const OptionUse& use) {
             // The range keeps the cast to int exact and leaves 0 free to mean that no number was
             // given.
             options.threads = static_cast<int>(
                 use.number(1, kMostThreads, "a number from 1 to " + std::to_string(kMostThreads)));
           }},
          {'h', "help", "", "show this text and exit",
           [&options](const OptionUse&) { options.help = true; }},
          {0, "version", "", "show the version and exit",
           [&options](const OptionUse&) { options.version = true; }},
      },
      "end of options: every argument after it is a FILE");
}

}  // namespace

Options parseArguments(const std::vector<std::string>& arguments) {
  Options options;
  // The table is a temporary bound to the local `options`; its actions and this handler for file
  // names have done their work before the function returns.
  optionTable(options).parse(arguments, [&options](const std::string& argument) {
    if (argument.empty()) throw UsageError("empty file name (- is standard input)");
    options.files.push_back(argument);
  });
  // Help and version skip the checks below, so "--help --text --count" still shows the help.
  // `files` may be empty in this one case.
  if (options.help || options.version) return options;
  // Checked after parsing, so it holds whichever option comes first. The message uses the long
  // name: "--text -l" is answered with "--text and --files-with-records".
  if (options.text && options.output != Options::Output::Records) {
    throw UsageError(std::string("options --text and ") + outputOption(options.output) +
                     " exclude each other");
  }
  // Standard input counts as one FILE from here on, so --count without a FILE writes a single
  // number, and code that indexes `files` finds an entry.
  if (options.files.empty()) options.files.push_back("-");
  return options;
}

std::string helpText() {
  std::string text =
      R"(Usage: bootrom-classify [OPTION...] [FILE...]

Classifies the boot-ROM messages in console logs. Every line of each FILE
(standard input when no FILE is given, or for a FILE named "-") is tried
against every boot-ROM message pattern, and each match is one record. Logs of
any size are read in chunks of whole lines, classified on several threads and
written in the order of the lines. Output waiting to be written counts like
input: each thread holds at most two chunks of about 1 MB of input and output
together (a longer line is held whole, once); a slow reader of the output holds
up the classifying. Peak memory, MB on 1, 2 and 8 threads: about 5, 7 and 19
with --summary or --count, and no more when writing records (--text too).

Examples:
  bootrom-classify console.log              the records of one log
  bootrom-classify --count --type 7 *.log   how many uploads failed, per log
  bootrom-classify --summary < console.log  how many records of each type
  bootrom-classify -l --type 0 *.log        the logs with a boot-ROM error

Lines end at line feeds; text after the last line feed is a last line. Lines
are numbered from 1 in each FILE. A UTF-8 byte-order mark at the start of a
FILE is skipped. A carriage return that ends a line (a Windows line end, also
at the end of a FILE) is removed before the line is classified; --keep-cr
classifies the bytes exactly as they are.

Output: JSON, one value per line.
  Records, in the order of the inputs and their lines, one object each:
    {"file":"console.log","line":12,"type":8,
     "typeName":"MessageType_FileProgress","submatches":["MAIN","OK"],
     "completed":true,"failed":false}
  "file" is the FILE as given ("-" for standard input), "submatches" the texts
  of the pattern's groups, "completed" and "failed" the record's status flags;
  with --text, "text" holds the line as it was classified.
  With --summary, one object after all inputs:
    {"files":2,"lines":5120,"records":311,"types":[{"type":0,
     "typeName":"MessageType_BootromError","count":3},...]}
  "files" counts the inputs read to their end, "lines" their lines, "records"
  the records, and "types" holds each type that is kept (with --type, those
  given; otherwise every type that has a pattern), in ascending order.
  With --count, the number of records alone; with several FILEs (or -H), one
  line per FILE read to its end (or to its last record with -m), as grep -c
  writes them: the FILE, a colon and its number, for example "console.log:3"
  (a change: earlier versions wrote one number for all FILEs); --no-filename
  writes the numbers alone. With -l, the name of each FILE with a record, one a
  line. A FILE in these lines, which are no JSON, is escaped as inside a JSON
  string. With -m NUM, at most NUM records of each FILE are kept, also in the
  counts; --summary then counts the lines up to the NUMth record.

Texts in the output: any byte may appear in a log, and the output is always
valid JSON in UTF-8. Valid UTF-8 is written as it is; the quote, the
backslash, control characters and DEL are escaped (\" \\ \b \f \n \r \t,
otherwise \u00XX); a byte that is not part of a valid UTF-8 sequence is
written as \u00XX with the byte's value.

Options:
)";
  // The table needs an Options to bind its actions to; only its help text is asked for here, so
  // this one is never read.
  Options unused;
  text += optionTable(unused).help(15);
  text +=
      R"(
Message types (TYPE), by number or name; a name may have "MessageType_" in
front and is read in any case (7, UploadingFileFailed and
messagetype_uploadingfilefailed are one type):
)";
  // Two columns of the types that have a pattern.
  std::vector<std::string> cells;
  for (const auto& [type, pattern] : kiv::dvcprx::tuif::messagePatterns) {
    const auto name = kiv::dvcprx::tuif::messageTypeNames.find(type);
    // A type without a name is still listed, because its number is accepted by --type.
    const std::string shown = name == kiv::dvcprx::tuif::messageTypeNames.end()
                                  ? "UNKNOWN"
                                  : name->second.substr(kTypeNamePrefix.size());
    char cell[64];
    // The padding makes a cell at least 33 characters wide (4 + 1 + 28), which lines up the second
    // column. A longer name pushes that column to the right, and snprintf cuts a cell at 63
    // characters instead of writing past the array.
    std::snprintf(cell, sizeof cell, "%4d %-28s", static_cast<int>(type), shown.c_str());
    cells.emplace_back(cell);
  }
  // Rounded up, so the left column takes the odd cell: 5 cells give 3 rows, with cells 0 to 2 on
  // the left and 3 and 4 on the right. Without cells there are no rows.
  const std::size_t rows = (cells.size() + 1) / 2;
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line = cells[row];
    // The types read down the columns, so the right neighbour is `rows` further on. With 5 cells
    // the last row has none, since 2 + 3 is past the end.
    if (row + rows < cells.size()) line += " " + cells[row + rows];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  text +=
      R"(
Exit status: 0 when at least one record was found (also with --summary,
--count and -l), 1 when none was, 2 when an argument is bad, an input cannot be
read, the memory runs out or the output cannot be written, also when records
were found; with -q, as with grep, 0 when a record was found even after an
input that could not be read. Inputs after one that cannot be opened or read
are still classified;
running out of memory stops at the line that needs it. On SIGINT or SIGTERM
the records made so far are written whole and the program ends by the signal;
when the reader of the output goes away (| head), it ends quietly.

Environment: DUS_TRACE_LEVEL=2 writes the classifier's detail records (the
type and the submatches of each record) to standard error, each line's after
a line "bootrom-classify: detail records of FILE:LINE"; the lines are then
classified on one thread, so the records come in the order of the lines. So
are they with -q, -l and -m, so that the reading stops right at the record
that ends it (also on an input still being written).
)";
  return text;
}

// The build supplies BOOTROM_CLASSIFY_VERSION, and the #error above stops a build without it. The
// std::string on the left is what makes + join the texts.
std::string versionText() {
  return std::string("bootrom-classify ") + BOOTROM_CLASSIFY_VERSION + "\n";
}

}  // namespace kiv::classify
