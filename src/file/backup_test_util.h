// In-memory stream provider and callback for tests of backup and restore:
// the provider keeps every stream that a backup writes and hands out queued
// chunks to a restore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/backup_context.h"
#include "file/backup_records.h"

// Little-endian bytes of an integer, for building records.
template <typename T>
std::string LeBytes(T value) {
  std::string bytes(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
  return bytes;
}

class MemoryBackupProvider : public BackupStreamProvider {
 public:
  struct Stream {
    std::int32_t kind = 0;
    std::vector<std::string> writes;  // one entry per Write
    std::string Bytes() const {
      std::string all;
      for (const auto& w : writes) all += w;
      return all;
    }
  };

  class MemoryStream : public BackupOutputStream {
   public:
    MemoryStream(MemoryBackupProvider& owner, std::size_t index) : owner_(owner), index_(index) {}
    void Write(std::unique_ptr<BackupBuffer>& buffer) override {
      if (owner_.failWriteKind == owner_.streams[index_].kind) {
        SetLastError(Common::Error(0x40003, u"write refused", ERROR_LOCATION));
        return;
      }
      owner_.streams[index_].writes.emplace_back(reinterpret_cast<const char*>(buffer->data + buffer->offset),
                                                 static_cast<std::size_t>(buffer->length));
    }

   private:
    MemoryBackupProvider& owner_;
    std::size_t index_;
  };

  std::unique_ptr<BackupOutputStream> CreateStream(std::int32_t kind) override {
    if (kind == nullForKind) return nullptr;
    streams.push_back(Stream{kind, {}});
    return std::make_unique<MemoryStream>(*this, streams.size() - 1);
  }

  std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) override {
    if (next_ >= chunks.size()) {
      if (failAtEnd.IsFailure()) SetLastError(failAtEnd);
      return nullptr;
    }
    const auto& chunk = chunks[next_++];
    kind = chunk.first;
    return std::make_unique<buf_ifile<unsigned char>>(reinterpret_cast<const unsigned char*>(chunk.second.data()),
                                                      static_cast<std::int64_t>(chunk.second.size()));
  }

  // Forgets every stream, chunk and setting.
  void Reset() {
    streams.clear();
    chunks.clear();
    nullForKind = failWriteKind = -1;
    failAtEnd = Common::NoError;
    next_ = 0;
    ResetLastError();
  }

  // The written streams as chunks to restore.
  void StreamsToChunks() {
    for (const Stream& s : streams) chunks.emplace_back(static_cast<std::uint8_t>(s.kind), s.Bytes());
  }
  void Add(std::uint8_t kind, std::string bytes) { chunks.emplace_back(kind, std::move(bytes)); }
  const Stream* Find(std::int32_t kind) const {
    for (const Stream& s : streams) {
      if (s.kind == kind) return &s;
    }
    return nullptr;
  }
  std::vector<std::int32_t> Kinds() const {
    std::vector<std::int32_t> kinds;
    for (const Stream& s : streams) kinds.push_back(s.kind);
    return kinds;
  }

  std::vector<Stream> streams;
  std::vector<std::pair<std::uint8_t, std::string>> chunks;
  std::int32_t nullForKind = -1;    // CreateStream answers null for this kind
  std::int32_t failWriteKind = -1;  // writes to streams of this kind fail
  Common::Error failAtEnd;          // set before NextChunk answers null

 private:
  std::size_t next_ = 0;
};

class TestBackupCallback : public BackupCallback {
 public:
  void Progress(std::uint64_t bytes) override { progress.push_back(bytes); }
  bool IsCancelled() override { return ++checks > cancelAfter; }
  int Ask(const Common::Error& error, const Common::UChar*) override {
    questions.push_back(error.GetCode());
    return answer;
  }

  int cancelAfter = 1 << 30;  // IsCancelled answers true from this many checks on
  int checks = 0;
  int answer = kBackupAnswerFail;
  std::vector<std::uint64_t> progress;
  std::vector<std::uint32_t> questions;
};

// A UnixInfoRecord of the plain 20-byte form.
inline std::string UnixInfoBytes(std::uint32_t type, std::uint32_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0) {
  return LeBytes<std::uint32_t>(20) + LeBytes(type) + LeBytes(uid) + LeBytes(gid) + LeBytes(mode);
}
// The 28-byte record of a device.
inline std::string DeviceInfoBytes(std::uint32_t type, std::uint32_t mode, std::uint32_t major, std::uint32_t minor) {
  return LeBytes<std::uint32_t>(28) + UnixInfoBytes(type, mode).substr(4) + LeBytes(major) + LeBytes(minor);
}

// One XattrRecord.
inline std::string XattrBytes(const std::string& name, const std::string& value) {
  return LeBytes(static_cast<std::uint16_t>(name.size() + 1)) + LeBytes<std::uint64_t>(value.size()) + name +
         std::string(1, '\0') + value;
}

// One stream of the Win32 backup format: header, name, body.
inline std::string Win32Stream(std::uint32_t id, const std::string& body, const std::string& name = "") {
  return LeBytes(id) + LeBytes<std::uint32_t>(0) + LeBytes<std::uint64_t>(body.size()) +
         LeBytes<std::uint32_t>(name.size()) + name + body;
}
inline std::string SparseBlock(std::uint64_t offset, const std::string& data) {
  return Win32Stream(BackupRecords::kWin32SparseBlock, LeBytes(offset) + data);
}
