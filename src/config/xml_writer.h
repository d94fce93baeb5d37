// Writing an XmlTag tree as UTF-8 text XML (or as binary XML).
//
// The text is shaped for LoadXml's white-space rules: spaces the reader would
// collapse are written as character references or line breaks, and text with
// line feeds as CDATA, so a tree written without indentation reads back with
// the same runs. Line ends are CR LF. Write failures are left on the output
// file (its last error, the first one stays) for the caller to test.
#pragma once

#include <cstdint>
#include <string>

#include "common/ustring.h"
#include "config/xml_tag.h"
#include "file/file.h"

enum : std::uint32_t {
  XmlSaveIndent = 1,    // one line per run and child, indented by tabs
  XmlSaveBom = 2,       // begins with EF BB BF
  XmlSaveNoHeader = 4,  // no XML declaration
  XmlSaveBinary = 8,    // binary XML instead; the other flags are ignored
};

// Writes the tree and flushes; a null tree writes nothing.
void SaveXml(const XmlTag* tree, o_file& output, std::uint32_t flags);

// SaveXml into a string.
std::string SaveXmlToString(const XmlTag* tree, std::uint32_t flags);

// Writes one element and its subtree; depth -1 means no indentation.
void WriteXmlTag(const XmlTag* tag, o_file& output, std::int32_t depth);

// Appends the escaped UTF-8 form of `text` (attribute: for a double-quoted
// attribute value, never CDATA).
void EscapeXmlText(std::string& out, const Common::UString& text, bool attribute);
