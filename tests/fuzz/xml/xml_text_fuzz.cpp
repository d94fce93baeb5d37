// Fuzzes the text XML reader and, on success, the writer. Binary input is
// refused here (its names need not be valid text XML names).
#include "xml_fuzz_common.h"

namespace {
const XmlReadLimits kTextOnly{256, 16u << 20, false};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadWriteRead(std::string(reinterpret_cast<const char*>(data), size), XmlSaveIndent | XmlSaveBom, kTextOnly);
  return 0;
}
