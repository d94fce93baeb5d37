// Shared by the XML fuzz targets: parse the input, write what was read and
// read the written form back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/xml_reader.h"
#include "config/xml_writer.h"

namespace {

inline void ReadWriteRead(const std::string& input, std::uint32_t saveFlags, const XmlReadLimits& limits) {
  buf_ifile<unsigned char> file(reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<std::int64_t>(input.size()));
  XmlTagPtr tree;
  std::uint32_t line = 0, column = 0;
  if (!LoadXml(tree, file, line, column, limits) || tree == nullptr) return;
  const std::string output = SaveXmlToString(tree.get(), saveFlags);
  if (output.empty()) return;  // a tree the binary layout cannot hold
  buf_ifile<unsigned char> again(reinterpret_cast<const unsigned char*>(output.data()),
                                 static_cast<std::int64_t>(output.size()));
  XmlTagPtr copy;
  // What the writer made from a tree the reader made must read back.
  if (!LoadXml(copy, again, line, column, limits)) std::abort();
}

}  // namespace
