// The pre-tests of the classifier: what the reader takes from each construct of a pattern, that
// a pre-test never rules out a line its pattern matches, and that the table answers as its rows.
#include "pre_test_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootrom.h"
#include "bootrom_reference.h"

namespace kiv::dvcprx::tuif::detail {

void PrintTo(const PreTest& test, std::ostream* out) {
  *out << "{starts " << ::testing::PrintToString(test.starts) << ", in order "
       << ::testing::PrintToString(test.inOrder) << ", end " << ::testing::PrintToString(test.end)
       << (test.exact ? ", exact}" : "}");
}

namespace {

PreTest exactly(std::vector<std::string> starts) {
  return PreTest{std::move(starts), {}, {}, true};
}

PreTest openEnded(std::vector<std::string> starts, std::vector<std::string> inOrder = {},
                  std::string end = {}) {
  return PreTest{std::move(starts), std::move(inOrder), std::move(end), false};
}

struct ReadCase {
  const char* pattern;
  std::optional<PreTest> expected;
};

TEST(PreTestReader, TakesTheFixedTextOfEachConstruct) {
  const ReadCase cases[] = {
      {"abc", exactly({"abc"})},
      {"", exactly({""})},
      {R"(a\[b\]\.\+\\c)", exactly({R"(a[b].+\c)"})},
      {"a(b)c", exactly({"abc"})},               // a group of fixed text is fixed text
      {"a(?:b|cd)e", exactly({"abe", "acde"})},  // choices multiply the starts
      {"(?:DLM|EXT),(?:A|B)", exactly({"DLM,A", "DLM,B", "EXT,A", "EXT,B"})},
      {"(?:a|a)b", exactly({"ab"})},  // the same start once
      {"a{3}b", exactly({"aaab"})},
      {"a{0}b", exactly({"b"})},
      {"a{2,}b", openEnded({"aa"}, {}, "b")},  // the minimum, then anything
      {"a{2,4}b", openEnded({"aa"}, {}, "b")},
      {"a+b", openEnded({"a"}, {}, "b")},
      {"a*b", openEnded({""}, {}, "b")},
      {"ab?c", openEnded({"a"}, {}, "c")},
      {"a*?b+?c{2,}+d", openEnded({""}, {"b", "cc"}, "d")},  // lazy and possessive repeats
      {"a.b", openEnded({"a"}, {}, "b")},
      {"a.*", openEnded({"a"})},
      {".*a", openEnded({""}, {}, "a")},
      {"a[^/]*b[[:digit:]]c", openEnded({"a"}, {"b"}, "c")},
      {"a[]x]b[^]x]c", openEnded({"a"}, {"b"}, "c")},  // a leading "]" is in the class
      {R"(a[\]x]b)", openEnded({"a"}, {}, "b")},
      {R"(a\d\sb\w)", openEnded({"a"}, {"b"})},
      {"a(?:b.|c)d", openEnded({"a"}, {}, "d")},  // choices that are not fixed text
      {"x.(?:b|c)d", openEnded({"x"}, {}, "d")},  // choices after the start
      {"(ab)+c", openEnded({"ab"}, {}, "c")},
      {"(ab){2}c", openEnded({"ab"}, {}, "c")},
      {"(ab)*c", openEnded({""}, {}, "c")},
      {"(ab)?c", openEnded({""}, {}, "c")},
      {"a-{3,} b -{3,}.*", openEnded({"a---"}, {" b ---"})},
      {"a.b.c.d", openEnded({"a"}, {"b", "c"}, "d")},
      {"a(.*)b(NG)!.*", openEnded({"a"}, {"bNG!"})},
      // Refused: the pattern is then tried on every line.
      {"a|b", std::nullopt},
      {"^a", std::nullopt},
      {"a$", std::nullopt},
      {R"(\<a)", std::nullopt},
      {R"(a\>)", std::nullopt},
      {R"(\`a)", std::nullopt},
      {R"(a\')", std::nullopt},
      {R"(\ba)", std::nullopt},
      {R"((a)\1)", std::nullopt},
      {R"(\Qa.b\E)", std::nullopt},
      {R"(\x41)", std::nullopt},
      {"(?=a)a", std::nullopt},
      {"(?i)a", std::nullopt},
      {"(?<n>a)", std::nullopt},
      {"*a", std::nullopt},
      {"a**", std::nullopt},
      {"a{x}", std::nullopt},
      {"a{3,2}", std::nullopt},
      {"a{,2}", std::nullopt},
      {"a{2", std::nullopt},
      {"a]", std::nullopt},
      {"a}", std::nullopt},
      {"[abc", std::nullopt},
      {"[[:digit:]", std::nullopt},
      {"(ab", std::nullopt},
      {"ab)", std::nullopt},
      {R"(a\)", std::nullopt},
  };
  for (const ReadCase& row : cases) {
    EXPECT_EQ(readPreTest(row.pattern), row.expected) << "pattern " << row.pattern;
  }
}

// Every line over a few bytes up to a length, so that each pattern below meets all its near
// misses.
std::vector<std::string> allLines(const std::string& bytes, std::size_t maxLength) {
  std::vector<std::string> lines{""};
  for (std::size_t begin = 0; begin < lines.size(); ++begin) {
    if (lines[begin].size() == maxLength) continue;
    for (const char byte : bytes) lines.push_back(lines[begin] + byte);
  }
  return lines;
}

// Patterns over the bytes of allLines, each construct of the reader and their mixtures.
const char* const kSmallPatterns[] = {
    "ab/",     "a/{2,}b.*",   "a/{2}b",         "(?:ab|b)a+", "(?:a|ab)b", "a(b|/)?b", "[^/]*/b",
    "a.b",     R"(\/a*b{2})", "a[[:alpha:]]+/", "(a)(/)b.*",  "(?:a.|b)/", "/+ b",     "a.*b.*/",
    "a(b.)*/", "ab.*ab",      "(?:a|b)(?:a|/)", "a[ab]/ ",    "a.* /b",    "a\\sb",    "a*?/",
    ".b.a",    "a{0}b",       "a.(?:b|/)a",     "a[]/]b",
};

TEST(PreTestReader, NeverRulesOutALineItsPatternMatches) {
  const std::vector<std::string> lines = allLines("ab/ ", 6);
  for (const char* pattern : kSmallPatterns) {
    SCOPED_TRACE(pattern);
    const std::optional<PreTest> test = readPreTest(pattern);
    ASSERT_TRUE(test.has_value());
    const testing::PlainPattern expression(pattern);
    std::size_t matched = 0;
    std::size_t ruledOut = 0;
    for (const std::string& line : lines) {
      const bool admitted = test->admits(line);
      if (expression.matchesWhole(line)) {
        ++matched;
        ASSERT_TRUE(admitted) << "line '" << line << "' matches";
      } else if (!admitted) {
        ++ruledOut;
      }
    }
    // Each pattern matches some lines, and its pre-test rules out most of the others.
    EXPECT_GT(matched, 0u);
    EXPECT_GT(ruledOut, (lines.size() - matched) / 2);
  }
}

TEST(PreTestReader, EveryPatternOfTheClassifierHasAFixedStart) {
  for (const auto& [type, pattern] : messagePatterns) {
    const std::optional<PreTest> test = readPreTest(pattern);
    ASSERT_TRUE(test.has_value()) << pattern;
    for (const std::string& start : test->starts) EXPECT_FALSE(start.empty()) << pattern;
  }
}

TEST(PreTestTable, AnswersAsItsRows) {
  std::vector<PreTest> rows = {
      openEnded({"ab"}, {"/"}),
      openEnded({"a", "b/"}, {"b "}, "/"),
      exactly({"ab", "a/b"}),
      exactly({""}),
      openEnded({"ab/"}, {"a/", "/ b"}),
      openEnded({""}, {"ba"}),
      PreTest::anyLine(),
      openEnded({"b"}, {}, "ab"),
      openEnded({" "}, {"/a/"}),  // its rarest byte stands twice in the text
  };
  for (const char* pattern : kSmallPatterns) {
    if (rows.size() < PreTestTable::kMaxRows) rows.push_back(readPreTest(pattern).value());
  }
  const PreTestTable table(rows);
  ASSERT_EQ(table.size(), rows.size());
  for (const std::string& line : allLines("ab/ ", 6)) {
    for (std::size_t index = 0; index < rows.size(); ++index) {
      ASSERT_EQ(table.mayMatch(index, line), rows[index].admits(line))
          << "row " << index << ", line '" << line << "'";
    }
  }
}

// A line whose first byte no row's start allows is a candidate of no row; an exact row for the
// empty line allows no byte, and a row without a fixed start allows every byte.
TEST(PreTestTable, TellsTheFirstBytesOfNoCandidate) {
  const PreTestTable fixedStarts(
      {openEnded({"ab"}, {"/"}), exactly({"a/b", ""}), openEnded({"b "}, {}, "a")});
  const std::string allowed = "ab";
  std::size_t ruledOut = 0;
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(fixedStarts.mayBegin(static_cast<unsigned char>(byte)),
              allowed.find(static_cast<char>(byte)) != std::string::npos)
        << byte;
  }
  for (const std::string& line : allLines("ab/ ", 6)) {
    if (line.empty() || fixedStarts.mayBegin(static_cast<unsigned char>(line[0]))) continue;
    ++ruledOut;
    for (std::size_t index = 0; index < fixedStarts.size(); ++index) {
      ASSERT_FALSE(fixedStarts.mayMatch(index, line))
          << "row " << index << ", line '" << line << "'";
    }
  }
  EXPECT_GT(ruledOut, 0u);
  const PreTestTable anyStart({openEnded({"ab"}), openEnded({""}, {"b"})});
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_TRUE(anyStart.mayBegin(static_cast<unsigned char>(byte))) << byte;
  }
}

TEST(PreTestTable, HoldsAsManyRowsAsAPatternSetHasBits) {
  EXPECT_NO_THROW(PreTestTable(std::vector<PreTest>(PreTestTable::kMaxRows, exactly({"a"}))));
  EXPECT_THROW(PreTestTable(std::vector<PreTest>(PreTestTable::kMaxRows + 1, exactly({"a"}))),
               std::length_error);
}

TEST(PreTestTable, TheClassifiersRowsAreReadFromItsPatternsInOrder) {
  const PreTestTable& table = messagePreTests();
  ASSERT_EQ(table.size(), messagePatterns.size());
  std::size_t index = 0;
  for (const auto& [type, pattern] : messagePatterns) {
    EXPECT_EQ(table.row(index), readPreTest(pattern)) << pattern;
    ++index;
  }
}

}  // namespace
}  // namespace kiv::dvcprx::tuif::detail
