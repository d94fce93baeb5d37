/*
 * Parses text XML into an XmlTag tree and hands binary input over to the binary reader. A
 * tokenizer pulls bytes on demand, decodes them and collapses whitespace, keeping one current
 * token. A recursive builder looks at that token, attaches what it finds to the tree and advances.
 * Scan state, whitespace mode and buffer positions persist between tokens, so tokens must be taken
 * strictly in order. The line and column refer to the token where parsing stopped, and a broken
 * limit makes the load fail even if a tree was built.
 */
#include "config/xml_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

enum class ScanState { Start, Content, CData, Tag, DoubleQuoted, SingleQuoted, Comment, Instruction };
// Pending means whitespace was seen and becomes one space if text, a start tag or CDATA follows.
// Suppress drops whitespace, as at the start of an element's content or of an attribute value.
// None means the next whitespace counts.
enum class SpaceMode { None, Pending, Suppress };
enum class Token { End, Error, StartTag, TagEnd, EmptyTagEnd, EndTag, AttributeName, ValueStart, Text, Binary };

bool IsSpace(unsigned char c) { return c == 9 || c == 10 || c == 13 || c == 32; }
bool IsNameStart(unsigned char c) { return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }

// Decodes strict UTF-8 (no overlong forms, surrogates, U+FFFE or U+FFFF);
// returns the offset of the first bad sequence, or npos.
std::size_t DecodeRun(const unsigned char* bytes, std::size_t size, Common::UString& out) {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char b = bytes[i];
    char32_t c = 0;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0x20 && b <= 0x7F) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
      // The narrowed second byte rules out bad forms early: E0 and F0 with a low second byte would
      // be overlong, ED above 9F would be a surrogate, and F4 above 8F would pass U+10FFFF.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the run is reported at its first byte.
    if (size - i < length) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = bytes[i + k];
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return i;
      c = (c << 6) | (next & 0x3F);
    }
    if (c == 0xFFFE || c == 0xFFFF) return i;
    if (c >= 0x10000) {
      // U+1F600 gives 0xD800 | (0xF600 >> 10) = D83D and 0xDC00 | 0x200 = DE00. The low half needs
      // no subtraction, because 0x10000 has no bits in the lowest ten.
      out += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return std::string::npos;
}

// The scanner of one LoadXml call. The buffer keeps the bytes from the
// current token's start on; positions held while a token is scanned are
// offsets from the token start, which refilling never moves past.
class XmlTokenizer {
 public:
  XmlTokenizer(i_file& input, const XmlReadLimits& limits) : input_(input), limits_(limits) {}

  void Start() { token = Scan(); }
  // The end is final: further calls keep the End token and do not scan again.
  void Advance() {
    if (token != Token::End) token = Scan();
  }

  Token token = Token::End;
  std::string name;
  Common::UString text;
  std::uint32_t line = 1;
  // Counted from 0 here; LoadXml adds 1 when reporting it.
  std::uint32_t column = 0;
  bool limitBroken = false;

