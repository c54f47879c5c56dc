// The child's report: lines written to the parent's pipe at once, so that a crash does not
// lose the lines before it (the format is in schedule_run.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <unistd.h>

namespace kiv::explorer {

class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void line(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written <= 0) return;  // the parent has gone: nothing left to tell
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace kiv::explorer
