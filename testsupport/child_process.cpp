/*
 * Holds what child-process runs share across platforms: it refuses option sets that cannot work,
 * opens the child's standard streams and words results for failure messages. runChild checks the
 * options and hands them to the platform's run, which takes its pipes and files from makeEnds.
 * There an empty childOutput means the child starts without standard output.
 */
#include "child_process.h"

#include <ostream>
#include <stdexcept>

#include "child_process_system.h"

namespace kiv::testing {
namespace {

// At most this much of each text goes into a failure message.
constexpr std::size_t kShownBytes = 4000;

void checkOptions(const ChildOptions& options) {
  const ChildOutput::Kind output = options.output.kind;
  // The signal waits on a count of output bytes read by this process; a file, the full device or a
  // closed output gives nothing to count.
  if (options.signal != 0 && output != ChildOutput::Kind::Capture &&
      output != ChildOutput::Kind::PipeClosedAfter) {
    throw std::invalid_argument(
        "a signal after N bytes needs the standard output read here (capture or pipe)");
  }
  // On POSIX the child's descriptor 2 is made as a copy of its descriptor 1, so a closed output
  // leaves nothing to copy.
  if (options.errorsIntoOutput && output == ChildOutput::Kind::Closed) {
    throw std::invalid_argument("standard error cannot go into a closed standard output");
  }
#if defined(_WIN32)
  if (output == ChildOutput::Kind::Full) {
    throw std::invalid_argument("Windows has no device that is always full");
  }
  if (options.signal != 0) throw std::invalid_argument("Windows has no signals to send");
#endif
}

// The size is that of the whole text even when cut: 5000 bytes show as "(5000 bytes)", the first
// 4000 and the cut mark.
void showText(std::ostream& out, const char* name, const std::string& text) {
  out << "\n--- " << name << " (" << text.size() << " bytes)";
  if (text.empty()) return;
  out << ":\n" << text.substr(0, kShownBytes);
  if (text.size() > kShownBytes) out << "\n[... cut]";
}

}  // namespace

namespace child_process_system {

Ends makeEnds(const ChildOptions& options) {
  Ends ends;
  switch (options.input.kind) {
    case ChildInput::Kind::Empty:
      ends.childInput = openEnd(kEmptyInput, false, "empty input");
      break;
    case ChildInput::Kind::Bytes:
      makePipe(ends.childInput, ends.inputWriter, true);
      break;
    case ChildInput::Kind::File:
      ends.childInput = openEnd(options.input.text, false, "input file");
      break;
  }
  switch (options.output.kind) {
    case ChildOutput::Kind::Capture:
    case ChildOutput::Kind::PipeClosedAfter:
      makePipe(ends.childOutput, ends.outputReader, false);
      // A reader that takes nothing is gone before the child starts, so that even a first
      // small write, which a pipe would hold, fails.
      if (options.output.kind == ChildOutput::Kind::PipeClosedAfter && options.output.bytes == 0) {
        ends.outputReader.reset();
      }
      break;
    case ChildOutput::Kind::File:
      ends.childOutput = openEnd(options.output.path, true, "output file");
      break;
    case ChildOutput::Kind::Full:
#if !defined(_WIN32)  // refused on Windows
      ends.childOutput = openEnd("/dev/full", true, "full device");
#endif
      break;
    case ChildOutput::Kind::Closed:
      break;
  }
  // With errorsIntoOutput both error ends stay empty, so the runner has no second pipe to wait
  // for.
  if (!options.errorsIntoOutput) makePipe(ends.childErrors, ends.errorReader, false);
  // A reader that takes nothing is gone before the child starts, so that its very first
  // write finds the pipe broken, however fast the child is.
  if (options.output.kind == ChildOutput::Kind::PipeClosedAfter && options.output.bytes == 0) {
    ends.outputReader.reset();
  }
  return ends;
}

}  // namespace child_process_system

std::string ChildResult::ending() const {
  // Tested first because a child killed at the deadline on POSIX also has its signal set, and
  // would read as ended by signal 9.
  if (timedOut) return "killed at the deadline";
  if (signal != 0) return "ended by signal " + std::to_string(signal);
  return "exited with code " + std::to_string(exitCode);
}

std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
  out << "the child " << result.ending();
  showText(out, "standard output", result.out);
  showText(out, "standard error", result.errors);
  return out;
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
  // Comes before any end is opened, since opening an output file empties it.
  checkOptions(options);
  return child_process_system::run(program, arguments, options);
}

std::string withLinuxLineEnds(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF goes: "a\r\r\nb" becomes "a\r\nb", and a CR ending the text
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // Without a final LF, begin moves past the size and the loop ends. "a\n\nb" gives "a", "" and
    // "b"; "a\n" gives just "a".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

}  // namespace kiv::testing
