/*
 * Turns a tree into bytes by walking it depth first, collecting each stretch of markup in a string
 * and sending it to the output before descending into a child. SaveXml picks the format and writes
 * what surrounds the root; WriteXmlTag lays out the runs and children and leaves the characters to
 * EscapeXmlText. Layout and escaping depend on each other: a boundary space is either turned into
 * a line break by the first or into a reference by the second. No write result is tested on the
 * way, so the walk goes on after a failure.
 */
#include "config/xml_writer.h"

#include <cstdio>

#include "common/utf8.h"
#include "config/xml_binary.h"

namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

void WriteText(o_file& output, const std::string& bytes) {
  if (!bytes.empty()) output.Write(bytes.data(), bytes.size());
}

// The code point at `i` (a valid surrogate pair combined, a lone surrogate
// as its own value); `i` moves past it.
char32_t NextCodePoint(const Common::UString& text, std::size_t& i) {
  const char32_t unit = text[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    const char32_t low = text[i++];
    // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// CDATA has no character references, so one character that needs a reference rules it out for the
// whole text. A carriage return does so too: "a\r\nb" is written with references.
bool FitsCData(const Common::UString& text) {
  if (text.find(u'\n') == Common::UString::npos || text.find(u"]]>") != Common::UString::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    if (c != u'\t' && c != u'\n' && c < 0x20) return false;
    if (IsSurrogate(c) || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

// A comment's text: CR LF line ends, no "--", lone surrogates and
// non-characters replaced.
void AppendCommentText(std::string& out, const Common::UString& text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    if (c == u'\n') {
      out += kCrLf;
    } else if (c == u'-' && !out.empty() && out.back() == '-') {
      out += "\xE2\x80\x8B-";
    } else if (IsSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      Common::AppendUtf8CodePoint(out, c);
    }
  }
}

void AppendTabs(std::string& out, std::int32_t count) {
  // The test also keeps a depth of -1 from becoming a huge size.
  if (count > 0) out.append(static_cast<std::size_t>(count), '\t');
}

}  // namespace

void EscapeXmlText(std::string& out, const Common::UString& text, bool attribute) {
  if (!attribute && FitsCData(text)) {
    out += "<![CDATA[";
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = NextCodePoint(text, i);
      if (c == u'\n') {
        out += kCrLf;
      } else {
        Common::AppendUtf8CodePoint(out, c);
      }
    }
    out += "]]>";
    return;
  }
  // True while a plain space would be lost: at the start and right after another plain space. "a
  // b " becomes "a &#32;b&#32;": the first space is plain, the second follows a plain one, and the
  // last ends the text.
  bool plainSpace = true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextCodePoint(text, i);
    if (c == u' ' && !plainSpace && i < text.size()) {
      out += ' ';
      plainSpace = true;
      continue;
    }
    if (c <= 0x20 || IsSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(c));
      out += reference;
    } else if (c == u'<') {
      out += "&lt;";
    } else if (c == u'&') {
      out += "&amp;";
    } else if (c == u'"' && attribute) {
      out += "&quot;";
    } else {
      Common::AppendUtf8CodePoint(out, c);
    }
    plainSpace = false;
  }
}

void WriteXmlTag(const XmlTag* tag, o_file& output, std::int32_t depth) {
  std::string buffer = "<" + tag->Name;
  // A comment element writes its first run only; attributes and children are passed over.
  if (tag->Name == "!--" && !tag->Text.empty()) {
    buffer += ' ';
    AppendCommentText(buffer, tag->Text[0]);
    buffer += " -->";
    WriteText(output, buffer);
    return;
  }
  for (const auto& [name, value] : tag->Attributes) {
    buffer += ' ';
    buffer += name;
    buffer += "=\"";
    EscapeXmlText(buffer, value, true);
    buffer += '"';
  }
  if (tag->Text.size() == 1 && tag->Text[0].empty() && tag->Children.empty()) {
    buffer += " />";
    WriteText(output, buffer);
    return;
  }
  buffer += '>';
  const bool indent = depth >= 0;
  // A tree that breaks the run invariant is written with the runs it has.
  const std::size_t childCount = tag->Children.size();
  for (std::size_t i = 0; i <= childCount; ++i) {
    const bool first = i == 0;
    const bool last = i == childCount;
    // A copy, because the boundary spaces are cut off below.
    Common::UString t = i < tag->Text.size() ? tag->Text[i] : Common::UString();
    const std::int32_t tabs = indent ? depth + 1 : 0;
    bool line = indent;
    // Runs once; `break` ends the work on this run and goes on to the child or the end tag.
    do {
      if (!last && t.empty()) {
        if (indent) {
          buffer += kCrLf;
          AppendTabs(buffer, tabs);
        }
        break;
      }
      // The line break stands for the trailing space, also without indentation: " y " between two
      // children becomes CR LF, y, CR LF. A run of one space is just one line break.
      if (!last && t.back() == u' ') {
        t.pop_back();
        line = true;
        if (t.empty()) {
          buffer += kCrLf;
          AppendTabs(buffer, tabs);
          break;
        }
      }
      // Only the last run can still be empty here; its line break puts the end tag on a line of
      // its own.
      if (t.empty()) {
        if (line) buffer += kCrLf;
        break;
      }
      // A lone space is left to EscapeXmlText, which writes it as &#32;. So is the leading space
      // of the first run, since white space right after the start tag is not read back as text.
      if (t.size() >= 2 && !first && t.front() == u' ') {
        t.erase(0, 1);
        buffer += kCrLf;
        AppendTabs(buffer, tabs);
      } else if (indent) {
        buffer += kCrLf;
        AppendTabs(buffer, tabs);
      }
      EscapeXmlText(buffer, t, false);
      if (line) {
        buffer += kCrLf;
        if (!last) AppendTabs(buffer, tabs);
      }
    } while (false);
    if (!last) {
      // The text before the child must go out first, as the child writes to the output directly.
      WriteText(output, buffer);
      buffer.clear();
      // A null child is skipped, but the runs around it are still written. Without indentation -1
      // is passed on unchanged, so no level below starts to indent.
      if (tag->Children[i] != nullptr) WriteXmlTag(tag->Children[i], output, indent ? depth + 1 : -1);
    } else {
      AppendTabs(buffer, depth);
      buffer += "</" + tag->Name + ">";
      WriteText(output, buffer);
    }
  }
}

std::string SaveXmlToString(const XmlTag* tree, std::uint32_t flags) {
  class StringOutput : public o_file {
   public:
    using o_file::Write;
    void Write(const void* data, std::size_t size, std::size_t& written) override {
      bytes.append(static_cast<const char*>(data), size);
      written = size;
    }
    std::string bytes;
  } output;
  SaveXml(tree, output, flags);
  return output.bytes;
}

void SaveXml(const XmlTag* tree, o_file& output, std::uint32_t flags) {
  if (tree == nullptr) return;
  if (flags & XmlSaveBinary) {
    SaveBinaryXml(tree, output);
    output.Flush();
    return;
  }
  if (flags & XmlSaveBom) output.Write("\xEF\xBB\xBF", 3);
  if (!(flags & XmlSaveNoHeader)) {
    // Leaves out the terminating zero of the array.
    output.Write(kDeclaration, sizeof kDeclaration - 1);
    output.Write(kCrLf, 2);
  }
  WriteXmlTag(tree, output, (flags & XmlSaveIndent) ? 0 : -1);
  output.Write(kCrLf, 2);
  output.Flush();
}
