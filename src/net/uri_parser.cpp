/*
 * Recursive-descent matching over one byte string: each rule reads LA(), advances pos_ and throws
 * Failure where it cannot go on. Trial runs a rule ahead of time to settle a choice, then rewinds,
 * so the chosen rule runs a second time to consume. URI drives the rules and stores each component
 * only while guessing_ is zero. It stops at the first byte that fits nowhere, so the caller has to
 * check AtEnd afterwards.
 */
#include "net/uri_parser.h"

#include <utility>

#include "net/uri_utils.h"

namespace Common {

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// LA() yields single bytes, so the upper range takes in every byte of a multi-byte UTF-8 sequence;
// kEof (-1) fails all these tests.
bool IsLetter(int c) { return IsAsciiLetter(c) || (c >= 0x80 && c <= 0xFFFF); }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsSlash(int c) { return c == '/' || c == '\\'; }
bool IsUnreserved(int c) {
  return c == ' ' || c == '-' || c == '.' || c == '_' || c == '~' || IsDigit(c) || IsLetter(c);
}
bool IsSubDelim(int c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '|': return true;
    default: return false;
  }
}
// The first characters of PCHAR.
bool IsPathChar(int c) { return IsUnreserved(c) || IsSubDelim(c) || c == '%' || c == ':' || c == '@'; }

// Runs before percent-decoding, so an escaped capital survives: the host "h%4A" becomes "h%4a" and
// decodes to "hJ".
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// UTF-8 is converted first and escapes are decoded after it, so "%C3%A9" gives two units, not one
// letter.
UString Component(const std::string& text) { return PercentDecode(ToString(text.c_str())); }

}  // namespace

std::string UriCharName(int c) {
  if (c == URIParser::kEof) return "EOF";
  // The end marker is tested before this mask, which would turn -1 into 0xFF.
  c &= 0xFF;
  if (c >= 0x20 && c <= 0x7E) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[c >> 4] + kHex[c & 0xF];
}

URIParser::URIParser(std::string input) : input_(std::move(input)) {}

void URIParser::ResetParts() {
  Scheme.clear();
  UserInfo.clear();
  Host.clear();
  Port = -1;
  Path.clear();
  Query.clear();
  Fragment.clear();
}

template <typename Rule>
bool URIParser::Trial(Rule rule) {
  const std::size_t mark = pos_;
  // A counter rather than a flag, because trials nest: DecOctet tries digits inside the
  // IPv4Address trial of Host_.
  ++guessing_;
  bool matched = true;
  try {
    rule();
  } catch (const Failure&) {
    matched = false;
  }
  // Rewinds after a match too; the caller must consume the text itself.
  pos_ = mark;
  --guessing_;
  return matched;
}

void URIParser::NoViableAlt() const { throw Failure("unexpected char: " + UriCharName(LA())); }

void URIParser::Semantic(const char* predicate) const { throw Failure(predicate); }

void URIParser::Match(char c) {
  if (LA() != static_cast<unsigned char>(c)) {
    throw Failure("expecting " + UriCharName(static_cast<unsigned char>(c)) + ", found " + UriCharName(LA()));
  }
  Consume();
}

void URIParser::URI() {
  std::size_t begin = pos_;
  Scheme_();
  if (!guessing_) Scheme = Component(LowerAscii(Text(begin)));
  Match(':');
  begin = HierPart();
  if (!guessing_) Path = Component(Text(begin));
  if (LA() == '?') {
    Consume();
    begin = pos_;
    QueryOrFragment();
    if (!guessing_) Query = Component(Text(begin));
  }
  if (LA() == '#') {
    Consume();
    begin = pos_;
    QueryOrFragment();
    if (!guessing_) Fragment = Component(Text(begin));
  }
}

void URIParser::Scheme_() {
  Alpha();
  // At least one character must follow the first letter. "a!b:x" fails here at '!', while "ab!c:x"
  // returns and fails in URI at the missing ':'.
  for (int count = 0;; ++count) {
    int c = LA();
    if (c == '+' || c == '-' || c == '.' || c == '_' || IsDigit(c) || IsLetter(c)) {
      Consume();
    } else if (count >= 1) {
      return;
    } else {
      NoViableAlt();
    }
  }
}

std::size_t URIParser::HierPart() {
  if (IsSlash(LA())) {
    if (Trial([this] {
          if (!IsSlash(LA())) NoViableAlt();
          Consume();
          if (!IsSlash(LA())) NoViableAlt();
          Consume();
        })) {
      // The trial gave both slashes back, so they are consumed again here.
      Consume();
      Consume();
      Authority();
      std::size_t begin = pos_;
      PathAbEmpty();
      return begin;
    }
    std::size_t begin = pos_;
    PathAbsolute();
    return begin;
  }
  std::size_t begin = pos_;
  // With '?', '#' or the end next, nothing is consumed and the path text is empty.
  if (IsPathChar(LA())) PathRootless();
  return begin;
}

void URIParser::Authority() {
  // Only an '@' tells a user from a host: "h:80/" first matches as user and password, fails at
  // '/', and is read again by HostPort. "@h" passes with an empty user.
  if (IsPathChar(LA()) && Trial([this] {
        UserInfo_();
        Match('@');
      })) {
    UserInfo_();
    Match('@');
  }
  HostPort();
}

