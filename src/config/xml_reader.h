// Reading text XML (or binary XML) into an XmlTag tree.
//
// The reader accepts a small subset of XML: elements, attributes in single or
// double quotes, character data, the five predefined entities, decimal and
// hexadecimal character references, CDATA sections, comments and processing
// instructions (skipped). Names are ASCII; the encoding is UTF-8. There is no
// document type declaration and no entity beyond the predefined five, so
// nothing from outside the document is ever expanded. White space in
// character data and attribute values is collapsed: runs become one space,
// and space at the beginning of an element's content, before its end tag and
// at the ends of attribute values is dropped. Input that begins with "BXML" is
// read as binary XML (ReadBinaryXml) unless the limits refuse it.
#pragma once

#include <cstdint>

#include "config/xml_binary.h"
#include "config/xml_tag.h"
#include "file/file.h"

// Reads a whole document. The tree `tree` held is deleted first; on failure
// it may hold a partial tree, which the caller deletes. True when a complete
// document was read, no limit was broken and the input holds no error. `line`
// and `column` (1-based) give the start of the token at which reading
// stopped; for binary input both are 1. Nothing is thrown.
bool LoadXml(XmlTag*& tree, i_file& input, std::uint32_t& line, std::uint32_t& column,
             const XmlReadLimits& limits = XmlReadLimits());

// The same into an owning pointer.
bool LoadXml(XmlTagPtr& tree, i_file& input, std::uint32_t& line, std::uint32_t& column,
             const XmlReadLimits& limits = XmlReadLimits());
