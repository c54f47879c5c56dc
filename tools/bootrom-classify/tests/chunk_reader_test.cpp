// The chunk reader against a plain split of the whole text, with chunk sizes from one byte up,
// so that lines, carriage returns and the byte-order mark fall across reads and chunks; and
// from a pipe, whose lines must come out as soon as they are whole.
#include "chunk_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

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

struct ReadChunks {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  long long counted = 0;  // by linesIn
  int reads = 0;
  bool unpaired = false;  // the calls around the reads did not alternate
};

ReadChunks readChunks(int fd, bool keepCarriageReturn, std::size_t chunkSize) {
  ReadChunks result;
  bool reading = false;
  ChunkReader reader(fd, chunkSize, [&](bool starts) {
    result.unpaired = result.unpaired || starts == reading;
    reading = starts;
    result.reads += starts ? 1 : 0;
  });
  Chunk chunk;
  ChunkReader::Result got;
  while ((got = reader.next(chunk)) == ChunkReader::Result::Chunk) {
    EXPECT_EQ(chunk.first, result.chunks.empty());
    result.chunks.emplace_back(chunk.text());
    result.counted += linesIn(chunk);
    forEachLine(chunk, keepCarriageReturn,
                [&](std::string_view line) { result.lines.emplace_back(line); });
  }
  EXPECT_EQ(got, ChunkReader::Result::End);
  EXPECT_FALSE(reading) << "a read was announced and not ended";
  // The end stays the end.
  EXPECT_EQ(reader.next(chunk), ChunkReader::Result::End);
  return result;
}

TEST(ChunkReaderTest, GivesTheLinesOfAPlainSplitInWholeLinesWhateverTheChunkSize) {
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
      "\xEF\xBB\xBF\n",
      "\xEF\xBB\xBF\r\n",
      "\xEF\xBB\xBF"
      "DLM,DEEPSLEEP IN\r\nEXT,DEEPSLEEP OUT",
      "\xEF\xBB\xBF\xEF\xBB\xBFtwo marks\n",  // the second is text
      "line\n\xEF\xBB\xBF"
      "second\n",  // so is one after the start
      "\xEF\xBB"
      "cut mark\n",
      longLine + "\r\n" + longLine + "\nshort\n" + longLine,
      "a\nbb\nccc\ndddd\n" + longLine + "\n\n\ne",
      std::string("nul\0inside\n", 11),
  };
  const kiv::testing::TemporaryFolder folder;
  int number = 0;
  for (const std::string& text : texts) {
    const std::string path = folder.write("input" + std::to_string(++number), text);
    for (const bool keep : {false, true}) {
      for (const std::size_t chunkSize : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 65536u}) {
        SCOPED_TRACE("text " + std::to_string(number) + (keep ? ", carriage returns kept" : "") +
                     ", chunks of " + std::to_string(chunkSize));
        const int fd = openForReading(path);
        ASSERT_GE(fd, 0) << path;
        const ReadChunks read = readChunks(fd, keep, chunkSize);
        closeInput(fd);
        const std::vector<std::string> expected = expectedLines(text, keep);
        EXPECT_EQ(read.lines, expected);
        EXPECT_EQ(read.counted, static_cast<long long>(expected.size()));
        std::string joined;
        for (std::size_t i = 0; i < read.chunks.size(); ++i) {
          const std::string& chunk = read.chunks[i];
          EXPECT_FALSE(chunk.empty());
          // Whole lines: only the last chunk may end without a line feed, and a chunk no
          // longer than its size holds at most one line more than its last line feed ends.
          if (i + 1 < read.chunks.size()) {
            EXPECT_EQ(chunk.back(), '\n') << i;
          }
          joined += chunk;
        }
        EXPECT_EQ(joined, text);
        // A read for each chunk and one that finds the end (which may give the last chunk),
        // each between a call before and a call after it.
        const bool endsWithAFeed = text.empty() || text.back() == '\n';
        EXPECT_GE(read.reads, static_cast<int>(read.chunks.size()) + (endsWithAFeed ? 1 : 0));
        EXPECT_FALSE(read.unpaired);
      }
    }
  }
}

// Lines that a pipe brings come out once they are whole, while the writer still holds the
// pipe open: a reader that waited for a full chunk would block here for good.
TEST(ChunkReaderTest, HandsOutTheLinesOfAShortReadAtOnce) {
  int ends[2];
#if defined(_WIN32)
  ASSERT_EQ(_pipe(ends, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(pipe(ends), 0);
#endif
  const auto put = [&](std::string_view text) {
    ASSERT_EQ(writeAll(ends[1], text.data(), text.size()), 0);
  };
  ChunkReader reader(ends[0], 65536);
  Chunk chunk;
  put("DLM,[MAIN] OK\nDLM,[SU");
  ASSERT_EQ(reader.next(chunk), ChunkReader::Result::Chunk);
  EXPECT_EQ(chunk.text(), "DLM,[MAIN] OK\n");
  EXPECT_TRUE(chunk.first);
  put("B] OK\nEXT,DEEP");
  ASSERT_EQ(reader.next(chunk), ChunkReader::Result::Chunk);
  EXPECT_EQ(chunk.text(), "DLM,[SUB] OK\n");
  EXPECT_FALSE(chunk.first);
  put("SLEEP IN");
  closeInput(ends[1]);
  ASSERT_EQ(reader.next(chunk), ChunkReader::Result::Chunk);
  EXPECT_EQ(chunk.text(), "EXT,DEEPSLEEP IN");
  EXPECT_EQ(reader.next(chunk), ChunkReader::Result::End);
  closeInput(ends[0]);
}

}  // namespace
}  // namespace kiv::classify
