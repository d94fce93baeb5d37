// Fuzzes the binary XML readers (the input follows "BXML") and, on success,
// the binary writer.
#include "xml_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadWriteRead("BXML" + std::string(reinterpret_cast<const char*>(data), size), XmlSaveBinary, XmlReadLimits());
  return 0;
}
