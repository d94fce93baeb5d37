#include "platform/http_engine/route_pattern.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>

namespace HttpEngine {
namespace {

constexpr int kUnbounded = -1;
constexpr std::size_t kMaxDepth = 64;            // group nesting
constexpr std::size_t kMaxInstructions = 10000;  // after repetitions are unrolled

// The pattern as a tree.
struct Node {
  enum class Kind { Empty, Set, Begin, End, Concat, Alternation, Repeat } kind = Kind::Empty;
  std::size_t set = 0;   // Set: index of its class
  int min = 0, max = 0;  // Repeat
  std::vector<Node> children;
};

using ByteSet = std::bitset<256>;

ByteSet Range(unsigned char first, unsigned char last) {
  ByteSet set;
  for (unsigned c = first; c <= last; ++c) set.set(c);
  return set;
}

// The one byte of a set that holds one.
int OnlyByte(const ByteSet& set) {
  for (int c = 0; c < 256; ++c) {
    if (set.test(static_cast<std::size_t>(c))) return c;
  }
  return -1;
}

ByteSet Digits() { return Range('0', '9'); }
ByteSet WordChars() {
  ByteSet set = Range('a', 'z') | Range('A', 'Z') | Digits();
  set.set('_');
  return set;
}
ByteSet Spaces() {
  ByteSet set;
  for (char c : std::string_view(" \t\n\v\f\r")) set.set(static_cast<unsigned char>(c));
  return set;
}

}  // namespace

// Parses the pattern into a tree, then emits the automaton's program.
class RoutePatternCompiler {
 public:
  RoutePatternCompiler(std::string_view pattern, RoutePattern& out) : pattern_(pattern), out_(out) {}

  void Compile() {
    Node root = ParseAlternation(0);
    if (pos_ != pattern_.size()) Fail("an unmatched \")\"");
    Emit(root);
    Add({RoutePattern::Op::Match});
    CollectLiterals(root);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw RoutePatternError("The pattern \"" + std::string(pattern_) + "\" has " + what + " at offset " +
                            std::to_string(pos_) + ".");
  }
  bool AtEnd() const { return pos_ >= pattern_.size(); }
  char Peek() const { return pattern_[pos_]; }

  std::size_t AddClass(const ByteSet& set) {
    out_.classes_.push_back(set);
    return out_.classes_.size() - 1;
  }
  Node SetNode(const ByteSet& set) {
    Node node;
    node.kind = Node::Kind::Set;
    node.set = AddClass(set);
    return node;
  }

  Node ParseAlternation(std::size_t depth) {
    if (depth > kMaxDepth) Fail("groups nested too deeply");
    Node first = ParseConcatenation(depth);
    if (AtEnd() || Peek() != '|') return first;
    Node alternation;
    alternation.kind = Node::Kind::Alternation;
    alternation.children.push_back(std::move(first));
    while (!AtEnd() && Peek() == '|') {
      ++pos_;
      alternation.children.push_back(ParseConcatenation(depth));
    }
    return alternation;
  }

  Node ParseConcatenation(std::size_t depth) {
    Node concatenation;
    concatenation.kind = Node::Kind::Concat;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      Node atom = ParseAtom(depth);
      concatenation.children.push_back(ParseQuantifiers(std::move(atom)));
    }
    return concatenation;
  }

  // Reads "{n}", "{n,}" or "{n,m}" at the current position; false (and the
  // position unchanged) when the brace starts no quantifier.
  bool ParseBraces(int& min, int& max) {
    std::size_t p = pos_ + 1;
    auto number = [&](int& value) {
      const std::size_t start = p;
      value = 0;
      while (p < pattern_.size() && pattern_[p] >= '0' && pattern_[p] <= '9') {
        if (value > 1000) Fail("a repetition count too large");
        value = value * 10 + (pattern_[p++] - '0');
      }
      return p > start;
    };
    if (!number(min)) return false;
    max = min;
    if (p < pattern_.size() && pattern_[p] == ',') {
      ++p;
      if (!number(max)) max = kUnbounded;
    }
    if (p >= pattern_.size() || pattern_[p] != '}') return false;
    if (max != kUnbounded && max < min) Fail("a repetition range out of order");
    pos_ = p + 1;
    return true;
  }

