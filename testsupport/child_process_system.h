// The platform half of the child-process runner (child_process.h), one implementation per
// system: child_process_posix.cpp and child_process_win.cpp. child_process.cpp holds what both
// share: the options' check, the child's ends made from the options, and the result's text.
// Internal to kiv::test_system.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace kiv::testing::child_process_system {

// A file descriptor, or a Windows HANDLE.
#if defined(_WIN32)
using Handle = void*;
inline constexpr Handle kNoHandle = nullptr;
#else
using Handle = int;
inline constexpr Handle kNoHandle = -1;
#endif

// One end of what the child gets as standard input, output or error, or of the pipe to it.
class End {
 public:
  End() = default;
  // Takes `handle` over; the system's "invalid" value is none.
  explicit End(Handle handle);
  ~End() { reset(); }
  End(End&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  End& operator=(End&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kNoHandle; }
  void reset();

 private:
  Handle handle_ = kNoHandle;
};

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

// Most bytes one read or write moves.
inline constexpr std::size_t kChunk = 64 * 1024;

// The system's empty input ("/dev/null", "NUL").
extern const char* const kEmptyInput;

// The file at `path` for the child, read or written from its start; throws naming `what`.
End openEnd(const std::string& path, bool write, const char* what);

// A pipe whose one end the child gets (`childReads` tells which); our end is not inherited.
void makePipe(End& childEnd, End& ourEnd, bool childReads);

// The child's ends as `options` say (child_process.cpp).
Ends makeEnds(const ChildOptions& options);

// Starts the child with the system's calls and waits for it; the options are checked.
ChildResult run(const std::string& program, const std::vector<std::string>& arguments,
                const ChildOptions& options);

}  // namespace kiv::testing::child_process_system
