#include "pre_test_table.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "bootrom.h"

namespace kiv::dvcprx::tuif::detail {
namespace {

// A pattern as the pre-test sees it: fixed characters, gaps (text of unknown content and
// length, perhaps empty) and, for the start of a line, choices between fixed texts.
struct Token {
  enum class Kind { Literal, Gap, Choice };

  Kind kind;
  char literal = '\0';
  std::vector<std::string> choices;

  static Token gap() { return Token{Kind::Gap, '\0', {}}; }
};

using Tokens = std::vector<Token>;

// How often an atom may repeat; `maximum` empty for no bound.
struct Repeat {
  std::size_t minimum = 1;
  std::optional<std::size_t> maximum = 1;
};

// Choices that multiply past this many starts end the start instead.
constexpr std::size_t kMaxStarts = 64;

// Reads a pattern into tokens, refusing whatever it does not know for certain.
class Reader {
 public:
  explicit Reader(std::string_view pattern) : pattern_(pattern) {}

  std::optional<Tokens> read() {
    std::optional<std::vector<Tokens>> alternatives = readAlternatives();
    if (!alternatives || at_ != pattern_.size() || alternatives->size() != 1) return std::nullopt;
    return std::move(alternatives->front());
  }

 private:
  bool atEnd() const { return at_ >= pattern_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < pattern_.size() ? pattern_[at_ + ahead] : '\0';
  }

  // Alternatives separated by "|", up to a ")" (left for the caller) or the end.
  std::optional<std::vector<Tokens>> readAlternatives() {
    std::vector<Tokens> alternatives(1);
    while (!atEnd() && peek() != ')') {
      if (peek() == '|') {
        ++at_;
        alternatives.emplace_back();
        continue;
      }
      if (!readRepeatedAtom(alternatives.back())) return std::nullopt;
    }
    return alternatives;
  }

  bool readRepeatedAtom(Tokens& out) {
    Tokens atom;
    if (!readAtom(atom)) return false;
    Repeat repeat;
    if (!readRepeat(repeat)) return false;
    append(out, std::move(atom), repeat);
    return true;
  }

  bool readAtom(Tokens& out) {
    const char c = peek();
    switch (c) {
      case '\\': {
        if (at_ + 1 >= pattern_.size()) return false;
        const char escaped = peek(1);
        at_ += 2;
        // Punctuation that stands for itself; "\<", "\>", "\`" and "\'" are assertions.
        if (std::string_view("\\.[](){}*+?|^$/-,!\"#%&=@~_:; ").find(escaped) !=
            std::string_view::npos) {
          out.push_back(Token{Token::Kind::Literal, escaped, {}});
          return true;
        }
        // Of the letter escapes only the one-character classes.
        if (std::string_view("dDwWsS").find(escaped) == std::string_view::npos) return false;
        out.push_back(Token::gap());
        return true;
      }
      case '.':
        ++at_;
        out.push_back(Token::gap());
        return true;
      case '[':
        if (!skipClass()) return false;
        out.push_back(Token::gap());
        return true;
      case '(':
        return readGroup(out);
      case '*':
      case '+':
      case '?':
      case '{':  // a repeat of nothing
      case '^':
      case '$':
      case ']':
      case '}':
      case ')':
      case '|':
        return false;
      default:
        ++at_;
        out.push_back(Token{Token::Kind::Literal, c, {}});
        return true;
    }
  }

  // "[...]", with a leading "^" or "]", "[:name:]" (also "[.x.]", "[=x=]") and escapes.
  bool skipClass() {
    ++at_;
    if (peek() == '^') ++at_;
    if (peek() == ']') ++at_;
    while (!atEnd()) {
      const char c = peek();
      if (c == ']') {
        ++at_;
        return true;
      }
      if (c == '[' && (peek(1) == ':' || peek(1) == '.' || peek(1) == '=')) {
        const char closing[] = {peek(1), ']', '\0'};
        const std::size_t close = pattern_.find(closing, at_ + 2);
        if (close == std::string_view::npos) return false;
        at_ = close + 2;
      } else if (c == '\\') {
        at_ += 2;
      } else {
        ++at_;
      }
    }
    return false;
  }

