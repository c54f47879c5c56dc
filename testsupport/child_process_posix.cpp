// The child-process runner on Linux: posix_spawn with the child's ends as its standard
// streams, then one poll loop over its pipes and its process descriptor until the deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "child_process_system.h"

extern char** environ;

namespace kiv::testing::child_process_system {
namespace {

std::string posixError(int error) { return std::generic_category().message(error); }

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
    for (const int signal :
         {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGXFSZ}) {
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

}  // namespace

End::End(Handle handle) : handle_(handle < 0 ? kNoHandle : handle) {}

void End::reset() {
  if (handle_ != kNoHandle) ::close(handle_);
  handle_ = kNoHandle;
}

const char* const kEmptyInput = "/dev/null";

End openEnd(const std::string& path, bool write, const char* what) {
  const int flags = write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  End fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) {
    throw std::runtime_error(std::string("cannot open the ") + what + " " + path + ": " +
                             posixError(errno));
  }
  return fd;
}

// Our end does not block.
void makePipe(End& childEnd, End& ourEnd, bool childReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make a pipe: " + posixError(errno));
  childEnd = End(childReads ? fds[0] : fds[1]);
  ourEnd = End(childReads ? fds[1] : fds[0]);
  ::fcntl(ourEnd.get(), F_SETFL, ::fcntl(ourEnd.get(), F_GETFL) | O_NONBLOCK);
}

namespace {

// Starts `program` with the child's ends of `ends` as its standard streams and closes them
// here; the child's id.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const ChildOptions& options, Ends& ends) {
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
  return child;
}

// Reads what `pipe` has into `text`, at most `limit` bytes in all; closes it at its end.
void drain(End& pipe, std::string& text, std::size_t limit) {
  char buffer[kChunk];
  const std::size_t wanted = std::min(sizeof buffer, limit - text.size());
  const ssize_t got = ::read(pipe.get(), buffer, wanted);
  if (got > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    pipe.reset();
  }
}

// A started child until it has ended and its pipes are read to their ends, or the deadline
// has passed: its input written, its output and errors read, the signal sent once its output
// is long enough. A child is never left running: on any way out it has ended.
class Conversation {
 public:
  Conversation(const std::string& program, const ChildOptions& options, pid_t child, Ends& ends)
      : program_(program),
        options_(options),
        child_(child),
        ends_(ends),
        ended_(openProcessDescriptor(child)),
        limited_(options.output.kind == ChildOutput::Kind::PipeClosedAfter),
        signalled_(options.signal == 0) {
    afterOutput();
    inputDone();
  }
  ~Conversation() {
    if (exited_) return;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  ChildResult run() {
    const auto giveUp = std::chrono::steady_clock::now() + options_.deadline;
    for (;;) {
      if (!exited_) lookForExit();
      if (exited_ && !ends_.outputReader && !ends_.errorReader) break;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollOnce(left.count());
    }
    if (!exited_) {
      result_.timedOut = true;
      ::kill(child_, SIGKILL);
      while (::waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
    }
    if (WIFEXITED(status_)) {
      result_.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      result_.signal = WTERMSIG(status_);
    }
    return std::move(result_);
  }

 private:
  void lookForExit() {
    const pid_t waited = ::waitpid(child_, &status_, WNOHANG);
    if (waited == child_) {
      exited_ = true;
      ended_.reset();
      ends_.inputWriter.reset();  // nobody reads it any more
    } else if (waited < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait for " + program_ + ": " + posixError(errno));
    }
  }

  // Waits at most `leftMs` for a pipe to be ready or the child to end, and serves the pipes
  // that are ready.
  void pollOnce(long long leftMs) {
    pollfd watched[4];
    nfds_t count = 0;
    const auto watch = [&](const End& fd, short events) {
      if (!fd) return static_cast<pollfd*>(nullptr);
      watched[count] = pollfd{fd.get(), events, 0};
      return &watched[count++];
    };
    const std::string& input = options_.input.text;
    const pollfd* inputSlot = written_ < input.size() ? watch(ends_.inputWriter, POLLOUT) : nullptr;
    const pollfd* outputSlot = watch(ends_.outputReader, POLLIN);
    const pollfd* errorSlot = watch(ends_.errorReader, POLLIN);
    const pollfd* endedSlot = exited_ ? nullptr : watch(ended_, POLLIN);
    // Without a process descriptor the child's end is looked for now and then.
    long long waitMs = leftMs;
    if (!exited_ && endedSlot == nullptr) waitMs = std::min(waitMs, 10LL);
    if (::poll(watched, count, static_cast<int>(std::min(waitMs, 60000LL))) < 0) {
      if (errno == EINTR) return;
      throw std::runtime_error("poll failed: " + posixError(errno));
    }
    if (inputSlot != nullptr && inputSlot->revents != 0) writeInput();
    if (outputSlot != nullptr && outputSlot->revents != 0) {
      drain(ends_.outputReader, result_.out, limited_ ? options_.output.bytes : std::string::npos);
      afterOutput();
    }
    if (errorSlot != nullptr && errorSlot->revents != 0) {
      drain(ends_.errorReader, result_.errors, std::string::npos);
    }
  }

  void writeInput() {
    const std::string& input = options_.input.text;
    const ssize_t wrote = ::write(ends_.inputWriter.get(), input.data() + written_,
                                  std::min(kChunk, input.size() - written_));
    if (wrote > 0) {
      written_ += static_cast<std::size_t>(wrote);
      inputDone();
    } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
      ends_.inputWriter.reset();  // the child closed its input (EPIPE)
    }
  }

  void afterOutput() {
    if (limited_ && result_.out.size() >= options_.output.bytes) ends_.outputReader.reset();
    if (!signalled_ && result_.out.size() >= options_.signalAfterBytes) {
      ::kill(child_, options_.signal);
      signalled_ = true;
    }
  }

  void inputDone() {
    if (ends_.inputWriter && written_ == options_.input.text.size() && !options_.input.keepOpen) {
      ends_.inputWriter.reset();
    }
  }

  const std::string& program_;
  const ChildOptions& options_;
  const pid_t child_;
  Ends& ends_;
  End ended_;
  const bool limited_;
  bool signalled_;
  ChildResult result_;
  std::size_t written_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace

ChildResult run(const std::string& program, const std::vector<std::string>& arguments,
                const ChildOptions& options) {
  const BrokenPipesFailWrites brokenPipesFailWrites;
  Ends ends = makeEnds(options);
  const pid_t child = spawn(program, arguments, options, ends);
  Conversation conversation(program, options, child, ends);
  return conversation.run();
}

}  // namespace kiv::testing::child_process_system
