// A route's regular expression, matched in time linear in the path's length
// and with a fixed stack, whatever the path: the pattern is compiled into a
// small automaton whose states are followed side by side over the path (no
// backtracking, no recursion while matching). For a pattern of a route's size
// the sets of states the path can lead to are worked out once, when the
// pattern is compiled, into a table that a search then follows one byte at a
// time.
//
// The syntax is the subset of ECMAScript that routes use: literals, ".",
// bracket classes with ranges and "^" negation, the escapes \d \w \s \D \W \S
// and escaped punctuation, groups "(...)" and "(?:...)", alternation "|",
// the quantifiers "?", "*", "+", "{n}", "{n,}", "{n,m}" (a trailing "?" for a
// lazy quantifier is accepted; it does not change whether a path matches),
// and the anchors "^" and "$". Groups only group; nothing is captured.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace HttpEngine {

class RoutePatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RoutePattern {
 public:
  // Throws RoutePatternError for a pattern outside the syntax above.
  explicit RoutePattern(std::string_view pattern);

  // Whether the pattern matches anywhere in `text` (a search, as
  // std::regex_search does; "^" and "$" anchor at the text's ends).
  bool Search(std::string_view text) const;

 private:
  enum class Op : std::uint8_t { Set, Split, Jump, Begin, End, Match };
  struct Instruction {
    Op op;
    std::uint32_t x = 0;  // Set: the class; Split, Jump: the target
    std::uint32_t y = 0;  // Split: the second target
  };
  friend class RoutePatternCompiler;

  // Adds to `list` the Set states reachable from `start` without reading a
  // byte at `position` ("^" passes when `atBegin`, "$" when `atEnd`); true
  // when the match state is among them. `seen[pc] == position` marks a state
  // already followed there; `stack` is scratch.
  bool Follow(std::vector<std::uint32_t>& list, std::vector<std::uint32_t>& stack, std::vector<std::size_t>& seen,
              std::uint32_t start, std::size_t position, bool atBegin, bool atEnd) const;

  // Makes the table of state sets, unless it would grow too large.
  void MakeTable();
  // The search the table answers, following the states one by one.
  bool SearchStates(std::string_view text) const;

  std::vector<Instruction> program_;
  std::vector<std::bitset<256>> classes_;
  std::bitset<256> starts_;            // the bytes a match can begin with past the text's start
  std::vector<std::string> literals_;  // byte strings every match holds
  // The table: row 0 is the text's start; `next_[row * kinds_ + kind]` is the
  // row after a byte of that kind (bytes every class treats alike share a
  // kind). Empty when the pattern has no table.
  std::array<std::uint8_t, 256> byteKinds_{};
  std::size_t kinds_ = 0;
  std::vector<std::uint16_t> next_;
  std::vector<bool> matchesBefore_;  // a match ends before the row's next byte
  std::vector<bool> matchesAtEnd_;   // a match ends when the text ends there
};

}  // namespace HttpEngine
