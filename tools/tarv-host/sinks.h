// Where the host's records go (record.h): the text form for a person, one line per entry of
// a record's sentence, each stamped with the record's time; or the JSON form for scripts, one
// object per record on a line of its own.
//
// A sink writes each record whole and flushes it at once, so that a reader at the other end
// of a pipe sees every line as it happens and an interrupted run leaves only whole lines; it
// checks that the stream took it. Not safe for concurrent use: Output calls it under its lock.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "record.h"

namespace kiv::host {

// Writes `text` to `out` and flushes it: 0 when the stream took it all, else the system's
// reason (an errno value; EIO when the stream gives none). A stream that failed before fails
// again.
int writeAndFlush(std::ostream& out, std::string_view text);

// "tarv-host: cannot write the output: No space left on device" for `error`; empty for a
// broken pipe, whose reader has gone and wants nothing more (as with `tarv-host | head -1`).
std::string writeFailureMessage(int error);

class Sink {
 public:
  explicit Sink(std::ostream& out) : out_(out) {}
  virtual ~Sink() = default;

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes `record` in this sink's form and flushes the stream. False when the stream did not
  // take it all; error() then tells why.
  bool print(const Record& record);
  // The reason of the last failed print (an errno value), 0 before any.
  int error() const { return error_; }

  // `record` in this sink's form, with the line feed that ends each line; empty for a record
  // this form does not show.
  virtual std::string render(const Record& record) const = 0;

 private:
  std::ostream& out_;
  int error_ = 0;
};

// "[  1234.567 ms] step initModule confirmed ...": each sentence line after the stamp. A
// record without a sentence prints nothing.
class TextSink : public Sink {
 public:
  using Sink::Sink;
  std::string render(const Record& record) const override;
};

// {"type":"step","time_ms":1234.567,...}: the type and the time, then the fields in order.
class JsonSink : public Sink {
 public:
  using Sink::Sink;
  std::string render(const Record& record) const override;
};

}  // namespace kiv::host
