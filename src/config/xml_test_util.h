// Test helpers shared by the XML and registry tests.
#pragma once

#include <cstdint>
#include <string>

#include "config/string_file_test_util.h"
#include "config/xml_reader.h"
#include "config/xml_writer.h"

namespace ConfigTesting {

// What one LoadXml call delivered: `ok` is its result, and the position stays 0:0 unless the call
// sets it.
struct Parsed {
  XmlTagPtr tree;
  bool ok = false;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

inline Parsed Parse(const std::string& text, const XmlReadLimits& limits = XmlReadLimits()) {
  Parsed result;
  StringFile file(text);
  result.ok = LoadXml(result.tree, file, result.line, result.column, limits);
  return result;
}

inline std::string Save(const XmlTag* tree, std::uint32_t flags) {
  StringFile file;
  // A null tree writes nothing, so the result is then an empty string.
  SaveXml(tree, file, flags);
  return file.Bytes();
}

}  // namespace ConfigTesting
