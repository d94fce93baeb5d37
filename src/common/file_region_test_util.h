// Test helpers for writers of file regions: a file in memory holding given
// bytes, regions of it, and the bytes a region holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_region.h"

namespace Common::Testing {

class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("region", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::pwrite(fd_, bytes.data(), bytes.size(), 0));
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int Descriptor() const { return fd_; }

 private:
  const int fd_;
};

class MemoryFileRegion final : public FileRegion {
 public:
  MemoryFileRegion(std::shared_ptr<const MemoryFile> file, std::vector<Extent> extents)
      : file_(std::move(file)), extents_(std::move(extents)) {}
  int Descriptor() const override { return file_->Descriptor(); }
  std::span<const Extent> Extents() const override { return extents_; }

 private:
  const std::shared_ptr<const MemoryFile> file_;
  const std::vector<Extent> extents_;
};

// The bytes of the region's extents, in order, as its file holds them now.
inline std::string ReadRegion(const FileRegion& region) {
  std::string bytes;
  for (const FileRegion::Extent& extent : region.Extents()) {
    std::string part(extent.length, '\0');
    EXPECT_EQ(static_cast<ssize_t>(extent.length),
              ::pread(region.Descriptor(), part.data(), extent.length, static_cast<off_t>(extent.offset)));
    bytes += part;
  }
  return bytes;
}

}  // namespace Common::Testing