  // At most one quantifier follows an atom ("a**" is refused by the next
  // atom's parse).
  Node ParseQuantifiers(Node atom) {
    if (AtEnd()) return atom;
    int min = 0, max = 0;
    const char c = Peek();
    if (c == '*') {
      min = 0, max = kUnbounded, ++pos_;
    } else if (c == '+') {
      min = 1, max = kUnbounded, ++pos_;
    } else if (c == '?') {
      min = 0, max = 1, ++pos_;
    } else if (c != '{' || !ParseBraces(min, max)) {
      return atom;
    }
    if (atom.kind == Node::Kind::Begin || atom.kind == Node::Kind::End) Fail("a quantifier after an anchor");
    if (!AtEnd() && Peek() == '?') ++pos_;  // lazy: the same paths match
    Node repeat;
    repeat.kind = Node::Kind::Repeat;
    repeat.min = min;
    repeat.max = max;
    repeat.children.push_back(std::move(atom));
    return repeat;
  }

  Node ParseAtom(std::size_t depth) {
    const char c = pattern_[pos_++];
    switch (c) {
      case '(': {
        if (!AtEnd() && Peek() == '?') {
          if (pos_ + 1 < pattern_.size() && pattern_[pos_ + 1] == ':') {
            pos_ += 2;
          } else {
            Fail("a look-around, which routes do not support");
          }
        }
        Node group = ParseAlternation(depth + 1);
        if (AtEnd() || Peek() != ')') Fail("an unclosed \"(\"");
        ++pos_;
        return group;
      }
      case '[': return SetNode(ParseBracket());
      case '.': {
        ByteSet set;
        set.set();
        set.reset('\n');
        set.reset('\r');
        return SetNode(set);
      }
      case '^': {
        Node node;
        node.kind = Node::Kind::Begin;
        return node;
      }
      case '$': {
        Node node;
        node.kind = Node::Kind::End;
        return node;
      }
      case '\\': return SetNode(ParseEscape());
      case '*':
      case '+':
      case '?': --pos_, Fail("a quantifier with nothing to repeat");
      default: {
        ByteSet set;
        set.set(static_cast<unsigned char>(c));
        return SetNode(set);
      }
    }
  }

  // After a backslash: a class escape or an escaped character.
  ByteSet ParseEscape() {
    if (AtEnd()) Fail("a trailing \"\\\"");
    const char c = pattern_[pos_++];
    ByteSet set;
    switch (c) {
      case 'd': return Digits();
      case 'D': return ~Digits();
      case 'w': return WordChars();
      case 'W': return ~WordChars();
      case 's': return Spaces();
      case 'S': return ~Spaces();
      case 'n': set.set('\n'); return set;
      case 'r': set.set('\r'); return set;
      case 't': set.set('\t'); return set;
      case 'f': set.set('\f'); return set;
      case 'v': set.set('\v'); return set;
      default: break;
    }
    const bool alphanumeric = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (alphanumeric) --pos_, Fail("an escape that routes do not support");
    set.set(static_cast<unsigned char>(c));
    return set;
  }

  // After "[": the class up to its "]".
  ByteSet ParseBracket() {
    ByteSet set;
    bool negated = false;
    if (!AtEnd() && Peek() == '^') negated = true, ++pos_;
    for (;;) {
      if (AtEnd()) Fail("an unclosed \"[\"");
      char c = pattern_[pos_++];
      if (c == ']') break;
      ByteSet item;
      int first = -1;  // a single character that may start a range
      if (c == '\\') {
        item = ParseEscape();
        if (item.count() == 1) first = OnlyByte(item);
      } else {
        first = static_cast<unsigned char>(c);
        item.set(static_cast<unsigned char>(c));
      }
      if (first >= 0 && pos_ + 1 < pattern_.size() && Peek() == '-' && pattern_[pos_ + 1] != ']') {
        ++pos_;
        char l = pattern_[pos_++];
        int last = static_cast<unsigned char>(l);
        if (l == '\\') {
          const ByteSet end = ParseEscape();
          if (end.count() != 1) Fail("a range that ends in a class");
          last = OnlyByte(end);
        }
        if (last < first) Fail("a range out of order");
        item = Range(static_cast<unsigned char>(first), static_cast<unsigned char>(last));
      }
      set |= item;
    }
    return negated ? ~set : set;
  }

  // The runs of single bytes that follow each other in the pattern's outer
  // sequence: every match holds each of them, as it stands.
  void CollectLiterals(const Node& root) {
    if (root.kind != Node::Kind::Concat) return;
    std::string run;
    auto close = [&] {
      if (run.size() >= 2) out_.literals_.push_back(run);
      run.clear();
    };
    for (const Node& child : root.children) {
      if (child.kind == Node::Kind::Set && out_.classes_[child.set].count() == 1) {
        run += static_cast<char>(OnlyByte(out_.classes_[child.set]));
      } else {
        close();
      }
    }
    close();
  }

