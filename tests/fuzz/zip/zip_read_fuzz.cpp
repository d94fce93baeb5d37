// Feeds any bytes to the ZIP reader as an archive: lists every entry, finds it
// again by its name in upper case, and reads it in small pieces.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "file/zip_file.h"

namespace {

// Enough to pass any entry a small input can inflate to, without letting one
// input run for long.
constexpr std::size_t kReadLimit = 8 << 20;

void ReadEntry(ri_file* file) {
  if (!file) return;
  std::unique_ptr<ri_file> owner(file);
  unsigned char buffer[4096];
  std::size_t total = 0;
  while (total < kReadLimit) {
    std::size_t got = 0;
    owner->Read(buffer, sizeof buffer, got);
    if (got == 0 || owner->HasError()) break;
    total += got;
  }
  owner->GetSize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dir = CreateZipDir(std::make_unique<buf_ifile<unsigned char>>(data, static_cast<std::int64_t>(size)));
  if (!dir) return 0;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  for (int entries = 0; it && !it->HasError() && entries < 1000; ++entries, it->Next()) {
    Common::UString upper = it->GetName();
    for (auto& c : upper) {
      if (c >= u'a' && c <= u'z') c = static_cast<Common::UChar>(c - 32);
    }
    ReadEntry(dir->OpenI(upper.c_str(), 0));
    ReadEntry(dir->OpenI(it.get(), 0));
    it->GetSize();
    it->GetAllocatedSize();
  }
  return 0;
}