void URIParser::UserInfo_() {
  std::size_t begin = pos_;
  User();
  // Stored before the password is read, so "u:secret@h" keeps just "u".
  if (!guessing_) UserInfo = Component(Text(begin));
  if (LA() == ':') {
    Consume();
    Password();
  } else if (LA() != '@') {
    NoViableAlt();
  }
}

void URIParser::User() {
  for (;;) {
    int c = LA();
    if (c == '%') {
      PctEncoded();
    } else if (IsSubDelim(c) || IsUnreserved(c)) {
      Consume();
    } else {
      return;
    }
  }
}

void URIParser::Password() {
  for (;;) {
    int c = LA();
    if (c == '%') {
      PctEncoded();
    } else if (IsSubDelim(c) || IsUnreserved(c) || c == ':') {
      Consume();
    } else {
      return;
    }
  }
}

void URIParser::HostPort() {
  std::size_t begin = pos_;
  Host_();
  if (!guessing_) Host = Component(LowerAscii(Text(begin)));
  if (LA() == ':') {
    Consume();
    begin = pos_;
    Port_();
    if (!guessing_) {
      // Ports are 16-bit numbers; an empty port text reads as 0.
      std::string digits = Text(begin);
      std::uint32_t value = 0;
      for (char c : digits) {
        // The range is tested after each digit, so value is at most 65535 before the
        // multiplication and cannot overflow. For 65536 the last step is 6553 * 10 + 6, which
        // throws.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
          if (digits.size() > 24) digits = digits.substr(0, 24) + "...";
          throw Failure("port out of range: " + digits);
        }
      }
      Port = static_cast<std::int32_t>(value);
    }
  }
}

void URIParser::Host_() {
  if (IsDigit(LA()) && Trial([this] { IPv4Address(); })) {
    IPv4Address();
  } else if (LA() == '[') {
    // Tested before RegName, which can match empty text and would leave the '[' unread.
    IPLiteral();
  } else if (Trial([this] { RegName(); })) {
    RegName();
  } else {
    // Reached when a name holds a bad escape. The trial has rewound, so "h%zz" is reported at 'h',
    // not at 'z'.
    NoViableAlt();
  }
}

void URIParser::IPv4Address() {
  static constexpr const char* kPredicates[4] = {" IsIPV4Octet(octet1->getText()) ", " IsIPV4Octet(octet2->getText()) ",
                                                 " IsIPV4Octet(octet3->getText()) ",
                                                 " IsIPV4Octet(octet4->getText()) "};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) Match('.');
    std::size_t begin = pos_;
    DecOctet();
    // DecOctet takes three digits at most, so the conversion cannot overflow; "010" counts as
    // decimal 10.
    if (std::stoi(Text(begin)) > 255) Semantic(kPredicates[i]);
  }
}

void URIParser::DecOctet() {
  if (IsDigit(LA())) {
    // Longest match first: three digits, then two, then one. A fourth digit stays unread and makes
    // the following Match('.') fail.
    if (Trial([this] {
          Digit();
          Digit();
          Digit();
        })) {
      pos_ += 3;
      return;
    }
    if (Trial([this] {
          Digit();
          Digit();
        })) {
      pos_ += 2;
      return;
    }
  }
  Digit();
}

void URIParser::IPLiteral() {
  Match('[');
  Match(']');
}

void URIParser::RegName() { User(); }

void URIParser::Port_() {
  while (IsDigit(LA())) Consume();
}

void URIParser::PathAbEmpty() {
  while (IsSlash(LA())) {
    Consume();
    Segment();
  }
}

void URIParser::PathAbsolute() {
  if (!IsSlash(LA())) NoViableAlt();
  Consume();
  // A lone "/" is a complete path. HierPart comes here only when no second slash follows.
  if (IsPathChar(LA())) {
    SegmentNz();
    PathAbEmpty();
  }
}

void URIParser::PathRootless() {
  SegmentNz();
  PathAbEmpty();
}

void URIParser::Segment() {
  while (IsPathChar(LA())) PChar();
}

void URIParser::SegmentNz() {
  if (!IsPathChar(LA())) NoViableAlt();
  Segment();
}

void URIParser::QueryOrFragment() {
  for (;;) {
    int c = LA();
    if (IsSlash(c) || c == '?') {
      Consume();
    } else if (IsPathChar(c)) {
      PChar();
    } else {
      return;
    }
  }
}

void URIParser::PChar() {
  if (LA() == '%') {
    PctEncoded();
  } else {
    // Takes the byte unchecked; callers have already tested it with IsPathChar.
    Consume();
  }
}

void URIParser::PctEncoded() {
  std::size_t begin = pos_;
  Match('%');
  HexDig();
  HexDig();
  if (!guessing_) {
    // Hex digits are raised to upper case in place, "%4a" to "%4A". The length stays the same, so
    // saved positions remain valid.
    for (std::size_t i = begin + 1; i < pos_; ++i) {
      if (input_[i] >= 'a' && input_[i] <= 'f') input_[i] = static_cast<char>(input_[i] - 32);
    }
  }
}

void URIParser::Alpha() {
  if (!IsLetter(LA())) NoViableAlt();
  Consume();
}

void URIParser::Digit() {
  if (!IsDigit(LA())) NoViableAlt();
  Consume();
}

void URIParser::HexDig() {
  if (!IsHexDigit(LA())) NoViableAlt();
  Consume();
}

}  // namespace Common
