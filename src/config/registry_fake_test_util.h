// Test helper: registry files kept in memory, with the accessor's locking
// (one writer at a time) and the atomic replacement emulated.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/registry_file.h"
#include "config/registry_node.h"
#include "config/string_file_test_util.h"
#include "file/file.h"

namespace ConfigTesting {

struct FakeDisk {
  std::mutex mutex;
  std::mutex writeLock;  // the exclusive lock on byte 0
  bool exists = false;
  std::string bytes;
  int replaces = 0;
  Common::Error replaceError;  // returned by the next Replace when set

  void Store(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    exists = true;
    bytes = text;
  }
  std::string Load() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

// A file that holds the disk's write lock until it is released.
class LockedStringFile : public StringFile {
 public:
  LockedStringFile(std::string bytes, std::shared_ptr<FakeDisk> disk)
      : StringFile(std::move(bytes)), disk_(std::move(disk)) {}
  ~LockedStringFile() override { disk_->writeLock.unlock(); }

 private:
  std::shared_ptr<FakeDisk> disk_;
};

class FakeAccessor : public Common::Registry::FileAccessor {
 public:
  explicit FakeAccessor(std::shared_ptr<FakeDisk> disk) : disk_(std::move(disk)) {}

  Common::Error OpenRead(std::unique_ptr<ri_file>& file) override {
    std::lock_guard<std::mutex> write(disk_->writeLock);  // a reader waits for a writer
    std::lock_guard<std::mutex> lock(disk_->mutex);
    if (!disk_->exists)
      return Common::Error(FileErrors::kNotFound, FileErrors::Text(FileErrors::kNotFound), ERROR_LOCATION);
    file = std::make_unique<StringFile>(disk_->bytes);
    return Common::Error();
  }
  Common::Error OpenWrite(std::unique_ptr<rio_file>& file) override {
    disk_->writeLock.lock();
    std::lock_guard<std::mutex> lock(disk_->mutex);
    disk_->exists = true;
    file = std::make_unique<LockedStringFile>(disk_->bytes, disk_);
    return Common::Error();
  }
  Common::Error Replace(rio_file&, const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(disk_->mutex);
    if (disk_->replaceError.IsFailure()) return std::exchange(disk_->replaceError, Common::Error());
    disk_->bytes = bytes;
    ++disk_->replaces;
    return Common::Error();
  }

 private:
  std::shared_ptr<FakeDisk> disk_;
};

// A tree whose root is the first-level key `name` stored on `disk`.
inline Common::Error OpenFileTree(const std::shared_ptr<FakeDisk>& disk, const char16_t* name,
                                  std::unique_ptr<Common::RegKey>& key, bool readOnly = false) {
  std::unique_ptr<Common::Registry::Item> item;
  Common::Error error = Common::Registry::MakeFileItem(std::make_unique<FakeAccessor>(disk), name, readOnly, item);
  if (error.IsFailure()) return error;
  key = Common::Registry::MakeRootKey(std::move(item));
  return Common::Error();
}

}  // namespace ConfigTesting
