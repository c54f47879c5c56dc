// Lines of one input, read in pieces: a line that fits in the read buffer is handed out where
// it lies in the buffer, and only a longer one is gathered in a string of its own, so every
// line is held once however long it is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::classify {

class LineReader {
 public:
  enum class Result {
    Line,         // `line` holds the next line
    End,          // no line is left
    Interrupted,  // a signal interrupted a read; calling next() again goes on where it was
    Failed,       // a read failed: error() tells why; the unfinished line is dropped
  };

  // Lines of `fd`, which the reader does not close. `aroundRead` is called with true right
  // before each read of the input (which may wait for more input to come) and with false
  // right after it. With `keepCarriageReturn` false, one carriage return that ends a line is
  // dropped with it. `bufferSize` is for tests.
  LineReader(int fd, bool keepCarriageReturn, std::function<void(bool reading)> aroundRead,
             std::size_t bufferSize = kDefaultBufferSize);

  // The next line, without its line feed; a UTF-8 byte-order mark at the very start of the
  // input is not part of the first line. Lines end at line feeds, and text after the last
  // line feed is one more line; an empty input has none. `line` stays valid until the next
  // call. Throws std::bad_alloc when a line does not fit in memory.
  Result next(std::string_view& line);

  // The errno of the failed read.
  int error() const { return error_; }

  // How many bytes of the line not yet handed out have been read.
  std::size_t unfinishedLineSize() const;

  // Lets go of the memory of a long line.
  void releaseLongLine();

  static constexpr std::size_t kDefaultBufferSize = 64 * 1024;

 private:
  // Reads more input after the bytes kept: Line when it read some or came to the end,
  // Interrupted or Failed when it could not.
  Result fill();
  std::string_view finish(std::string_view line);

  int fd_;
  bool keepCarriageReturn_;
  std::function<void(bool)> aroundRead_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // the unread bytes of buffer_ are [begin_, end_)
  std::size_t end_ = 0;
  std::string longLine_;  // the start of a line longer than the buffer
  bool longLineHandedOut_ = false;
  bool firstLine_ = true;
  bool atEnd_ = false;
  int error_ = 0;
};

}  // namespace kiv::classify
