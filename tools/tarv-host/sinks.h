// Where the host's records go (record.h): the text form for a person, one line per entry of
// a record's sentence, each stamped with the record's time; or the JSON form for scripts, one
// object per record on a line of its own.
//
// A sink writes each record whole and flushes it at once, so that a reader at the other end
// of a pipe sees every line as it happens and an interrupted run leaves only whole lines. Not
// safe for concurrent use: Output calls it under its lock.
#pragma once

#include <ostream>
#include <string>

#include "record.h"

namespace kiv::host {

class Sink {
 public:
  explicit Sink(std::ostream& out) : out_(out) {}
  virtual ~Sink() = default;

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes `record` in this sink's form and flushes the stream.
  void print(const Record& record);

  // `record` in this sink's form, with the line feed that ends each line; empty for a record
  // this form does not show.
  virtual std::string render(const Record& record) const = 0;

 private:
  std::ostream& out_;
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
