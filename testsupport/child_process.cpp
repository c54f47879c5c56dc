#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kiv::testing {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// At most this much of each text goes into a failure message.
constexpr std::size_t kShownBytes = 4000;

void checkOptions(const ChildOptions& options) {
  const ChildOutput::Kind output = options.output.kind;
  if (options.signal != 0 && output != ChildOutput::Kind::Capture &&
      output != ChildOutput::Kind::PipeClosedAfter) {
    throw std::invalid_argument(
        "a signal after N bytes needs the standard output read here (capture or pipe)");
  }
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

#if defined(_WIN32)

std::string windowsError(DWORD error) { return "system error " + std::to_string(error); }

// One end of what the child gets as standard input, output or error, or of the pipe to it.
class End {
 public:
  End() = default;
  explicit End(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~End() { reset(); }
  End(End&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  End& operator=(End&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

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
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

constexpr const char* kEmptyInput = "NUL";

// The file at `path` for the child, read or written from its start.
End openEnd(const std::string& path, bool write, const char* what) {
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

// A pipe whose one end the child inherits; `childReads` tells which.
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

// Reads `pipe` into `text` until its end, or until `limit` bytes when `limited`; then closes it.
void readPipe(End pipe, std::string& text, bool limited, std::size_t limit) {
  char buffer[kChunk];
  while (!limited || text.size() < limit) {
    const std::size_t wanted = limited ? std::min(sizeof buffer, limit - text.size()) : sizeof buffer;
    DWORD got = 0;
    if (!ReadFile(pipe.get(), buffer, static_cast<DWORD>(wanted), &got, nullptr) || got == 0) break;
    text.append(buffer, got);
  }
}

#else

std::string posixError(int error) { return std::generic_category().message(error); }

// One end of what the child gets as standard input, output or error, or of the pipe to it.
class End {
 public:
  End() = default;
  explicit End(int fd) : fd_(fd) {}
  ~End() { reset(); }
  End(End&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  End& operator=(End&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr const char* kEmptyInput = "/dev/null";

// The file at `path` for the child, read or written from its start.
End openEnd(const std::string& path, bool write, const char* what) {
  const int flags = write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  End fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) {
    throw std::runtime_error(std::string("cannot open the ") + what + " " + path + ": " +
                             posixError(errno));
  }
  return fd;
}

// A pipe whose one end the child gets; our end does not block.
void makePipe(End& childEnd, End& ourEnd, bool childReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe: " + posixError(errno));
  childEnd = End(childReads ? fds[0] : fds[1]);
  ourEnd = End(childReads ? fds[1] : fds[0]);
  ::fcntl(ourEnd.get(), F_SETFL, ::fcntl(ourEnd.get(), F_GETFL) | O_NONBLOCK);
}

// While alive, a write of this thread to a pipe whose reader is gone fails with EPIPE instead
// of ending the test program; the SIGPIPE it raises is taken away afterwards.
class BrokenPipesFailWrites {
 public:
  BrokenPipesFailWrites() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
  }
  ~BrokenPipesFailWrites() {
    if (sigismember(&previous_, SIGPIPE)) return;
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BrokenPipesFailWrites(const BrokenPipesFailWrites&) = delete;
  BrokenPipesFailWrites& operator=(const BrokenPipesFailWrites&) = delete;

 private:
  sigset_t pipeSignal_;
  sigset_t previous_;
};

// Spawn settings that give every child the same start whatever this process changed: no
// blocked signals, and the default action for those a test program or its runner may
// ignore or handle.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGCHLD, SIGXFSZ}) {
      sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void duplicate(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void close(int fd) { posix_spawn_file_actions_addclose(&actions_, fd); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A descriptor that becomes readable when the child has ended, where the kernel has them.
End openProcessDescriptor(pid_t child) {
#if defined(SYS_pidfd_open)
  return End(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
#else
  (void)child;
  return End();
#endif
}

#endif

// What the child gets as standard input, output and error, and our ends of its pipes.
struct Ends {
  End childInput;
  End inputWriter;
  End childOutput;  // none when the output is closed
  End outputReader;
  End childErrors;  // none when the errors go into the output
  End errorReader;

  // Once the child has started: then only the child holds its ends, so its pipes end with it.
  void closeChildEnds() {
    childInput.reset();
    childOutput.reset();
    childErrors.reset();
  }
};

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
  if (!options.errorsIntoOutput) makePipe(ends.childErrors, ends.errorReader, false);
  // A reader that takes nothing is gone before the child starts, so that its very first
  // write finds the pipe broken, however fast the child is.
  if (options.output.kind == ChildOutput::Kind::PipeClosedAfter && options.output.bytes == 0) {
    ends.outputReader.reset();
  }
  return ends;
}

#if defined(_WIN32)

ChildResult runOnWindows(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildOptions& options) {
  Ends ends = makeEnds(options);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ends.childInput.get();
  startup.hStdOutput = ends.childOutput.get();
  startup.hStdError = options.errorsIntoOutput ? ends.childOutput.get() : ends.childErrors.get();
  std::string commandLine = quoteArgument(program);
  for (const std::string& argument : arguments) commandLine += " " + quoteArgument(argument);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    throw std::runtime_error("cannot start " + program + ": " + windowsError(GetLastError()));
  }
  const End processHandle(process.hProcess);
  CloseHandle(process.hThread);
  ends.closeChildEnds();
  End& inputWriter = ends.inputWriter;

  ChildResult result;
  std::thread writer;
  if (inputWriter) {
    const HANDLE pipe = inputWriter.get();
    writer = std::thread([pipe, &text = options.input.text] {
      std::size_t written = 0;
      while (written < text.size()) {
        DWORD wrote = 0;
        const DWORD size = static_cast<DWORD>(std::min(kChunk, text.size() - written));
        if (!WriteFile(pipe, text.data() + written, size, &wrote, nullptr)) break;
        written += wrote;
      }
    });
  }
  std::thread outputThread;
  if (ends.outputReader) {
    const bool limited = options.output.kind == ChildOutput::Kind::PipeClosedAfter;
    outputThread = std::thread(readPipe, std::move(ends.outputReader), std::ref(result.out), limited,
                               options.output.bytes);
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

  const DWORD waitMs = static_cast<DWORD>(std::max<long long>(options.deadline.count(), 0));
  if (WaitForSingleObject(processHandle.get(), waitMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(processHandle.get(), 1);
    WaitForSingleObject(processHandle.get(), INFINITE);
  }
  if (writer.joinable()) writer.join();
  inputWriter.reset();
  if (outputThread.joinable()) outputThread.join();
  if (errorThread.joinable()) errorThread.join();
  DWORD exitCode = 0;
  GetExitCodeProcess(processHandle.get(), &exitCode);
  result.exitCode = static_cast<int>(exitCode);
  return result;
}

#else

ChildResult runOnPosix(const std::string& program, const std::vector<std::string>& arguments,
                       const ChildOptions& options) {
  const BrokenPipesFailWrites brokenPipesFailWrites;
  Ends ends = makeEnds(options);
  FileActions actions;
  actions.duplicate(ends.childInput.get(), 0);
  if (ends.childOutput) {
    actions.duplicate(ends.childOutput.get(), 1);
  } else {
    actions.close(1);
  }
  actions.duplicate(options.errorsIntoOutput ? 1 : ends.childErrors.get(), 2);
  const SpawnAttributes attributes;
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int failed =
      posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (failed != 0) throw std::runtime_error("cannot start " + program + ": " + posixError(failed));
  ends.closeChildEnds();
  End& inputWriter = ends.inputWriter;
  End& outputReader = ends.outputReader;
  End& errorReader = ends.errorReader;
  End ended = openProcessDescriptor(child);

  ChildResult result;
  const std::string& input = options.input.text;
  std::size_t written = 0;
  const bool limited = options.output.kind == ChildOutput::Kind::PipeClosedAfter;
  bool signalled = options.signal == 0;
  const auto afterOutput = [&] {
    if (limited && result.out.size() >= options.output.bytes) outputReader.reset();
    if (!signalled && result.out.size() >= options.signalAfterBytes) {
      ::kill(child, options.signal);
      signalled = true;
    }
  };
  const auto inputDone = [&] {
    if (inputWriter && written == input.size() && !options.input.keepOpen) inputWriter.reset();
  };
  afterOutput();
  inputDone();

  // Reads what `pipe` has into `text`, at most `limit` bytes in all; closes it at its end.
  const auto drain = [](End& pipe, std::string& text, std::size_t limit) {
    char buffer[kChunk];
    const std::size_t wanted = std::min(sizeof buffer, limit - text.size());
    const ssize_t got = ::read(pipe.get(), buffer, wanted);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipe.reset();
    }
  };

  const auto giveUp = std::chrono::steady_clock::now() + options.deadline;
  bool exited = false;
  int status = 0;
  // A child is never left running: on any way out of here it has ended.
  struct Reaper {
    pid_t child;
    const bool& exited;
    ~Reaper() {
      if (exited) return;
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } const reaper{child, exited};
  for (;;) {
    if (!exited) {
      const pid_t waited = ::waitpid(child, &status, WNOHANG);
      if (waited == child) {
        exited = true;
        ended.reset();
        inputWriter.reset();  // nobody reads it any more
      } else if (waited < 0 && errno != EINTR) {
        throw std::runtime_error("cannot wait for " + program + ": " + posixError(errno));
      }
    }
    if (exited && !outputReader && !errorReader) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;

    pollfd watched[4];
    nfds_t count = 0;
    const auto watch = [&](const End& fd, short events) {
      if (!fd) return static_cast<pollfd*>(nullptr);
      watched[count] = pollfd{fd.get(), events, 0};
      return &watched[count++];
    };
    const pollfd* inputSlot = written < input.size() ? watch(inputWriter, POLLOUT) : nullptr;
    const pollfd* outputSlot = watch(outputReader, POLLIN);
    const pollfd* errorSlot = watch(errorReader, POLLIN);
    const pollfd* endedSlot = exited ? nullptr : watch(ended, POLLIN);
    // Without a process descriptor the child's end is looked for now and then.
    long long waitMs = left.count();
    if (!exited && endedSlot == nullptr) waitMs = std::min(waitMs, 10LL);
    if (::poll(watched, count, static_cast<int>(std::min(waitMs, 60000LL))) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed: " + posixError(errno));
    }
    if (inputSlot != nullptr && inputSlot->revents != 0) {
      const ssize_t wrote = ::write(inputWriter.get(), input.data() + written,
                                    std::min(kChunk, input.size() - written));
      if (wrote > 0) {
        written += static_cast<std::size_t>(wrote);
        inputDone();
      } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
        inputWriter.reset();  // the child closed its input (EPIPE)
      }
    }
    if (outputSlot != nullptr && outputSlot->revents != 0) {
      drain(outputReader, result.out, limited ? options.output.bytes : std::string::npos);
      afterOutput();
    }
    if (errorSlot != nullptr && errorSlot->revents != 0) {
      drain(errorReader, result.errors, std::string::npos);
    }
  }
  if (!exited) {
    result.timedOut = true;
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

#endif

void showText(std::ostream& out, const char* name, const std::string& text) {
  out << "\n--- " << name << " (" << text.size() << " bytes)";
  if (text.empty()) return;
  out << ":\n" << text.substr(0, kShownBytes);
  if (text.size() > kShownBytes) out << "\n[... cut]";
}

}  // namespace

std::string ChildResult::ending() const {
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
  checkOptions(options);
#if defined(_WIN32)
  return runOnWindows(program, arguments, options);
#else
  return runOnPosix(program, arguments, options);
#endif
}

std::string withLinuxLineEnds(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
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
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

}  // namespace kiv::testing
