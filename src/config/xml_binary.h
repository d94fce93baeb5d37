// Binary XML: a compact form of an XmlTag tree marked by "BXML".
//
// Layout 1 (written and read): names are written once and then referred to
// by number, texts are UTF-8 with a varint length in front, every element
// carries its attribute count and its run count. Layout 2 (read only) ends
// attribute lists and contents with the name index 0 and may carry raw 8-bit
// texts, which the tree builder ignores.
//
// Input is outside data: every length is checked against the bytes that
// remain (or read in bounded pieces where the size is unknown), and depth and
// total size are limited, so a hostile document fails instead of exhausting
// memory or the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/xml_tag.h"
#include "file/file.h"

// Limits of one XML read (text or binary).
struct XmlReadLimits {
  std::size_t maxDepth = 256;          // nesting of elements
  std::uint64_t maxBytes = 16u << 20;  // bytes of input
  bool allowBinary = true;             // accept "BXML" input at all
};

// Writes "BXML", layout 1 and the tree. True when the file holds no error
// afterwards. An element with more than 255 attributes cannot be written in
// this layout: the file then gets 0x4000E and nothing is written.
bool SaveBinaryXml(const XmlTag* tree, o_file& output);

// Reads a binary document from `input`, positioned right after "BXML", into
// `receiver`. False for a header cut short, an unknown layout, a short read
// (0x40002 on the file), a length beyond the remaining input or a broken
// limit.
bool ReadBinaryXml(xml_reader_interface& receiver, i_file& input, const XmlReadLimits& limits = XmlReadLimits());
