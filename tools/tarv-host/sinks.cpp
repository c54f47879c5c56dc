#include "sinks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "closed_pipe.h"
#include "json_writer.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kiv::host {
namespace {

void writeValue(kiv::tools::JsonWriter& json, const Value& value);

void writeMembers(kiv::tools::JsonWriter& json, const Fields& fields) {
  for (const Field& field : fields.entries()) {
    json.key(field.key);
    writeValue(json, field.value);
  }
}

void writeValue(kiv::tools::JsonWriter& json, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Text:
      json.string(value.text);
      return;
    case Value::Kind::Literal:
      json.literal(value.text);
      return;
    case Value::Kind::List:
      json.beginArray();
      for (const Value& item : value.items) writeValue(json, item);
      json.endArray();
      return;
    case Value::Kind::Object:
      json.beginObject();
      writeMembers(json, value.fields);
      json.endObject();
      return;
  }
}

}  // namespace

int writeAndFlush(std::ostream& out, std::string_view text) {
  if (!out) return EIO;
  errno = 0;
#if defined(_WIN32)
  SetLastError(ERROR_SUCCESS);
#endif
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (out) return 0;
  // A pipe whose reader has gone: the C runtime may call it EINVAL; the system's code tells.
  return kiv::tools::writeFailureErrno(errno);
}

std::string writeFailureMessage(int error) {
  if (error == EPIPE) return {};
  return std::string("tarv-host: cannot write the output: ") + std::strerror(error);
}

bool Sink::print(const Record& record) {
  const std::string text = render(record);
  // Returns before the stream is looked at, so an empty rendering counts as success even on a
  // stream that has already failed.
  if (text.empty()) return true;
  const int error = writeAndFlush(out_, text);
  if (error == 0) return true;
  error_ = error;
  return false;
}

std::string TextSink::render(const Record& record) const {
  char stamp[32];
  // The number is padded to ten characters, so 1234.567 gives two spaces after the bracket and
  // stamps line up below 1000000 ms.
  std::snprintf(stamp, sizeof stamp, "[%10.3f ms] ", record.timeMs);
  std::string text;
  for (const std::string& line : record.sentence) {
    text += stamp;
    text += line;
    text += '\n';
  }
  return text;
}

std::string JsonSink::render(const Record& record) const {
  std::string line;
  kiv::tools::JsonWriter json(line);
  json.beginObject()
      .key("type")
      .string(record.type)
      .key("time_ms")
      .literal(formatMs(record.timeMs));
  writeMembers(json, record.fields);
  json.endObject();
  line += '\n';
  return line;
}

}  // namespace kiv::host