  // "(...)" or "(?:...)"; any other "(?" form is refused.
  bool readGroup(Tokens& out) {
    ++at_;
    if (peek() == '?') {
      if (peek(1) != ':') return false;
      at_ += 2;
    }
    std::optional<std::vector<Tokens>> alternatives = readAlternatives();
    if (!alternatives || peek() != ')') return false;
    ++at_;
    if (alternatives->size() == 1) {
      for (Token& token : alternatives->front()) out.push_back(std::move(token));
      return true;
    }
    Token choice{Token::Kind::Choice, '\0', {}};
    for (const Tokens& alternative : *alternatives) {
      std::string text;
      for (const Token& token : alternative) {
        if (token.kind != Token::Kind::Literal) {
          out.push_back(Token::gap());  // not all fixed text: nothing to hold on to
          return true;
        }
        text += token.literal;
      }
      choice.choices.push_back(std::move(text));
    }
    out.push_back(std::move(choice));
    return true;
  }

  // "*", "+", "?", "{n}", "{n,}" or "{n,m}", each perhaps followed by "?" or "+"; nothing
  // leaves `repeat` at exactly once.
  bool readRepeat(Repeat& repeat) {
    switch (peek()) {
      case '*':
        repeat = {0, std::nullopt};
        ++at_;
        break;
      case '+':
        repeat = {1, std::nullopt};
        ++at_;
        break;
      case '?':
        repeat = {0, 1};
        ++at_;
        break;
      case '{': {
        ++at_;
        const std::optional<std::size_t> minimum = readNumber();
        if (!minimum) return false;
        repeat = {*minimum, *minimum};
        if (peek() == ',') {
          ++at_;
          repeat.maximum = peek() == '}' ? std::nullopt : readNumber();
          if (peek() != '}' || (repeat.maximum && *repeat.maximum < repeat.minimum)) return false;
        }
        if (peek() != '}') return false;
        ++at_;
        break;
      }
      default:
        return true;
    }
    if (peek() == '?' || peek() == '+') ++at_;  // lazy or possessive: the same texts
    return true;
  }

  std::optional<std::size_t> readNumber() {
    std::size_t value = 0;
    const std::size_t first = at_;
    while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      if (value > 100000) return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(peek() - '0');
      ++at_;
    }
    if (at_ == first) return std::nullopt;
    return value;
  }

  // A fixed character repeated n to m times holds n copies, then a gap unless n == m. Any
  // other atom repeated at least once holds its tokens once, then a gap; one that may be
  // left out holds nothing sure.
  static void append(Tokens& out, Tokens atom, const Repeat& repeat) {
    if (repeat.minimum == 1 && repeat.maximum == std::optional<std::size_t>(1)) {
      for (Token& token : atom) out.push_back(std::move(token));
      return;
    }
    const bool bounded = repeat.maximum == std::optional<std::size_t>(repeat.minimum);
    if (atom.size() == 1 && atom.front().kind == Token::Kind::Literal) {
      for (std::size_t copy = 0; copy < repeat.minimum; ++copy) out.push_back(atom.front());
      if (!bounded) out.push_back(Token::gap());
      return;
    }
    if (repeat.minimum > 0) {
      for (Token& token : atom) out.push_back(std::move(token));
    }
    out.push_back(Token::gap());
  }

