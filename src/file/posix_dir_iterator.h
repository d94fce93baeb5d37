// The iterators of posix_dir (posix_dir.h) over 8-bit paths: a listing of a
// directory over readdir, and a single entry. Both answer every attribute
// query from lstat of the current entry, examined when first asked (the
// listing gives the file type from the directory entry when it can).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "file/dir.h"

// Answers every attribute query from lstat of the current entry.
class posix_stat_iterator : public i_dir::iterator {
 public:
  ~posix_stat_iterator() override = default;

  file_identifier* GetID() override;
  const Common::UChar* GetName() override;
  std::uint64_t GetSize() override;
  std::uint64_t GetAllocatedSize() override;
  std::int64_t GetModificationTime() override;
  std::int64_t GetChangeTime() override;
  std::int64_t GetAccessTime() override;
  std::uint32_t GetUnixMode() override;
  bool IsHidden() override;
  std::uint32_t GetUnixUid() override;
  std::uint32_t GetUnixGid() override;
  std::uint32_t GetLinkCount() override;
  std::uint32_t GetDeviceMajor() override;
  std::uint32_t GetDeviceMinor() override;
  std::uint64_t GetInode() override;
  // The target as stored in the link, at most 4095 bytes.
  const Common::UChar* ReadSymLink() override;

  // The 8-bit name of the current entry, or null.
  virtual const char* GetNameUtf8() = 0;
  // Examines the current entry.
  virtual void StatFile() = 0;

 protected:
  void DoStat(const std::string& path);
  void ForgetEntry();
  // The file type number of a mode.
  static std::uint32_t TypeOfMode(mode_t mode);
  // True when StatFile left a valid record.
  bool Examined() {
    StatFile();
    return !HasError() && statValid_;
  }

  std::unique_ptr<Common::UChar[]> nameCache_;
  std::unique_ptr<Common::UChar[]> linkCache_;
  bool statValid_ = false;
  struct stat64 stat_ {};
  std::string linkPath_;
  int linkState_ = 0;
};

// Walks the entries of a directory ("." and ".." left out); positioned on the
// first entry when made; the end is the sticky error 0x40002.
class posix_dir_iterator : public posix_stat_iterator {
 public:
  // Takes ownership of the stream.
  posix_dir_iterator(const std::string& directoryPath, DIR* stream);
  ~posix_dir_iterator() override;

  void Next() override;
  // From the directory entry without a system call when it gives the type.
  std::uint32_t GetFileType() override;
  const char* GetNameUtf8() override;
  void StatFile() override;

 private:
  std::string basePath_;
  DIR* stream_;
  bool hasCurrent_ = false;
  std::string currentName_;
  unsigned char currentType_ = DT_UNKNOWN;
};

// Stands for exactly one entry, examined once when made.
class posix_self_iterator : public posix_stat_iterator {
 public:
  explicit posix_self_iterator(const std::string& path);

  // A single entry cannot move: 0x4000E.
  void Next() override;
  std::uint32_t GetFileType() override;
  const char* GetNameUtf8() override { return name_.c_str(); }
  void StatFile() override;

 private:
  std::string name_;
};
