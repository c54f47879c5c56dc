// The tool's line reader against a plain split of the whole text, with read buffers from one
// byte up, so that lines, carriage returns and the byte-order mark fall across reads.
#include "line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "raw_io.h"
#include "temporary_folder.h"

namespace kiv::classify {
namespace {

// The lines of `text` by the tool's rules, from the whole text at once.
std::vector<std::string> expectedLines(std::string text, bool keepCarriageReturn) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!keepCarriageReturn && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

struct ReadLines {
  std::vector<std::string> lines;
  int reads = 0;
};

ReadLines readLines(const std::string& path, bool keepCarriageReturn, std::size_t bufferSize) {
  ReadLines result;
  const int fd = openForReading(path);
  EXPECT_GE(fd, 0) << path;
  bool reading = false;
  LineReader reader(
      fd, keepCarriageReturn,
      [&result, &reading](bool now) {
        EXPECT_NE(now, reading) << "each read is announced once and ended once";
        reading = now;
        if (now) ++result.reads;
      },
      bufferSize);
  std::string_view line;
  LineReader::Result got;
  while ((got = reader.next(line)) == LineReader::Result::Line) result.lines.emplace_back(line);
  EXPECT_EQ(got, LineReader::Result::End);
  EXPECT_FALSE(reading);
  // The end stays the end.
  EXPECT_EQ(reader.next(line), LineReader::Result::End);
  closeInput(fd);
  return result;
}

TEST(LineReaderTest, GivesTheLinesOfAPlainSplitWhateverTheReadSize) {
  const std::string longLine(1000, 'x');
  const std::string texts[] = {
      "",
      "\n",
      "\n\n",
      "a",
      "a\n",
      "a\nb",
      "a\r\nb\r\n",
      "a\r\nb\r",  // a carriage return at the end of the input ends the last line too
      "\r",
      "\r\r\n\r",  // only the last carriage return of a line goes
      "a\rb\n",    // one inside a line stays
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF\r\n",
      "\xEF\xBB\xBF" "DLM,DEEPSLEEP IN\r\nEXT,DEEPSLEEP OUT",
      "\xEF\xBB\xBF\xEF\xBB\xBFtwo marks\n",  // the second is text
      "line\n\xEF\xBB\xBF" "second\n",        // so is one after the start
      "\xEF\xBB" "cut mark\n",
      longLine + "\r\n" + longLine + "\nshort\n" + longLine,
      std::string("nul\0inside\n", 11),
  };
  const kiv::testing::TemporaryFolder folder;
  int number = 0;
  for (const std::string& text : texts) {
    const std::string path = folder.write("input" + std::to_string(++number), text);
    for (const bool keep : {false, true}) {
      for (const std::size_t bufferSize : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 65536u}) {
        SCOPED_TRACE("text " + std::to_string(number) + (keep ? ", carriage returns kept" : "") +
                     ", buffer " + std::to_string(bufferSize));
        const ReadLines read = readLines(path, keep, bufferSize);
        EXPECT_EQ(read.lines, expectedLines(text, keep));
        // One read per buffer's worth at least, and one that finds the end.
        EXPECT_GE(read.reads, static_cast<int>(text.size() / bufferSize) + 1);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::classify
