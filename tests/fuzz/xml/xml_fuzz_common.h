// Shared by the XML fuzz targets: parse the input, write what was read and
// read the written form back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/xml_reader.h"
#include "config/xml_writer.h"

namespace {

class StringOutput : public o_file {
 public:
  using o_file::Write;
  void Write(const void* data, std::size_t size, std::size_t& written) override {
    bytes.append(static_cast<const char*>(data), size);
    written = size;
  }
  std::string bytes;
};

inline void ReadWriteRead(const std::string& input, std::uint32_t saveFlags, const XmlReadLimits& limits) {
  buf_ifile<unsigned char> file(reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<std::int64_t>(input.size()));
  XmlTagPtr tree;
  std::uint32_t line = 0, column = 0;
  if (!LoadXml(tree, file, line, column, limits) || tree == nullptr) return;
  StringOutput output;
  SaveXml(tree.get(), output, saveFlags);
  if (output.HasError()) return;  // a tree the binary layout cannot hold
  buf_ifile<unsigned char> again(reinterpret_cast<const unsigned char*>(output.bytes.data()),
                                 static_cast<std::int64_t>(output.bytes.size()));
  XmlTagPtr copy;
  // What the writer made from a tree the reader made must read back.
  if (!LoadXml(copy, again, line, column, limits)) std::abort();
}

}  // namespace