  std::uint32_t Add(RoutePattern::Instruction instruction) {
    if (out_.program_.size() >= kMaxInstructions) Fail("too many states");
    out_.program_.push_back(instruction);
    return static_cast<std::uint32_t>(out_.program_.size() - 1);
  }
  std::uint32_t Next() const { return static_cast<std::uint32_t>(out_.program_.size()); }

  void Emit(const Node& node) {
    using Op = RoutePattern::Op;
    switch (node.kind) {
      case Node::Kind::Empty: return;
      case Node::Kind::Set: Add({Op::Set, static_cast<std::uint32_t>(node.set)}); return;
      case Node::Kind::Begin: Add({Op::Begin}); return;
      case Node::Kind::End: Add({Op::End}); return;
      case Node::Kind::Concat:
        for (const Node& child : node.children) Emit(child);
        return;
      case Node::Kind::Alternation: {
        std::vector<std::uint32_t> jumps;
        for (std::size_t i = 0; i + 1 < node.children.size(); ++i) {
          const std::uint32_t split = Add({Op::Split});
          out_.program_[split].x = Next();
          Emit(node.children[i]);
          jumps.push_back(Add({Op::Jump}));
          out_.program_[split].y = Next();
        }
        Emit(node.children.back());
        for (std::uint32_t jump : jumps) out_.program_[jump].x = Next();
        return;
      }
      case Node::Kind::Repeat: {
        const Node& child = node.children.front();
        for (int i = 0; i < node.min; ++i) Emit(child);
        if (node.max == kUnbounded) {
          const std::uint32_t split = Add({Op::Split});
          out_.program_[split].x = Next();
          Emit(child);
          Add({Op::Jump, split});
          out_.program_[split].y = Next();
          return;
        }
        std::vector<std::uint32_t> splits;
        for (int i = node.min; i < node.max; ++i) {
          const std::uint32_t split = Add({Op::Split});
          out_.program_[split].x = Next();
          splits.push_back(split);
          Emit(child);
        }
        for (std::uint32_t split : splits) out_.program_[split].y = Next();
        return;
      }
    }
  }

  std::string_view pattern_;
  std::size_t pos_ = 0;
  RoutePattern& out_;
};

RoutePattern::RoutePattern(std::string_view pattern) {
  RoutePatternCompiler(pattern, *this).Compile();
  MakeTable();
  // The bytes a match can begin with inside the text (not at its first or
  // last position, so "^" and "$" do not pass there).
  std::vector<std::uint32_t> states, stack;
  std::vector<std::size_t> seen(program_.size(), std::numeric_limits<std::size_t>::max());
  (void)Follow(states, stack, seen, 0, 0, false, false);
  for (const std::uint32_t pc : states) starts_ |= classes_[program_[pc].x];
}

bool RoutePattern::Follow(std::vector<std::uint32_t>& list, std::vector<std::uint32_t>& stack,
                          std::vector<std::size_t>& seen, std::uint32_t start, std::size_t position, bool atBegin,
                          bool atEnd) const {
  stack.push_back(start);
  while (!stack.empty()) {
    const std::uint32_t pc = stack.back();
    stack.pop_back();
    if (seen[pc] == position) continue;
    seen[pc] = position;
    const Instruction& instruction = program_[pc];
    switch (instruction.op) {
      case Op::Set: list.push_back(pc); break;
      case Op::Split:
        stack.push_back(instruction.y);
        stack.push_back(instruction.x);
        break;
      case Op::Jump: stack.push_back(instruction.x); break;
      case Op::Begin:
        if (atBegin) stack.push_back(pc + 1);
        break;
      case Op::End:
        if (atEnd) stack.push_back(pc + 1);
        break;
      case Op::Match: stack.clear(); return true;
    }
  }
  return false;
}

