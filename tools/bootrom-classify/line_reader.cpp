/*
 * Splits the input of a file descriptor into lines, handing out views instead of copies where it
 * can. next() looks for a line feed in the unread bytes of buffer_ and calls fill() for more when
 * there is none; finish() trims each line before it goes out. A line that outgrows the buffer is
 * gathered in longLine_, which has to outlive the call because the view points into it.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "raw_io.h"

namespace kiv::classify {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

LineReader::LineReader(int fd, bool keepCarriageReturn, std::function<void(bool)> aroundRead,
                       std::size_t bufferSize)
    : fd_(fd),
      keepCarriageReturn_(keepCarriageReturn),
      aroundRead_(std::move(aroundRead)),
      buffer_(bufferSize == 0 ? 1 : bufferSize) {}

std::size_t LineReader::unfinishedLineSize() const {
  // A long line already handed out stays in longLine_ until the next call, so it is left out here.
  return (longLineHandedOut_ ? 0 : longLine_.size()) + (end_ - begin_);
}

// Swapping frees the memory, which clear() need not do. It also ends a view into longLine_ and
// loses the start of a line still being gathered there.
void LineReader::releaseLongLine() { std::string().swap(longLine_); }

std::string_view LineReader::finish(std::string_view line) {
  if (firstLine_) {
    firstLine_ = false;
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line.remove_prefix(kByteOrderMark.size());
    }
  }
  if (!keepCarriageReturn_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

LineReader::Result LineReader::next(std::string_view& line) {
  if (longLineHandedOut_) {
    longLine_.clear();
    longLineHandedOut_ = false;
  }
  for (;;) {
    const char* const start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
    if (feed != nullptr) {
      const auto length = static_cast<std::size_t>(feed - start);
      if (longLine_.empty()) {
        line = finish(std::string_view(start, length));
      } else {
        longLine_.append(start, length);  // may throw std::bad_alloc; nothing is lost then
        longLineHandedOut_ = true;
        line = finish(longLine_);
      }
      begin_ += length + 1;
      return Result::Line;
    }
    if (atEnd_) {
      // Comes before the last-line case, so a line cut short by a failed read is not handed out as
      // whole.
      if (error_ != 0) return Result::Failed;
      if (available == 0 && longLine_.empty()) return Result::End;
      // The last line, after the last line feed.
      std::string_view last(start, available);
      if (!longLine_.empty()) {
        longLine_.append(start, available);
        longLineHandedOut_ = true;
        last = longLine_;
      }
      // Uses up the buffer, so the call after this one finds nothing and gives End.
      begin_ = end_;
      // An input of a byte-order mark alone is empty.
      if (firstLine_ && last == kByteOrderMark) return Result::End;
      line = finish(last);
      return Result::Line;
    }
    const Result filled = fill();
    if (filled != Result::Line) return filled;  // Line: more input or its end, look again
  }
}

LineReader::Result LineReader::fill() {
  // Keep the unfinished line: at the front of the buffer while it fits, or else in longLine_.
  const std::size_t kept = end_ - begin_;
  // A full buffer has no room to read into. With a size of 4 and the line abcdef, abcd moves to
  // longLine_ and next() later appends ef.
  if (kept == buffer_.size()) {
    longLine_.append(buffer_.data(), kept);  // may throw std::bad_alloc; nothing is lost then
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
    begin_ = 0;
    end_ = kept;
  }
  if (aroundRead_) aroundRead_(true);
  const long got = readSome(fd_, buffer_.data() + end_, buffer_.size() - end_);
  const int reason = errno;
  if (aroundRead_) aroundRead_(false);
  if (got < 0) {
    if (reason == EINTR) return Result::Interrupted;
    error_ = reason != 0 ? reason : EIO;
    atEnd_ = true;
    return Result::Failed;
  }
  // Still returns Line, so that next() looks again and hands out any text left.
  if (got == 0) atEnd_ = true;
  end_ += static_cast<std::size_t>(got);
  return Result::Line;
}

}  // namespace kiv::classify
