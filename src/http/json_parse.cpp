// Reading JSON texts (ParseJson, json_text.h). Most documents the server reads
// are plain JSON: objects of short texts and integers, such as a contact's
// properties, read at every upload and completion of its binaries. A strict
// reader takes them first and builds the very value JSON's own reader would,
// with about a quarter fewer instructions (building the value costs the most
// either way). Whatever it does not read exactly as the library does (reals,
// comments, surrogate escapes, control characters in texts, trailing commas,
// leading zeros, a repeated key, deep nesting, anything after the document,
// any fault) it leaves to the library's reader, which reads the whole text
// again.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/utf8.h"
#include "http/json_text.h"

namespace Http {

namespace {

class StrictReader {
 public:
  explicit StrictReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when the whole text is one document this reader reads exactly as
  // the library's reader does; `value` then holds it.
  bool Read(Json::Value& value) {
    SkipBlanks();
    if (!ReadValue(value, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

 private:
  // Deeper documents are left to the library, whose own limit then decides.
  static constexpr int kMaxDepth = 64;

  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool ReadValue(Json::Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kMaxDepth && ReadObject(out, depth + 1);
      case '[': return depth < kMaxDepth && ReadArray(out, depth + 1);
      case '"': return ReadText(out);
      case 't': return ReadWord("true", Json::Value(true), out);
      case 'f': return ReadWord("false", Json::Value(false), out);
      case 'n': return ReadWord("null", Json::Value(), out);
      default: return ReadInteger(out);
    }
  }

  bool ReadWord(std::string_view word, Json::Value made, Json::Value& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(made);
    return true;
  }

  bool ReadObject(Json::Value& out, int depth) {
    return ReadElements(out, Json::objectValue, '}', [&] {
      if (p_ == end_ || *p_ != '"') return false;
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!ReadTextBytes(begin, end)) return false;
      const Json::ArrayIndex members = out.size();
      Json::Value& member = *out.demand(begin, end);
      if (out.size() == members) return false;  // a repeated key
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      return ReadValue(member, depth);
    });
  }

  bool ReadArray(Json::Value& out, int depth) {
    return ReadElements(out, Json::arrayValue, ']', [&] { return ReadValue(out.append(Json::Value()), depth); });
  }

  // The elements of the object or array that starts at p_, each read by
  // `readElement`, comma-separated up to `close`.
  template <typename ReadElement>
  bool ReadElements(Json::Value& out, Json::ValueType type, char close, ReadElement readElement) {
    ++p_;  // '{' or '['
    out = Json::Value(type);
    SkipBlanks();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!readElement()) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  bool ReadText(Json::Value& out) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!ReadTextBytes(begin, end)) return false;
    out = Json::Value(begin, end);
    return true;
  }

  // The bytes of the text at p_ (a quote), decoded: a range of the document
  // itself when the text has no escape, else of the decoded copy.
  bool ReadTextBytes(const char*& begin, const char*& end) {
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '"') {
      begin = start;
      end = p_++;
      return true;
    }
    decoded_.assign(start, p_);
    while (p_ != end_ && *p_ != '"') {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      if (c != '\\') {
        decoded_ += *p_++;
        continue;
      }
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': decoded_ += '"'; break;
        case '\\': decoded_ += '\\'; break;
        case '/': decoded_ += '/'; break;
        case 'b': decoded_ += '\b'; break;
        case 'f': decoded_ += '\f'; break;
        case 'n': decoded_ += '\n'; break;
        case 'r': decoded_ += '\r'; break;
        case 't': decoded_ += '\t'; break;
        case 'u':
          if (!ReadUnicodeEscape()) return false;
          break;
        default: return false;
      }
    }
    if (p_ == end_) return false;
    ++p_;  // '"'
    begin = decoded_.data();
    end = decoded_.data() + decoded_.size();
    return true;
  }

  // \uXXXX of a character of the basic plane, as UTF-8; a surrogate is left
  // to the library.
  bool ReadUnicodeEscape() {
    if (end_ - p_ < 4) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code += static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code += static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code += static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    Common::AppendUtf8CodePoint(decoded_, code);
    return true;
  }

  // An integer without leading zeros, as the library types it: a signed
  // value when it fits one, else an unsigned one; a larger one, or a real,
  // is left to the library.
  bool ReadInteger(Json::Value& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t magnitude = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
      ++p_;
    }
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<Json::Int64>::max());
    if (negative) {
      if (magnitude > kMaxSigned + 1) return false;
      out = Json::Value(magnitude == kMaxSigned + 1 ? std::numeric_limits<Json::Int64>::min()
                                                    : -static_cast<Json::Int64>(magnitude));
    } else if (magnitude <= kMaxSigned) {
      out = Json::Value(static_cast<Json::Int64>(magnitude));
    } else {
      out = Json::Value(static_cast<Json::UInt64>(magnitude));
    }
    return true;
  }

  const char* p_;
  const char* const end_;
  std::string decoded_;
};

}  // namespace

bool ParseJson(std::string_view text, Json::Value& value) {
  if (StrictReader(text).Read(value)) return true;
  value = Json::Value();
  // One library reader per thread, made at its first parse: making one costs
  // more than reading an object of a few members. A reader starts afresh with
  // every parse, also after one that threw.
  thread_local const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  } catch (const std::exception&) {
    return false;  // nested beyond the reader's stack limit
  }
}

}  // namespace Http