// A row of the table stands for the states waiting for the text's next byte
// (a match may also start anew there); its set of states is closed over the
// steps that read no byte, where "^" passes only in row 0 (the text's start)
// and "$" only at the text's end.
void RoutePattern::MakeTable() {
  // Bounds that keep the table small and its making quick; a route's
  // pattern stays far inside them.
  constexpr std::size_t kMaxProgram = 1000;
  constexpr std::size_t kMaxCells = 16384;  // rows times kinds
  if (program_.size() > kMaxProgram) return;

  // Bytes that every class holds or leaves alike are one kind.
  std::map<std::vector<bool>, std::uint8_t> kinds;
  std::array<unsigned char, 256> representative{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::vector<bool> signature(classes_.size());
    for (std::size_t c = 0; c < classes_.size(); ++c) signature[c] = classes_[c].test(byte);
    const auto [found, added] = kinds.emplace(std::move(signature), static_cast<std::uint8_t>(kinds.size()));
    if (added) representative[found->second] = static_cast<unsigned char>(byte);
    byteKinds_[byte] = found->second;
  }
  const std::size_t kindCount = kinds.size();

  std::vector<std::uint32_t> stack;
  std::vector<std::size_t> seen(program_.size(), std::numeric_limits<std::size_t>::max());
  std::size_t mark = 0;
  // The Set states of `waiting` and a new start, closed; true when the match
  // state is among them.
  auto close = [&](const std::vector<std::uint32_t>& waiting, bool atBegin, bool atEnd,
                   std::vector<std::uint32_t>& sets) {
    sets.clear();
    stack.clear();
    ++mark;
    bool matched = false;
    for (const std::uint32_t pc : waiting) matched = matched || Follow(sets, stack, seen, pc, mark, atBegin, atEnd);
    return matched || Follow(sets, stack, seen, 0, mark, atBegin, atEnd);
  };

  std::vector<std::vector<std::uint32_t>> rows;  // each row's Set states
  std::map<std::vector<std::uint32_t>, std::uint16_t> rowOf;
  std::vector<std::uint16_t> next;
  std::vector<bool> before, atEnd;
  std::vector<std::uint32_t> sets, scratch;
  auto addRow = [&](const std::vector<std::uint32_t>& waiting, bool atBegin) {
    before.push_back(close(waiting, atBegin, false, sets));
    rows.push_back(sets);
    atEnd.push_back(close(waiting, atBegin, true, scratch));
    next.resize(rows.size() * kindCount);
    return static_cast<std::uint16_t>(rows.size() - 1);
  };
  addRow({}, true);
  std::vector<std::uint32_t> waiting;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t kind = 0; kind < kindCount; ++kind) {
      // A row that has matched ends the search: where it leads is never asked.
      if (before[row]) {
        next[row * kindCount + kind] = static_cast<std::uint16_t>(row);
        continue;
      }
      waiting.clear();
      for (const std::uint32_t pc : rows[row]) {
        if (classes_[program_[pc].x].test(representative[kind])) waiting.push_back(pc + 1);
      }
      std::sort(waiting.begin(), waiting.end());
      waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
      auto found = rowOf.find(waiting);
      if (found == rowOf.end()) {
        if ((rows.size() + 1) * kindCount > kMaxCells) return;  // too large: the states are followed one by one
        found = rowOf.emplace(waiting, addRow(waiting, false)).first;
      }
      next[row * kindCount + kind] = found->second;
    }
  }
  kinds_ = kindCount;
  next_ = std::move(next);
  matchesBefore_ = std::move(before);
  matchesAtEnd_ = std::move(atEnd);
}

bool RoutePattern::Search(std::string_view text) const {
  // Most routes differ in a literal part: a text without one of them cannot
  // match, and costs a byte search instead of the automaton.
  for (const std::string& literal : literals_) {
    if (text.find(literal) == std::string_view::npos) return false;
  }
  if (next_.empty()) return SearchStates(text);
  std::size_t row = 0;
  for (const char c : text) {
    if (matchesBefore_[row]) return true;
    row = next_[row * kinds_ + byteKinds_[static_cast<unsigned char>(c)]];
  }
  return matchesAtEnd_[row];
}

bool RoutePattern::SearchStates(std::string_view text) const {
  // Each list holds the Set states alive before one byte of the text; a state
  // enters a list once per position (`seen` holds the position it last did).
  // The lists live per thread: every request searches many patterns.
  thread_local std::vector<std::uint32_t> current, next, stack;
  thread_local std::vector<std::size_t> seen;
  current.clear();
  next.clear();
  stack.clear();
  seen.assign(program_.size(), std::numeric_limits<std::size_t>::max());
  auto follow = [&](std::vector<std::uint32_t>& list, std::uint32_t from, std::size_t position) {
    return Follow(list, stack, seen, from, position, position == 0, position == text.size());
  };
  for (std::size_t position = 0;; ++position) {
    // With no match under way, the positions whose byte cannot begin one
    // are passed over.
    if (position > 0 && current.empty()) {
      while (position < text.size() && !starts_.test(static_cast<unsigned char>(text[position]))) ++position;
    }
    if (follow(current, 0, position)) return true;  // a match may start anywhere
    if (position == text.size()) return false;
    const unsigned char byte = static_cast<unsigned char>(text[position]);
    next.clear();
    for (const std::uint32_t pc : current) {
      if (classes_[program_[pc].x].test(byte) && follow(next, pc + 1, position + 1)) return true;
    }
    std::swap(current, next);
  }
}

}  // namespace HttpEngine