  std::string_view pattern_;
  std::size_t at_ = 0;
};

void removeRepeatedStarts(std::vector<std::string>& starts) {
  std::vector<std::string> unique;
  for (std::string& start : starts) {
    if (std::find(unique.begin(), unique.end(), start) == unique.end()) {
      unique.push_back(std::move(start));
    }
  }
  starts = std::move(unique);
}

// Fixed text up to the first gap is the start; runs of fixed text between gaps must follow in
// order; a run after the last gap ends the line.
PreTest preTestOf(const Tokens& tokens) {
  PreTest test{{std::string()}, {}, {}, false};
  bool inStart = true;
  std::string run;
  for (const Token& token : tokens) {
    if (inStart) {
      if (token.kind == Token::Kind::Literal) {
        for (std::string& start : test.starts) start += token.literal;
        continue;
      }
      if (token.kind == Token::Kind::Choice &&
          test.starts.size() * token.choices.size() <= kMaxStarts) {
        std::vector<std::string> starts;
        for (const std::string& start : test.starts) {
          for (const std::string& choice : token.choices) starts.push_back(start + choice);
        }
        test.starts = std::move(starts);
        continue;
      }
      inStart = false;
      continue;
    }
    if (token.kind == Token::Kind::Literal) {
      run += token.literal;
    } else if (!run.empty()) {
      test.inOrder.push_back(std::move(run));
      run.clear();
    }
  }
  removeRepeatedStarts(test.starts);
  test.exact = inStart;
  if (!inStart) test.end = std::move(run);
  return test;
}

// How often a byte turns up in console text, roughly: blanks most, then lower-case letters,
// digits, capitals and common punctuation, then everything else.
int commonness(unsigned char byte) {
  if (byte == ' ') return 4;
  if (std::islower(byte) != 0) return 3;
  if (std::isdigit(byte) != 0) return 2;
  if (std::isupper(byte) != 0 || byte == ',' || byte == '.' || byte == ':' || byte == '-') return 1;
  return 0;
}

std::size_t rarestByteOf(std::string_view text) {
  std::size_t rarest = 0;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (commonness(static_cast<unsigned char>(text[at])) <
        commonness(static_cast<unsigned char>(text[rarest]))) {
      rarest = at;
    }
  }
  return rarest;
}

}  // namespace

bool PreTest::admits(std::string_view line) const {
  if (exact) return std::find(starts.begin(), starts.end(), line) != starts.end();
  std::size_t at = std::string_view::npos;
  bool started = false;
  for (const std::string& start : starts) {
    at = std::min(at, start.size());
    started = started || line.compare(0, start.size(), start) == 0;
  }
  if (!started) return false;
  for (const std::string& text : inOrder) {
    const std::size_t found = line.find(text, at);
    if (found == std::string_view::npos) return false;
    at = found + text.size();
  }
  return line.size() - at >= end.size() &&
         line.compare(line.size() - end.size(), end.size(), end) == 0;
}

std::optional<PreTest> readPreTest(std::string_view pattern) {
  const std::optional<Tokens> tokens = Reader(pattern).read();
  if (!tokens) return std::nullopt;
  return preTestOf(*tokens);
}

PreTestTable::PreTestTable(std::vector<PreTest> rows) : rows_(std::move(rows)) {
  if (rows_.size() > kMaxRows) throw std::length_error("more pre-tests than a PatternSet holds");
  next_.assign(256, 0);
  endsHere_.assign(1, 0);
  exactHere_.assign(1, 0);
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    const PreTest& row = rows_[index];
    Rest rest;
    rest.from = row.starts.empty() ? 0 : std::numeric_limits<std::size_t>::max();
    for (const std::string& start : row.starts) {
      addStart(start, PatternSet{1} << index, row.exact);
      rest.from = std::min(rest.from, start.size());
    }
    for (const std::string& text : row.inOrder) {
      if (!text.empty()) rest.inOrder.push_back(Literal{text, rarestByteOf(text)});
    }
    rest.end = row.end;
    rests_.push_back(std::move(rest));
  }
}

void PreTestTable::addStart(const std::string& start, PatternSet row, bool exact) {
  std::size_t node = 0;
  for (const char c : start) {
    const std::size_t slot = node * 256 + static_cast<unsigned char>(c);
    if (next_[slot] == 0) {
      const std::size_t added = endsHere_.size();
      if (added > std::numeric_limits<Node>::max()) {
        throw std::length_error("pre-test starts too long for the automaton");
      }
      next_[slot] = static_cast<Node>(added);
      next_.resize(next_.size() + 256, 0);
      endsHere_.push_back(0);
      exactHere_.push_back(0);
    }
    node = next_[slot];
  }
  (exact ? exactHere_ : endsHere_)[node] |= row;
}

const PreTestTable& messagePreTests() {
  static const PreTestTable table = [] {
    std::vector<PreTest> rows;
    rows.reserve(messagePatterns.size());
    for (const auto& entry : messagePatterns) {
      rows.push_back(readPreTest(entry.second).value_or(PreTest::anyLine()));
    }
    return PreTestTable(std::move(rows));
  }();
  return table;
}

}  // namespace kiv::dvcprx::tuif::detail
