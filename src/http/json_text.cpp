#include "http/json_text.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>
#include <utility>

namespace Http {

namespace {

// How texts are written: byte for byte, or with every character beyond ASCII
// escaped.
enum class Texts { kBytes, kEscaped };

std::unique_ptr<Json::StreamWriter> MakeLibraryWriter(Texts texts) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = texts == Texts::kBytes;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// JSON's writer with the settings of the compact form; it also writes the
// comments a parse may have kept on values.
std::string WriteWithLibrary(const Json::Value& value, Texts texts) {
  // One writer of each kind per thread, made once: a writer keeps state while
  // it writes, so it is never shared, and making one per call costs more than
  // writing a small object.
  thread_local const std::unique_ptr<Json::StreamWriter> bytes = MakeLibraryWriter(Texts::kBytes);
  thread_local const std::unique_ptr<Json::StreamWriter> escaped = MakeLibraryWriter(Texts::kEscaped);
  std::ostringstream out;
  (texts == Texts::kBytes ? bytes : escaped)->write(value, &out);
  return std::move(out).str();
}

// Writes the compact form straight into a string, byte for byte as the
// library's writer does with those settings. It stops (false) where it would
// differ from the library, which then writes the whole value: at a value that
// carries a comment, and at an escaped text holding both a NUL and a byte
// beyond ASCII.
class CompactWriter {
 public:
  CompactWriter(std::string& out, Texts texts) : out_(out), texts_(texts) {}

  [[nodiscard]] bool Write(const Json::Value& value) {
    if (value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
        value.hasComment(Json::commentAfter)) {
      return false;
    }
    switch (value.type()) {
      case Json::nullValue: out_ += "null"; return true;
      case Json::intValue: return AppendNumber(value.asLargestInt());
      case Json::uintValue: return AppendNumber(value.asLargestUInt());
      case Json::realValue: out_ += Json::valueToString(value.asDouble()); return true;
      case Json::booleanValue: out_ += value.asBool() ? "true" : "false"; return true;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        return !value.getString(&begin, &end) || AppendText(begin, end);
      }
      case Json::arrayValue: {
        out_ += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
          if (i > 0) out_ += ',';
          if (!Write(value[i])) return false;
        }
        out_ += ']';
        return true;
      }
      case Json::objectValue: {
        out_ += '{';
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
          if (!first) out_ += ',';
          first = false;
          const char* end = nullptr;
          const char* name = member.memberName(&end);
          if (!AppendText(name, end)) return false;
          out_ += ':';
          if (!Write(*member)) return false;
        }
        out_ += '}';
        return true;
      }
    }
    return false;
  }

 private:
  template <typename Integer>
  bool AppendNumber(Integer number) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, end);
    return error == std::errc();
  }

  // A text beyond ASCII, escaped: the library's own quoting, which reads a
  // NUL-terminated text.
  bool AppendText(const char* begin, const char* end) {
    if (texts_ == Texts::kBytes || std::all_of(begin, end, [](char c) { return (c & 0x80) == 0; })) {
      AppendQuoted(begin, end);
      return true;
    }
    const std::string text(begin, end);
    if (text.find('\0') != std::string::npos) return false;
    out_ += Json::valueToQuotedString(text.c_str());
    return true;
  }

  // Quotes, backslashes and control characters escaped, every other byte as
  // it is.
  void AppendQuoted(const char* begin, const char* end) {
    constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const char* plain = begin;
    for (const char* c = begin; c != end; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
      out_.append(plain, c);
      plain = c + 1;
      switch (byte) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[byte >> 4];
          out_ += kHex[byte & 0xF];
      }
    }
    out_.append(plain, end);
    out_ += '"';
  }

  std::string& out_;
  const Texts texts_;
};

std::string WriteCompact(const Json::Value& value, Texts texts) {
  std::string text;
  if (!CompactWriter(text, texts).Write(value)) text = WriteWithLibrary(value, texts);
  text += '\n';
  return text;
}

}  // namespace

std::string WriteCompactJson(const Json::Value& value) { return WriteCompact(value, Texts::kBytes); }

std::string WriteCompactEscapedJson(const Json::Value& value) { return WriteCompact(value, Texts::kEscaped); }

}  // namespace Http
