// URIParser: the scanner of the URI grammar. It reads the UTF-8 bytes of a
// URI (each byte one character, 0-255) with one character of look-ahead and
// fills the components as its rules match:
//
//   URI        = SCHEME ":" HIER_PART [ "?" QUERY ] [ "#" FRAGMENT ]
//   SCHEME     = ALPHA ( "+" | "-" | "." | DIGIT | "_" | ALPHA )+
//   HIER_PART  = (SLASH SLASH)=> SLASH SLASH AUTHORITY PATH_ABEMPTY
//              | PATH_ABSOLUTE | PATH_ROOTLESS | PATH_EMPTY
//   AUTHORITY  = (USERINFO "@")=> USERINFO "@" HOSTPORT | HOSTPORT
//   USERINFO   = USER [ ":" PASSWORD ]      (the password is dropped)
//   HOSTPORT   = HOST [ ":" PORT ]
//   HOST       = (IPV4ADDRESS)=> IPV4ADDRESS | "[" "]" | REG_NAME
//
// following RFC 3986 with these departures: the backslash is a second slash,
// blank and "|" are allowed in components, bytes of 0x80 and above are
// letters, IPv6 literals are not supported, and a dotted-quad prefix of a
// host is read as an IPv4 address. Trial matches ("=>") rewind and never
// change a component. A recognition failure throws URIParser::Failure with
// the scanner's message ("unexpected char: 'x'", "expecting ':', found '!'").
//
// A parser is made for one parse and used by one thread; parsers share no
// state, so parses on several threads need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/ustring.h"

namespace Common {

class URIParser {
 public:
  // A recognition error of the grammar; what() is the scanner's message.
  class Failure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  explicit URIParser(std::string input);

  // Empty texts and no port (-1).
  void ResetParts();
  // The top rule. Throws Failure, and the conversion errors of the component
  // actions (0x260003, 0x260005) as they are.
  void URI();

  // The next unread character, or -1 at the end of the text.
  int LA() const { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : kEof; }
  bool AtEnd() const { return pos_ >= input_.size(); }

  UString Scheme;
  UString UserInfo;
  UString Host;
  std::int32_t Port = -1;
  UString Path;
  UString Query;
  UString Fragment;

  static constexpr int kEof = -1;

 private:
  // Rules, named after the grammar's; each consumes what it matches and, on a
  // pass that is not a trial, runs its actions.
  void Scheme_();
  // Returns where the path text begins (the authority is not part of it).
  std::size_t HierPart();
  void Authority();
  void UserInfo_();
  void User();
  void Password();
  void HostPort();
  void Host_();
  void IPv4Address();
  void DecOctet();
  void IPLiteral();
  void RegName();
  void Port_();
  void PathAbEmpty();
  void PathAbsolute();
  void PathRootless();
  void Segment();
  void SegmentNz();
  void QueryOrFragment();
  void PChar();
  void PctEncoded();
  void Alpha();
  void Digit();
  void HexDig();
  void Match(char c);

  // Runs `rule` as a trial: true when it matched; the position is restored.
  template <typename Rule>
  bool Trial(Rule rule);
  [[noreturn]] void NoViableAlt() const;
  [[noreturn]] void Semantic(const char* predicate) const;
  std::string Text(std::size_t begin) const { return input_.substr(begin, pos_ - begin); }
  void Consume() { ++pos_; }

  std::string input_;
  std::size_t pos_ = 0;
  int guessing_ = 0;
};

// The scanner's name of a character: 'c' for printable ASCII, 0xHH else, EOF.
std::string UriCharName(int c);

}  // namespace Common
