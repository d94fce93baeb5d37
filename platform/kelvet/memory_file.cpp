#include "platform/kelvet/memory_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/kelvet/unshared_file_methods.h"

namespace Kelvet {

namespace {

// The bytes of one file: [0, size) is always written or zero-filled.
class Contents {
 public:
  explicit Contents(bool statementJournal) : statementJournal_(statementJournal) {}

  // As a file is read: a read past the end gives zeros and SHORT_READ.
  int Read(void* buffer, int amount, sqlite3_int64 offset) const {
    char* out = static_cast<char*>(buffer);
    const sqlite3_int64 available = std::clamp<sqlite3_int64>(size_ - offset, 0, amount);
    ForEachPart(offset, available, [&](char* block, std::size_t length) {
      std::memcpy(out, block, length);
      out += length;
    });
    if (available == amount) return SQLITE_OK;
    std::memset(out, 0, static_cast<std::size_t>(amount - available));
    return SQLITE_IOERR_SHORT_READ;
  }

  // A write past the end fills the gap with zeros.
  int Write(const void* buffer, int amount, sqlite3_int64 offset) {
    if (statementJournal_ && offset == 0) Restart();
    if (!Reserve(offset + amount)) return SQLITE_NOMEM;
    if (offset > size_) Fill(size_, offset - size_);
    const char* in = static_cast<const char*>(buffer);
    ForEachPart(offset, amount, [&](char* block, std::size_t length) {
      std::memcpy(block, in, length);
      in += length;
    });
    size_ = std::max(size_, offset + amount);
    return SQLITE_OK;
  }

  // Shrinks, or grows with zeros; the blocks stay for the next writes.
  int Truncate(sqlite3_int64 size) {
    if (size > size_) {
      if (!Reserve(size)) return SQLITE_NOMEM;
      Fill(size_, size - size_);
    }
    size_ = size;
    return SQLITE_OK;
  }

  sqlite3_int64 Size() const { return size_; }

 private:
  static constexpr std::size_t kBlock = 64 << 10;
  // The blocks a statement journal keeps from one savepoint to the next: as
  // many as a call of a small object needs, so that hundreds of open batches
  // hold no more than that each.
  static constexpr std::size_t kKeptBlocks = 2;

  // A statement journal is written from its start again only once no
  // savepoint needs what it holds: its bytes are dropped, and its blocks
  // beyond the kept ones given back.
  void Restart() {
    if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
    size_ = 0;
  }

  bool Reserve(sqlite3_int64 size) {
    const std::size_t blocks = (static_cast<std::size_t>(size) + kBlock - 1) / kBlock;
    try {
      while (blocks_.size() < blocks) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void Fill(sqlite3_int64 offset, sqlite3_int64 length) {
    ForEachPart(offset, length, [](char* block, std::size_t part) { std::memset(block, 0, part); });
  }

  // Calls `visit(pointer, length)` for each block's part of [offset,
  // offset + length), in order; the blocks are there.
  template <typename Visit>
  void ForEachPart(sqlite3_int64 offset, sqlite3_int64 length, Visit&& visit) const {
    auto at = static_cast<std::size_t>(offset);
    auto left = static_cast<std::size_t>(std::max<sqlite3_int64>(length, 0));
    while (left > 0) {
      const std::size_t inBlock = at % kBlock;
      const std::size_t part = std::min(left, kBlock - inBlock);
      visit(blocks_[at / kBlock].get() + inBlock, part);
      at += part;
      left -= part;
    }
  }

  const bool statementJournal_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  sqlite3_int64 size_ = 0;
};

struct MemoryFile {
  sqlite3_file base;
  Contents* contents;  // owned; freed by Close
};

Contents& Of(sqlite3_file* file) { return *reinterpret_cast<MemoryFile*>(file)->contents; }

int Close(sqlite3_file* file) {
  MemoryFile* f = reinterpret_cast<MemoryFile*>(file);
  delete f->contents;
  f->contents = nullptr;
  return SQLITE_OK;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) { return Of(f).Read(buffer, amount, offset); }
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return Of(f).Write(buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Of(f).Truncate(size); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  *size = Of(f).Size();
  return SQLITE_OK;
}

// One connection owns each temporary file.
constexpr sqlite3_io_methods kMemoryMethods = UnsharedFileMethods(Close, Read, Write, Truncate, FileSize);

}  // namespace

bool IsTemporaryFile(const char* name, int flags) {
  constexpr int kTemporary =
      SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL;
  return name == nullptr || (flags & kTemporary) != 0;
}

std::size_t MemoryFileBytes() { return sizeof(MemoryFile); }

int OpenMemoryFile(sqlite3_file* file, int flags) {
  Contents* contents = new (std::nothrow) Contents((flags & SQLITE_OPEN_SUBJOURNAL) != 0);
  if (contents == nullptr) {
    file->pMethods = nullptr;  // nothing for SQLite to close
    return SQLITE_NOMEM;
  }
  new (file) MemoryFile{{&kMemoryMethods}, contents};
  return SQLITE_OK;
}

}  // namespace Kelvet
