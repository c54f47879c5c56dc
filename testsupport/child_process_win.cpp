// The child-process runner on Windows: CreateProcessA with inherited handles, a thread per
// pipe, and a wait with the deadline.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "child_process_system.h"

namespace kiv::testing::child_process_system {
namespace {

// Callers pass GetLastError() taken straight after the failed call, because a later system call
// may replace the value.
std::string windowsError(DWORD error) { return "system error " + std::to_string(error); }

// One argument quoted the way the C runtime splits a command line back into arguments.
std::string quoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. There n of them become 2n+1, the last one
    // escaping the quote itself, so \" turns into \\\". In front of another character they are
    // written as counted.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows, so a run of backslashes at the end is doubled. Otherwise it would
  // escape that quote and the next argument would run into this one.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// Reads `pipe` into `text` until its end, or until `limit` bytes when `limited`; then closes it.
void readPipe(End pipe, std::string& text, bool limited, std::size_t limit) {
  char buffer[kChunk];
  while (!limited || text.size() < limit) {
    // Asking for no more than what is left keeps `text` from passing the limit: with 100000 the
    // reads ask for at most 65536 bytes, then at most 34464 once those have come. A limit of 0
    // reads nothing and closes the pipe at once.
    const std::size_t wanted =
        limited ? std::min(sizeof buffer, limit - text.size()) : sizeof buffer;
    DWORD got = 0;
    // A pipe whose writers have all closed makes ReadFile fail, so a failed read counts as the end
    // and not as an error.
    if (!ReadFile(pipe.get(), buffer, static_cast<DWORD>(wanted), &got, nullptr) || got == 0) break;
    text.append(buffer, got);
  }
}

}  // namespace

// CreateFileA reports failure as INVALID_HANDLE_VALUE, while other calls use null. Mapping one to
// the other leaves a single value to test for.
End::End(Handle handle) : handle_(handle == INVALID_HANDLE_VALUE ? kNoHandle : handle) {}

void End::reset() {
  if (handle_ != kNoHandle) CloseHandle(handle_);
  handle_ = kNoHandle;
}

const char* const kEmptyInput = "NUL";

End openEnd(const std::string& path, bool write, const char* what) {
  // The child can use the handle only if it inherits it, so the handle is made inheritable here.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  End handle(CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    throw std::runtime_error(std::string("cannot open the ") + what + " " + path + ": " +
                             windowsError(GetLastError()));
  }
  return handle;
}

// CreatePipe gives both ends the same attributes, so both start inheritable and ours is changed
// afterwards. If the child inherited our writer, it would hold its own input open and never see
// its end. If it inherited our reader, closing ours would not break its writes.
void makePipe(End& childEnd, End& ourEnd, bool childReads) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    throw std::runtime_error("cannot make a pipe: " + windowsError(GetLastError()));
  }
  childEnd = End(childReads ? readEnd : writeEnd);
  ourEnd = End(childReads ? writeEnd : readEnd);
  SetHandleInformation(ourEnd.get(), HANDLE_FLAG_INHERIT, 0);
}

namespace {

// Starts `program` with the child's ends of `ends` as its standard handles and closes them
// here; the child's process handle.
End startProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildOptions& options, Ends& ends) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ends.childInput.get();
  startup.hStdOutput = ends.childOutput.get();
  // With a shared handle both streams land in one pipe or file, in the order the child writes
  // them.
  startup.hStdError = options.errorsIntoOutput ? ends.childOutput.get() : ends.childErrors.get();
  // No application name is passed below, so the system takes the program from the first word of
  // this line. Quoting keeps a path with blanks in one piece.
  std::string commandLine = quoteArgument(program);
  for (const std::string& argument : arguments) commandLine += " " + quoteArgument(argument);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    throw std::runtime_error("cannot start " + program + ": " + windowsError(GetLastError()));
  }
  End processHandle(process.hProcess);
  CloseHandle(process.hThread);
  // This must come after CreateProcessA, which needs the handles, and before the pipes are read to
  // their end: while this process holds a write end, readPipe would wait for ever.
  ends.closeChildEnds();
  return processHandle;
}

// A thread that writes `text` into `pipe` until it is written or the pipe breaks.
std::thread startInputWriter(HANDLE pipe, const std::string& text) {
  // The thread borrows both the handle and the text, so the caller must keep them alive and the
  // pipe open until it has joined the thread.
  return std::thread([pipe, &text] {
    std::size_t written = 0;
    while (written < text.size()) {
      DWORD wrote = 0;
      const DWORD size = static_cast<DWORD>(std::min(kChunk, text.size() - written));
      if (!WriteFile(pipe, text.data() + written, size, &wrote, nullptr)) break;
      written += wrote;
    }
  });
}

}  // namespace

// Each pipe gets its own thread so that the child can't block on a full output pipe while this
// side is still feeding its input. Each reader fills its own string in `result`, which is read
// only after the joins.
ChildResult run(const std::string& program, const std::vector<std::string>& arguments,
                const ChildOptions& options) {
  Ends ends = makeEnds(options);
  const End processHandle = startProcess(program, arguments, options, ends);
  End& inputWriter = ends.inputWriter;

  ChildResult result;
  std::thread writer;
  if (inputWriter) writer = startInputWriter(inputWriter.get(), options.input.text);
  std::thread outputThread;
  if (ends.outputReader) {
    const bool limited = options.output.kind == ChildOutput::Kind::PipeClosedAfter;
    // The reader's end moves into the thread, so readPipe closes it on return. That is how a
    // limited output breaks the child's later writes.
    outputThread = std::thread(readPipe, std::move(ends.outputReader), std::ref(result.out),
                               limited, options.output.bytes);
  }
  std::thread errorThread;
  if (ends.errorReader) {
    errorThread =
        std::thread(readPipe, std::move(ends.errorReader), std::ref(result.errors), false, 0);
  }
  // The input ends when its bytes are written, or with the child when it is kept open.
  if (writer.joinable() && !options.input.keepOpen) {
    writer.join();
    inputWriter.reset();
  }

  // A negative deadline becomes 0, a mere check of the state. Cast directly, -1 would become
  // 4294967295, which is INFINITE.
  const DWORD waitMs = static_cast<DWORD>(std::max<long long>(options.deadline.count(), 0));
  if (WaitForSingleObject(processHandle.get(), waitMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(processHandle.get(), 1);
    // TerminateProcess only asks for the end. This second wait makes sure that the exit code is
    // final before it is read.
    WaitForSingleObject(processHandle.get(), INFINITE);
  }
  // With an input kept open the writer is joined only here. The handle is reset after the join
  // because the thread uses it without owning it.
  if (writer.joinable()) writer.join();
  inputWriter.reset();
  if (outputThread.joinable()) outputThread.join();
  if (errorThread.joinable()) errorThread.join();
  DWORD exitCode = 0;
  GetExitCodeProcess(processHandle.get(), &exitCode);
  // Large system codes turn negative: 0xC0000005 becomes -1073741819. A child killed above has
  // code 1, so `timedOut` is what tells it from one that exited with 1.
  result.exitCode = static_cast<int>(exitCode);
  return result;
}

}  // namespace kiv::testing::child_process_system
