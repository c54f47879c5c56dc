// Pre-tests of the boot-ROM classifier: cheap byte tests that tell, for a line and a pattern of
// messagePatterns, that the pattern cannot match the line, so that Bootrom::parse runs the
// regular expression only on the few lines that pass.
//
// Each pattern's pre-test is read from the pattern's own text when the table is built: the
// fixed text that every line it matches must hold (where the line starts, what follows in
// order, how it ends). A pattern that uses a construct the reader does not know gets a
// pre-test that passes every line, so a pre-test never skips a line its pattern matches.
//
//   const PreTestTable& preTests = messagePreTests();
//   const PatternSet candidates = preTests.candidates(line);
//   for each row i in candidates: if (preTests.admits(i, line)) ... match pattern i ...
//
// Internal to the classifier (and its tests and fuzzer): not part of the module's
// interface. Thread rules: built once; afterwards only read, by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::dvcprx::tuif::detail {

// What every line that one pattern matches holds in fixed text.
struct PreTest {
  // The line begins with one of these (one empty text: the pattern has no fixed start).
  std::vector<std::string> starts;
  // After the shortest start, each of these stands in the line, in this order and without
  // overlap.
  std::vector<std::string> inOrder;
  // The line ends with this, after the last of `inOrder` (empty: no fixed end).
  std::string end;
  // The pattern is fixed text only: the line is one of `starts`, nothing more.
  bool exact = false;

  // The pre-test of a pattern the reader does not know: every line passes.
  static PreTest anyLine() { return PreTest{{std::string()}, {}, {}, false}; }

  // False only when the pattern it was read from cannot match `line`. The plain form of the
  // test; PreTestTable gives the same answers faster.
  bool admits(std::string_view line) const;

  bool operator==(const PreTest& other) const {
    return starts == other.starts && inOrder == other.inOrder && end == other.end &&
           exact == other.exact;
  }
};

// Reads the fixed text out of a pattern in the Perl syntax of boost::regex, as matched against
// a whole line: literals and escaped punctuation, ".", bracket classes, groups (capturing and
// "(?:"), alternatives of fixed texts, the repeats "*", "+", "?" and "{n}", "{n,}", "{n,m}"
// (lazy or possessive too) and the class escapes \d \D \w \W \s \S. Empty for anything else
// (anchors, alternatives at the top, other escapes, look-arounds, modifiers, malformed text):
// such a pattern is then tried on every line.
std::optional<PreTest> readPreTest(std::string_view pattern);

// One bit per row of a PreTestTable, bit i for row i.
using PatternSet = std::uint32_t;

// The pre-tests of a list of patterns, made quick: the starts of all of them in one automaton,
// so that one walk over the first bytes of a line finds every row whose start the line has,
// and the texts that must follow searched for by their rarest byte.
class PreTestTable {
 public:
  static constexpr std::size_t kMaxRows = 32;  // the bits of a PatternSet

  // One row per pattern, in the order in which the patterns are tried. Throws
  // std::length_error for more than kMaxRows rows.
  explicit PreTestTable(std::vector<PreTest> rows);

  std::size_t size() const { return rows_.size(); }
  const PreTest& row(std::size_t index) const { return rows_[index]; }

  // The rows whose start `line` has (for an exact row: whose start `line` is).
  PatternSet candidates(std::string_view line) const {
    std::size_t node = 0;
    PatternSet found = endsHere_[0];
    for (const char c : line) {
      node = next_[node * 256 + static_cast<unsigned char>(c)];
      if (node == 0) return found;
      found |= endsHere_[node];
    }
    return found | exactHere_[node];
  }

  // False when a line that begins with `byte` is a candidate of no row (no row's start lets
  // a line begin so, and every row has a start).
  bool mayBegin(unsigned char byte) const { return endsHere_[0] != 0 || next_[byte] != 0; }

  // For a candidate of `line`: false when what row `index` needs after the start is missing.
  bool admits(std::size_t index, std::string_view line) const {
    const Rest& rest = rests_[index];
    std::size_t at = rest.from;
    for (const Literal& literal : rest.inOrder) {
      if (!find(line, literal, at)) return false;
    }
    return line.size() >= at && line.size() - at >= rest.end.size() &&
           equalAt(line, line.size() - rest.end.size(), rest.end);
  }

  // Both: false only when row `index`'s pattern cannot match `line`.
  bool mayMatch(std::size_t index, std::string_view line) const {
    return (candidates(line) & (PatternSet{1} << index)) != 0 && admits(index, line);
  }

 private:
  using Node = std::uint16_t;  // 0 is the root, and as a transition: none

  // A text to find, with the offset of its rarest byte, the one looked for first.
  struct Literal {
    std::string text;
    std::size_t anchor;
  };

  // What a row needs after its start, which ends at `from` or later.
  struct Rest {
    std::size_t from = 0;
    std::vector<Literal> inOrder;
    std::string end;
  };

  static bool equalAt(std::string_view line, std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (line[at + i] != text[i]) return false;
    }
    return true;
  }

  // The first place at or after `at` where `literal` stands; moves `at` past it.
  static bool find(std::string_view line, const Literal& literal, std::size_t& at) {
    const std::size_t size = literal.text.size();
    if (line.size() < at || line.size() - at < size) return false;
    const char rare = literal.text[literal.anchor];
    const std::size_t lastAnchor = line.size() - size + literal.anchor;
    for (std::size_t anchorAt = at + literal.anchor; anchorAt <= lastAnchor; ++anchorAt) {
      const void* hit = std::memchr(line.data() + anchorAt, rare, lastAnchor - anchorAt + 1);
      if (hit == nullptr) return false;
      anchorAt = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data());
      if (equalAt(line, anchorAt - literal.anchor, literal.text)) {
        at = anchorAt - literal.anchor + size;
        return true;
      }
    }
    return false;
  }

  void addStart(const std::string& start, PatternSet row, bool exact);

  std::vector<PreTest> rows_;
  std::vector<Rest> rests_;
  // The automaton of the starts: next_[node * 256 + byte] is the node after one byte.
  std::vector<Node> next_;
  std::vector<PatternSet> endsHere_;   // by node: rows with a start that ends there
  std::vector<PatternSet> exactHere_;  // by node: exact rows with a start that ends there
};

// The pre-tests read from messagePatterns, in map order (row i: the i-th pattern tried). Built
// on the first call, after the tables have been built at load.
const PreTestTable& messagePreTests();

}  // namespace kiv::dvcprx::tuif::detail
