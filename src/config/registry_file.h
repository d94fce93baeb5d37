// Registry files: every first-level key of a configuration folder is one XML
// file holding its subkeys and values at any depth:
//
//   <registry name="Lumvarin">
//     <key name="Settings">
//       <value name="JwtKey" type="TBinaryValue">"YWJj"</value>
//
// A FileItem reads its file when the key is first opened (under a shared
// lock) and, when anything changed, writes it back on Flush or when it is
// destroyed (under an exclusive lock): it reads the file again, merges, and
// replaces the file atomically. The merge keeps what others wrote meanwhile:
// values this tree did not change take the version on disk, values it changed
// or added take its own, and entries it deleted, or others deleted, are gone.
//
// Reading never writes: a file that cannot be read or parsed is an error and
// stays untouched; only a missing (or empty) file counts as an empty key.
#pragma once

#include <memory>
#include <string>

#include "common/non_copyable.h"
#include "config/registry_item.h"
#include "file/file.h"

namespace Common::Registry {

// Opens one registry file for its FileItem. The files it hands out belong to
// the caller; releasing them releases their locks.
class FileAccessor : public NonCopyable {
 public:
  virtual ~FileAccessor() = default;
  // The file for reading, with a shared lock on its first byte.
  virtual Error OpenRead(std::unique_ptr<ri_file>& file) = 0;
  // The file for reading and writing, created when missing, with an
  // exclusive lock on its first byte.
  virtual Error OpenWrite(std::unique_ptr<rio_file>& file) = 0;
  // Replaces the contents of the file opened by OpenWrite (`locked`, still
  // held) with `bytes` so that readers see either the old or the new
  // document, never a part.
  virtual Error Replace(rio_file& locked, const std::string& bytes) = 0;
};

// The item of the first-level key `name` stored through `accessor`. Fails
// (0xBE0069, the file library's error as reason) when an existing file cannot
// be read or parsed. A read-only item never writes: Flush of a changed
// read-only item fails with 0xBE006B.
Error MakeFileItem(std::unique_ptr<FileAccessor> accessor, const UString& name, bool readOnly,
                   std::unique_ptr<Item>& item);

}  // namespace Common::Registry
