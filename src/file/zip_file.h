// A read-only directory over a ZIP archive.
//
// zip_file_impl lists the entries of a ZIP archive that lies anywhere inside a
// random-access input file (the end record is searched for backwards from the
// end, so data may follow the archive), finds an entry by name and opens it as
// a sized input file yielding the entry's bytes, stored (method 0) or deflated
// (method 8), with the CRC-32 checked once the last byte has been delivered.
// One disk and the classic 32-bit fields only (no ZIP64).
//
// The archive is one flat directory: entry names may contain '/'. Name lookup
// folds 'a'..'z' to upper case and takes '\' in the asked name as '/'; the first
// match in central directory order wins, and an absent name leaves 0x40002
// "The end of the file has been reached." as the directory's last error.
//
// Every directory object, iterator, identifier and entry reader of one archive
// shares its state (input file, central directory); the state lives while any
// of them does. All use of the input file is serialised by the state's mutex,
// so entry readers of one archive may be read from different threads. Lengths
// and offsets read from the archive are checked before use: a malformed
// archive gives 0x4000D "The file is corrupted.", never a read outside it.
#pragma once

#include <memory>

#include "file/dir.h"

struct zip_file_state;

class zip_file_impl : public si_dir {
 public:
  // Takes the input file over and reads the central directory. The object
  // always exists afterwards; a failure is its last error, and then every
  // listing or lookup fails.
  explicit zip_file_impl(std::unique_ptr<ri_file> file);
  ~zip_file_impl() override;

  // By name: GetIterator(name), then OpenI(iterator). The returned reader may
  // hold its own error (unsupported method, bad local header): test it.
  ri_file* OpenI(const Common::UChar* name, int noLock) override;
  ri_file* OpenI(iterator* entry, int noLock) override;
  ri_file* OpenI(const file_identifier* id, int noLock) override;
  // Only "." (another directory object on the same archive); no sub-directories.
  i_dir* OpenDir(const Common::UChar* name) override;
  i_dir* OpenDir(iterator* entry) override;
  i_dir* OpenDir(const file_identifier* id) override;
  // Another directory object on the same archive; `*name` is left as it is.
  i_dir* OpenDirOfFile(const Common::UChar** name) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const Common::UChar* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  // 0 for this very object, else 2.
  int CompareDir(i_dir* other) override;
  // 0 when both name the same entry, else 1.
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;

 private:
  explicit zip_file_impl(std::shared_ptr<zip_file_state> state);
  ri_file* OpenEntry(const std::shared_ptr<zip_file_state>& state, std::size_t header);

  std::shared_ptr<zip_file_state> state_;
};

// The archive over `file`, or null (the file then destroyed) when no valid
// central directory is found.
std::unique_ptr<zip_file_impl> CreateZipDir(std::unique_ptr<ri_file> file);
