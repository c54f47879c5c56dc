/*
 * Runs a child program with its standard output and error sent to two files in a fresh temporary
 * folder, then reads the files back once the child has ended. runProgram owns that sequence;
 * spawnAndWait does the platform's part and exists twice with one signature, for Windows and for
 * POSIX. Files take the place of pipes, so a child that writes a lot cannot block on a full pipe
 * while the parent only waits. The child must have ended before the files are read and before the
 * folder's destructor deletes them, so both versions wait again after a kill.
 */
#include "host_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if !defined(_WIN32)
// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// environment.
extern char** environ;
#endif

namespace kiv::testing {
namespace {

// Last part of a folder's name: it separates two folders made by this process within one clock
// tick, also from different threads.
std::atomic<int> counter{0};

// Drops a CR only where an LF follows: "a\r\nb\rc" becomes "a\nb\rc". A file that does not open
// gives an empty string.
std::string readWithoutCarriageReturns(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

#if defined(_WIN32)
// One argument quoted the way the C runtime splits a command line back into arguments.
std::string quoteArgument(const std::string& argument) {
  // An empty argument must be quoted or it would vanish from the command line. Backslashes alone
  // need no quotes, being literal unless a quote follows them.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so they are held back until the next
    // character is known: one backslash and a quote become three backslashes and the quote.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows these, so they are doubled too: a trailing single backslash becomes
  // two and does not escape that quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

HANDLE openInheritable(const std::filesystem::path& path, bool write) {
  // TRUE marks the handle inheritable; without it the child could not use the handle as a standard
  // stream.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileA(path.string().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int spawnAndWait(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& outPath, const std::filesystem::path& errorPath,
                 std::chrono::milliseconds deadline, bool& timedOut) {
  std::string commandLine = quoteArgument(program);
  for (const std::string& argument : arguments) commandLine += " " + quoteArgument(argument);
  const HANDLE out = openInheritable(outPath, true);
  const HANDLE errors = openInheritable(errorPath, true);
  const HANDLE input = openInheritable("NUL", false);
  if (out == INVALID_HANDLE_VALUE || errors == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create the output files in " + outPath.parent_path().string());
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = errors;
  startup.hStdInput = input;
  PROCESS_INFORMATION process{};
  // CreateProcessA takes a pointer to writable characters, hence a copy with its own terminating
  // zero.
  std::vector<char> mutableCommandLine(commandLine.begin(), commandLine.end());
  mutableCommandLine.push_back('\0');
  // With no application name given, the program is taken from the first word of the command line,
  // which is why it was quoted as well.
  const BOOL started = CreateProcessA(nullptr, mutableCommandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  // Read before the CloseHandle calls, which may replace the error.
  const DWORD startError = GetLastError();
  CloseHandle(out);
  CloseHandle(errors);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    throw std::runtime_error("cannot start " + program + ": system error " +
                             std::to_string(startError));
  }
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0) {
    timedOut = true;
    // Termination is only requested here; the second wait makes sure the process is gone before
    // its files are read.
    TerminateProcess(process.hProcess, 255);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}
#else
int spawnAndWait(const std::string& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& outPath, const std::filesystem::path& errorPath,
                 std::chrono::milliseconds deadline, bool& timedOut) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not change from here until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // The error number is the return value, not errno. The path is used as given, without a search
  // in PATH.
  const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + program + ": error " + std::to_string(failed));
  }
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop looks again every 5 ms until the
    // deadline.
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      throw std::runtime_error("cannot wait for " + program + ": error " + std::to_string(errno));
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      timedOut = true;
      kill(child, SIGKILL);
      // Blocks until the killed child is reaped, which leaves no zombie and fills `status`.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exit code 3 gives 3; a child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
#endif

}  // namespace

TemporaryFolder::TemporaryFolder() {
#if defined(_WIN32)
  const auto process = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto process = static_cast<unsigned long>(getpid());
#endif
  // Process ids repeat (soon, under Wine): the clock keeps the names of runs apart.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tarv-host-test-" + std::to_string(process) + "-" + std::to_string(ticks) + "-" +
       std::to_string(counter++));
  std::filesystem::create_directories(folder);
  path_ = folder.string();
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::string& content) const {
  const std::string file = (std::filesystem::path(path_) / name).string();
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Catches a failed open as well, since writing to an unopened stream marks it failed.
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds deadline) {
  const TemporaryFolder folder;
  const std::filesystem::path outPath = std::filesystem::path(folder.path()) / "stdout.txt";
  const std::filesystem::path errorPath = std::filesystem::path(folder.path()) / "stderr.txt";
  ProcessResult result;
  result.exitCode = spawnAndWait(program, arguments, outPath, errorPath, deadline, result.timedOut);
  result.out = readWithoutCarriageReturns(outPath);
  result.errors = readWithoutCarriageReturns(errorPath);
  return result;
}

}  // namespace kiv::testing
