// In-memory files and a few helpers of the file library built on its
// interfaces.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/dir.h"

namespace Common {

// A growable byte buffer that behaves as a random-access read-write file.
// Any position may be set; reads outside the content give nothing, a write
// beyond the end first fills the gap with zero bytes. The file never grows
// beyond kMemoryFileLimit (1 GiB): writes there are cut short without an
// error, Truncate beyond it fails with 0x40003. Byte-range locks and control
// requests are not supported.
class MemoryFile : public rio_file {
 public:
  static constexpr std::int64_t kMemoryFileLimit = 0x40000000;
  // The content, or null when the file is empty; valid until the next change.
  virtual const unsigned char* GetData() = 0;
};

// An empty memory file, position 0.
std::unique_ptr<MemoryFile> CreateMemoryFile();

}  // namespace Common

// Makes the directory that `directory` stands for exist, creating its
// missing parents; success when it exists afterwards. Nothing is created when
// no existing ancestor is reached. `rights`, when given, are the access rights
// of the directory itself if it is created (parents get the default).
Common::Error CreateDirRecursive(rio_dir* directory, const access_rights* rights = nullptr);

// The inode flags of an entry (control request "GUFL"); `flags` is untouched
// when the entry cannot be opened.
Common::Error QueryInodeFlags(i_dir* directory, const Common::UChar* name, std::uint32_t& flags);

// Reference counting of directory-change listeners: the last release calls
// the listener's Dispose.
void AddRefListener(NotificationListener* listener);
void ReleaseListener(NotificationListener* listener);