 private:
  // Appends bytes from the input; false once the input has ended.
  bool ReadMore() {
    if (atEnd_) return false;
    // Drops the bytes before the token and shifts both positions by the same amount. Absolute
    // buffer positions held across a call therefore become wrong, while offsets from tokenStart_
    // stay right.
    if (tokenStart_ > 0) {
      buffer_.erase(0, tokenStart_);
      pos_ -= tokenStart_;
      tokenStart_ = 0;
    }
    // The first reads ask for no more than the four magic bytes, so for "BXML" the input is left
    // exactly where the binary reader continues. Afterwards data comes in blocks of up to 1024
    // bytes.
    std::size_t want =
        state_ == ScanState::Start ? std::max<std::size_t>(1, 4 - std::min<std::size_t>(4, buffer_.size())) : 1024;
    // Asking for nothing makes the input look ended, so scanning finishes by the normal route
    // while limitBroken still forces the load to fail.
    if (total_ >= limits_.maxBytes) {
      limitBroken = true;
      want = 0;
    }
    want =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, limits_.maxBytes - std::min(total_, limits_.maxBytes)));
    std::size_t got = 0;
    if (want > 0) {
      const std::size_t old = buffer_.size();
      buffer_.resize(old + want);
      input_.Read(buffer_.data() + old, want, got);
      buffer_.resize(old + got);
      total_ += got;
    }
    // The marker gives the scanner a byte to look at when the input is over. This call still
    // returns true, as a byte was added; the next one returns false.
    if (got == 0) {
      atEnd_ = true;
      buffer_.push_back('\0');  // the end-of-input marker
    }
    return true;
  }

  void Need(std::size_t count) {
    while (buffer_.size() - pos_ < count && ReadMore()) {
    }
  }
  unsigned char At(std::size_t p) const { return p < buffer_.size() ? static_cast<unsigned char>(buffer_[p]) : 0; }
  // Only the last buffer byte after the input has ended is the marker. A zero byte inside the
  // document is not at that place and is treated as a control character.
  bool IsEndAt(std::size_t p) const { return atEnd_ && p + 1 >= buffer_.size(); }
  // The byte at `offset` from the token start, refilling as needed.
  unsigned char Peek(std::size_t offset) {
    // The index is computed anew in each round because ReadMore may move tokenStart_.
    while (tokenStart_ + offset >= buffer_.size() && ReadMore()) {
    }
    return At(tokenStart_ + offset);
  }
  bool Matches(std::size_t offset, const char* text) {
    for (std::size_t k = 0; text[k] != 0; ++k) {
      if (Peek(offset + k) != static_cast<unsigned char>(text[k])) return false;
    }
    return true;
  }

  // Counts the bytes from the token start to the scan position.
  void Mark() {
    for (std::size_t p = tokenStart_; p < pos_; ++p) {
      const unsigned char c = At(p);
      if (c == '\t') {
        // Moves to the next multiple of eight: column 3 becomes 8, and column 8 becomes 16. Other
        // bytes count one each, so a two-byte character advances the column by two.
        column = (column | 7) + 1;
      } else if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    tokenStart_ = pos_;
  }

  Token TextToken(Common::UString value) {
    // The whole stretch of whitespace before this text shrinks to a single space, so "a \n b"
    // arrives as "a" and " b".
    if (space_ == SpaceMode::Pending) {
      Common::UString spaced(1, u' ');
      spaced += value;
      value = std::move(spaced);
    }
    space_ = SpaceMode::None;
    text = std::move(value);
    return Token::Text;
  }

  // A run from the scan position of bytes accepted by `inRun`, decoded.
  template <typename Accept>
  Token ScanRun(Accept inRun, bool withPendingSpace) {
    // Kept as an offset because a refill inside the loop can shift the buffer.
    const std::size_t startOffset = pos_ - tokenStart_;
    for (;;) {
      if (pos_ >= buffer_.size()) {
        if (!ReadMore()) break;
        continue;
      }
      if (IsEndAt(pos_) || !inRun(static_cast<unsigned char>(buffer_[pos_]))) break;
      ++pos_;
    }
    Common::UString decoded;
    const std::size_t runStart = tokenStart_ + startOffset;
    const std::size_t bad =
        DecodeRun(reinterpret_cast<const unsigned char*>(buffer_.data()) + runStart, pos_ - runStart, decoded);
    if (bad != std::string::npos) {
      // Mark has not yet counted this token, so the column still points at its start. Adding the
      // offset makes the error point at the bad byte sequence.
      column += static_cast<std::uint32_t>(startOffset + bad);
      return Token::Error;
    }
    if (!withPendingSpace) {
      text = std::move(decoded);
      return Token::Text;
    }
    return TextToken(std::move(decoded));
  }

  // A name starting at the scan position.
  void ScanName() {
    const std::size_t startOffset = pos_ - tokenStart_;
    // The caller has already checked the first character, so the loop tests only the following
    // ones.
    ++pos_;
    for (;;) {
      if (pos_ >= buffer_.size()) {
        if (!ReadMore()) break;
        continue;
      }
      if (IsEndAt(pos_) || !IsNameChar(static_cast<unsigned char>(buffer_[pos_]))) break;
      ++pos_;
    }
    name.assign(buffer_, tokenStart_ + startOffset, pos_ - tokenStart_ - startOffset);
  }

  // A reference at the scan position (which is the token start).
  Token ScanReference() {
    static const struct {
      const char* name;
      char16_t value;
    } kEntities[] = {{"lt;", u'<'}, {"gt;", u'>'}, {"amp;", u'&'}, {"quot;", u'"'}, {"apos;", u'\''}};
    const std::size_t base = pos_ - tokenStart_;
    // The names include the semicolon, so "&lt" without one does not match and ends as an error.
    for (const auto& entity : kEntities) {
      if (Matches(base + 1, entity.name)) {
        pos_ = tokenStart_ + base + 1 + std::strlen(entity.name);
        return TextToken(Common::UString(1, entity.value));
      }
    }
    if (Peek(base + 1) != '#') return Token::Error;
    std::size_t offset = base + 2;
    unsigned radix = 10;
    if (Peek(offset) == 'x') {
      radix = 16;
      ++offset;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (;; ++offset, ++digits) {
      const unsigned char c = Peek(offset);
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (radix == 16 && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (radix == 16 && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      // Without the cap, a long row of digits could wrap round to a small valid value. "&#x41;"
      // gives 4 * 16 + 1 = 65, the letter A.
      value = std::min<std::uint64_t>(value * radix + digit, 0x110000);  // saturates above the range
    }
    if (digits == 0 || Peek(offset) != ';' || IsEndAt(tokenStart_ + offset) || value > 0x10FFFF) return Token::Error;
    pos_ = tokenStart_ + offset + 1;
    Common::UString unit;
    if (value <= 0xFFFF) {
      unit += static_cast<char16_t>(value);
    } else {
      unit += static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10));
      unit += static_cast<char16_t>(0xDC00 | (value & 0x3FF));
    }
    // A referenced space is text and not whitespace to collapse, so "&#32;&#32;" yields two
    // spaces.
    return TextToken(std::move(unit));
  }

  Token Scan() {
    for (;;) {
      // Runs in every round, so skipped whitespace and comments also count towards the position
      // and can be dropped at the next refill.
      Mark();
      switch (state_) {
        case ScanState::Start:
          Need(4);
          state_ = ScanState::Content;
          if (buffer_.compare(0, 4, "BXML") == 0) {
            pos_ = 4;
            return Token::Binary;
          }
          if (buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
          continue;
        case ScanState::Content: {
          // Nine bytes cover the longest opening looked for here, "<![CDATA[".
          Need(9);
          if (IsEndAt(pos_)) return Token::End;
          const unsigned char c = At(pos_);
          if (IsSpace(c)) {
            if (space_ == SpaceMode::None) space_ = SpaceMode::Pending;
            ++pos_;
            continue;
          }
          if (c < 32) return Token::Error;
          if (c == '&') return ScanReference();
          if (c == '<') {
            const unsigned char next = At(pos_ + 1);
            if (next == '!') {
              // The whitespace mode is left alone, so "a <!-- --> b" yields a single space between
              // the letters.
              if (Matches(1, "!--")) {
                pos_ += 4;
                state_ = ScanState::Comment;
                continue;
              }
              // Other declarations that start with "<!", such as a DOCTYPE, are refused.
              if (!Matches(1, "![CDATA[")) return Token::Error;
              // Hands out the pending space without moving the scan position. TextToken resets the
              // mode, so the next call meets the same "<" again and enters the section.
              if (space_ == SpaceMode::Pending) return TextToken(Common::UString());
              pos_ += 9;
              state_ = ScanState::CData;
              space_ = SpaceMode::None;
              continue;
            }
            if (next == '?') {
              pos_ += 2;
              state_ = ScanState::Instruction;
              continue;
            }
            if (next == '/') {
              if (!IsNameStart(Peek(2))) return Token::Error;
              pos_ += 2;
              ScanName();
              // Discards a pending space, so whitespace just before an end tag is lost: "<a> x
              // </a>" has the text "x". Whitespace after the end tag counts again.
              space_ = SpaceMode::None;
              state_ = ScanState::Tag;
              return Token::EndTag;
            }
            if (!IsNameStart(next) || IsEndAt(pos_ + 1)) return Token::Error;
            if (space_ == SpaceMode::Pending) return TextToken(Common::UString());
            ++pos_;
            ScanName();
            // Whitespace directly after the start tag is dropped. Without this, indentation before
            // the first child would show up as a space.
            space_ = SpaceMode::Suppress;
            state_ = ScanState::Tag;
            return Token::StartTag;
          }
          return ScanRun([](unsigned char b) { return b > 32 && b != '&' && b != '<'; }, true);
        }
        case ScanState::Tag: {
          Need(2);
          if (IsEndAt(pos_)) return Token::End;
          const unsigned char c = At(pos_);
          if (IsSpace(c)) {
            ++pos_;
            continue;
          }
          if (c == '>') {
            ++pos_;
            state_ = ScanState::Content;
            return Token::TagEnd;
          }
          if (c == '/') {
            if (At(pos_ + 1) != '>' || IsEndAt(pos_ + 1)) return Token::Error;
            pos_ += 2;
            state_ = ScanState::Content;
            space_ = SpaceMode::None;
            return Token::EmptyTagEnd;
          }
          if (IsNameStart(c)) {
            ScanName();
            return Token::AttributeName;
          }
          if (c != '=') return Token::Error;
          // The equals sign, any whitespace after it and the opening quote form one token. Offsets
          // are used because Peek may refill the buffer.
          std::size_t offset = 1;
          while (IsSpace(Peek(offset)) && !IsEndAt(tokenStart_ + offset)) ++offset;
          const unsigned char quote = Peek(offset);
          if (IsEndAt(tokenStart_ + offset) || (quote != '"' && quote != '\'')) return Token::Error;
          pos_ = tokenStart_ + offset + 1;
          state_ = quote == '"' ? ScanState::DoubleQuoted : ScanState::SingleQuoted;
          space_ = SpaceMode::Suppress;
          return Token::ValueStart;
        }
        case ScanState::DoubleQuoted:
        case ScanState::SingleQuoted: {
          Need(6);
          if (IsEndAt(pos_)) return Token::End;
          const unsigned char quote = state_ == ScanState::DoubleQuoted ? '"' : '\'';
          const unsigned char c = At(pos_);
          if (IsSpace(c)) {
            if (space_ == SpaceMode::None) space_ = SpaceMode::Pending;
            ++pos_;
            continue;
          }
          if (c < 32 || c == '<') return Token::Error;
          if (c == '&') return ScanReference();
          if (c == quote) {
            ++pos_;
            // The closing quote yields no token of its own; the builder notices the end of the
            // value because the next token is not text. A pending space is discarded, so the value
            // " a  b " becomes "a b".
            state_ = ScanState::Tag;
            space_ = SpaceMode::Suppress;
            continue;
          }
          return ScanRun([quote](unsigned char b) { return b > 32 && b != quote && b != '&' && b != '<'; }, true);
        }
        case ScanState::CData: {
          Need(3);
          if (IsEndAt(pos_)) return Token::End;
          const unsigned char c = At(pos_);
          // Whitespace inside CDATA is kept as it stands, except that a carriage return is
          // skipped, which turns CR LF into LF.
          if (c == 9 || c == 10) {
            ++pos_;
            text.assign(1, static_cast<char16_t>(c));
            return Token::Text;
          }
          if (c == 13) {
            ++pos_;
            continue;
          }
          if (c < 32) return Token::Error;
          if (c == ']') {
            if (Matches(1, "]>")) {
              pos_ += 3;
              state_ = ScanState::Content;
              space_ = SpaceMode::None;
              text.clear();
              return Token::Text;
            }
            // Consumes one bracket only, so that "]]]>" gives a "]" and then still finds the end
            // of the section.
            ++pos_;
            text.assign(1, u']');
            return Token::Text;
          }
          return ScanRun([](unsigned char b) { return b >= 32 && b != ']'; }, false);
        }
        case ScanState::Comment:
        case ScanState::Instruction: {
          const bool comment = state_ == ScanState::Comment;
          Need(comment ? 3 : 2);
          if (IsEndAt(pos_)) return Token::End;
          if (Matches(0, comment ? "-->" : "?>")) {
            pos_ += comment ? 3 : 2;
            state_ = ScanState::Content;
            continue;
          }
          const unsigned char c = At(pos_);
          if (c < 32 && c != 9 && c != 10 && c != 13) return Token::Error;
          ++pos_;
          continue;
        }
      }
    }
  }

  i_file& input_;
  const XmlReadLimits& limits_;
  ScanState state_ = ScanState::Start;
  // Starts suppressed, so whitespace around a prolog produces no text token, which LoadXml would
  // refuse ahead of the root.
  SpaceMode space_ = SpaceMode::Suppress;
  bool atEnd_ = false;
  // Counts bytes received from the input, without the end marker.
  std::uint64_t total_ = 0;
  std::string buffer_;
  std::size_t tokenStart_ = 0;
  std::size_t pos_ = 0;
};

// On entry the current token is the one after the element's start tag; on success it is the one
// after the element's end. A false result leaves the partly built children attached to their
// parents, so they remain reachable from the root.
bool BuildXmlElement(XmlTokenizer& tokens, XmlTag* element, std::size_t depth, const XmlReadLimits& limits) {
  if (depth >= limits.maxDepth) {
    tokens.limitBroken = true;
    return false;
  }
  for (;;) {
    switch (tokens.token) {
      case Token::EmptyTagEnd: tokens.Advance(); return true;
      case Token::AttributeName: {
        if (element->Attributes.count(tokens.name) != 0) return false;
        // The copy is needed because the second Advance below can already read the next name: in
        // x="" y="1" the empty value gives no text, and tokens.name is then "y".
        const std::string name = tokens.name;
        tokens.Advance();
        if (tokens.token != Token::ValueStart) return false;
        tokens.Advance();
        // Creates the entry before any text is seen, so an empty value is stored and a repeat of
        // the name is refused.
        Common::UString& value = element->Attributes[name];
        while (tokens.token == Token::Text) {
          value += tokens.text;
          tokens.Advance();
        }
        continue;
      }
      case Token::TagEnd:
        tokens.Advance();
        for (;;) {
          switch (tokens.token) {
            case Token::Text:
              // Text pieces from references, CDATA and plain runs are joined into the run after
              // the latest child.
              element->Text.back() += tokens.text;
              tokens.Advance();
              break;
            case Token::StartTag: {
              auto* child = new XmlTag(tokens.name);
              // The child is attached before its contents are parsed, so a failure further down
              // does not lose it. The new run added with it keeps one run more than there are
              // children, which the binary writer expects.
              child->Parent = element;
              element->Children.push_back(child);
              element->Text.emplace_back();
              tokens.Advance();
              if (!BuildXmlElement(tokens, child, depth + 1, limits)) return false;
              break;
            }
            case Token::EndTag:
              if (tokens.name != element->Name) return false;
              tokens.Advance();
              if (tokens.token != Token::TagEnd) return false;
              tokens.Advance();
              return true;
            default: return false;
          }
        }
      default: return false;
    }
  }
}

}  // namespace

bool LoadXml(XmlTag*& tree, i_file& input, std::uint32_t& line, std::uint32_t& column, const XmlReadLimits& limits) {
  // The previous tree is destroyed first, so the pointer must be null or own a tree created with
  // new.
  delete tree;
  tree = nullptr;
  XmlTokenizer tokens(input, limits);
  tokens.Start();
  bool ok = false;
  if (tokens.token == Token::Binary) {
    line = 1;
    column = 1;
    // The tokenizer has taken only the four magic bytes at this point, so the input stands where
    // ReadBinaryXml needs it.
    if (!limits.allowBinary) return false;
    binary_reader receiver(tree);
    return ReadBinaryXml(receiver, input, limits);
  }
  if (tokens.token == Token::StartTag) {
    tree = new XmlTag(tokens.name);
    tokens.Advance();
    // Requires the end right after the root, so a second root or trailing text fails. The partly
    // built tree then stays in the caller's pointer.
    ok = BuildXmlElement(tokens, tree, 0, limits) && tokens.token == Token::End;
  }
  line = tokens.line;
  column = tokens.column + 1;
  return ok && !tokens.limitBroken && !input.HasError();
}

bool LoadXml(XmlTagPtr& tree, i_file& input, std::uint32_t& line, std::uint32_t& column, const XmlReadLimits& limits) {
  // Ownership is released first because the other overload deletes the old tree itself; keeping it
  // here would delete it twice. The reset takes back whatever was built, even after a failure.
  XmlTag* raw = tree.release();
  const bool ok = LoadXml(raw, input, line, column, limits);
  tree.reset(raw);
  return ok;
}
