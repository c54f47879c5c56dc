// A child for the child-process runner's tests; the first argument picks what it does:
//   echo           copies standard input to standard output as it arrives
//   arguments ...  writes each further argument in brackets, one a line
//   exit CODE      writes "out" to standard output and "errors" to standard error, exits CODE
//   write N        writes N bytes to standard output; a failed write is named on standard
//                  error (exit code 3)
//   until-term N   writes up to N bytes, stopping early at SIGTERM (exit code 4 then)
//   hang           waits for ever
// A failed write ends it with exit code 3 and "cannot write: REASON" on standard error.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t terminated = 0;

extern "C" void onTerminate(int) { terminated = 1; }

void writeOrExit(const char* data, std::size_t size) {
  // A signal that a test sends may interrupt a write (under the thread sanitizer, which
  // delivers signals itself, also one whose handler asks for restarts): what is left is
  // written after it.
  for (;;) {
    const std::size_t wrote = size == 0 ? 0 : std::fwrite(data, 1, size, stdout);
    data += wrote;
    size -= wrote;
    if (size == 0 && std::fflush(stdout) == 0) return;
    const int error = errno;
    if (error != EINTR) {
      std::fprintf(stderr, "cannot write: %s\n", std::strerror(error));
      std::exit(3);
    }
    std::clearerr(stdout);
  }
}

// Writes up to `total` bytes in lines of digits; stops early once `stop` is set.
void writeBytes(long long total, const volatile std::sig_atomic_t* stop) {
  std::string chunk;
  for (int i = 0; i < 1024; ++i) chunk += i % 64 == 63 ? '\n' : static_cast<char>('0' + i % 10);
  for (long long left = total; left > 0;) {
    if (stop != nullptr && *stop != 0) return;
    const std::size_t size =
        left < static_cast<long long>(chunk.size()) ? static_cast<std::size_t>(left) : chunk.size();
    writeOrExit(chunk.data(), size);
    left -= static_cast<long long>(size);
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    // What a read returns goes out at once, so a reader sees it before the next read.
    char buffer[4096];
    for (;;) {
#if defined(_WIN32)
      const int got = _read(0, buffer, sizeof buffer);
#else
      const ssize_t got = read(0, buffer, sizeof buffer);
#endif
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0 ? 0 : 5;
      writeOrExit(buffer, static_cast<std::size_t>(got));
    }
  }
  if (mode == "arguments") {
    for (int i = 2; i < argc; ++i) {
      const std::string line = std::string("[") + argv[i] + "]\n";
      writeOrExit(line.data(), line.size());
    }
    return 0;
  }
  if (mode == "exit" && argc == 3) {
    writeOrExit("out", 3);
    std::fputs("errors", stderr);
    std::fflush(stderr);
    return std::atoi(argv[2]);
  }
  if (mode == "write" && argc == 3) {
    writeBytes(std::atoll(argv[2]), nullptr);
    return 0;
  }
  if (mode == "until-term" && argc == 3) {
    std::signal(SIGTERM, onTerminate);
    writeBytes(std::atoll(argv[2]), &terminated);
    return terminated != 0 ? 4 : 0;
  }
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fprintf(stderr, "runner_child: unknown mode '%s'\n", mode.c_str());
  return 2;
}
