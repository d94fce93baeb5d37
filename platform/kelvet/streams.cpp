// Item streams: chunked storage with holes, a write-behind buffer for the chunk
// being filled, and reads in pieces.
#include <algorithm>
#include <cstring>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"

using namespace Kelvet;

namespace Kelvet {

namespace {

// The buffer of a chunk begun with a piece up to this size grows as pieces
// come: a small binary (a vCard) needs no room for a whole chunk.
constexpr uint64_t kSmallPiece = 64 << 10;

}  // namespace

WriteStream::WriteStream(std::shared_ptr<Archive> archive, int64_t content, int id, uint64_t size)
    : archive_(std::move(archive)), content_(content), id_(id), size_(size) {
  archive_->Register(this);
}

WriteStream::~WriteStream() { archive_->Unregister(this); }

void WriteStream::Flush() {
  if (!bufferDirty_ && !sizeDirty_) return;
  WriteScope scope(*archive_);
  RequireStream();
  if (bufferDirty_) archive_->StoreChunk(content_, id_, static_cast<uint64_t>(bufferIndex_), buffer_, growth_);
  if (sizeDirty_) archive_->SetStreamSize(content_, id_, size_);
  scope.Done(bufferDirty_ ? buffer_.size() : 0);
  if (bufferDirty_) growth_.unchanged = buffer_.size();
  bufferDirty_ = false;
  sizeDirty_ = false;
  storedGeneration_ = archive_->WriteGeneration();
}

bool WriteStream::HoldsPartOfAnUpload() const {
  return bufferDirty_ && bufferIndex_ >= 0 && buffer_.size() > kSmallPiece && buffer_.size() < AR_CHUNK_SIZE;
}

void WriteStream::Detach() { archive_ = std::shared_ptr<Archive>(std::shared_ptr<Archive>(), archive_.get()); }

void WriteStream::Attach(std::shared_ptr<Archive> archive) { archive_ = std::move(archive); }

void Archive::FlushWrites() {
  FlushOpenWrites();
  StoreParked();
}

void Archive::FlushWritesFor(int64_t content, int stream) {
  FlushOpenWrites();
  if (parked_ && parked_->Writes(content, stream)) StoreParked();
}

void Archive::FlushOpenWrites() {
  for (WriteStream* w : writeStreams_)
    if (w != parked_.get()) w->Flush();
}

bool Archive::Park(std::unique_ptr<WriteStream>& stream) {
  if (!cipher_ || batchLost_ || !stream->HoldsPartOfAnUpload()) return false;
  // Two streams of one stream store their chunks in the order they close.
  for (const WriteStream* other : writeStreams_)
    if (other != stream.get() && other->Writes(stream->Content(), stream->Id())) return false;
  StoreParked();
  stream->Detach();
  parked_ = std::move(stream);
  return true;
}

std::unique_ptr<WriteStream> Archive::Unpark(int64_t content, int stream) {
  if (!parked_ || !parked_->Writes(content, stream)) return nullptr;
  return std::move(parked_);
}

void Archive::StoreParked() {
  if (!parked_) return;
  // Taken out first: a failure that loses the batch forgets the parked stream.
  std::unique_ptr<WriteStream> stream = std::move(parked_);
  try {
    stream->Close();
  } catch (...) {
    if (!batchLost_) parked_ = std::move(stream);  // to be stored later
    throw;
  }
}

void Archive::ForgetParked() { parked_.reset(); }

void WriteStream::Close() {
  Flush();
  LeaveChunk();
}

void WriteStream::LeaveChunk() {
  if (bufferIndex_ < 0 || bufferDirty_ || buffer_.empty() || buffer_.size() >= AR_CHUNK_SIZE) return;
  if (storedGeneration_ != archive_->WriteGeneration()) return;  // stored before a change since
  archive_->KeepChunk(content_, id_, static_cast<uint64_t>(bufferIndex_), std::move(buffer_));
  bufferIndex_ = -1;
  buffer_.clear();
}

// The item may have been replaced or its slice removed since the stream was
// opened: its bytes would then be stored for nothing.
void WriteStream::RequireStream() {
  if (!archive_->StreamSize(content_, id_)) Fail(AR_ERR_NOT_FOUND);
}

void WriteStream::Write(uint64_t offset, const char* data, uint64_t length) {
  if (length == 0) return;
  if (offset + length < offset) Fail(AR_ERR_INVALID);
  while (length > 0) {
    uint64_t index = offset / AR_CHUNK_SIZE;
    uint64_t inChunk = offset % AR_CHUNK_SIZE;
    uint64_t n = std::min(length, AR_CHUNK_SIZE - inChunk);
    if (static_cast<int64_t>(index) != bufferIndex_) {
      Flush();
      if (n == AR_CHUNK_SIZE) {
        // A whole chunk goes straight to the file with the new size.
        uint64_t newSize = std::max(size_, offset + n);
        WriteScope scope(*archive_);
        RequireStream();
        archive_->StoreChunk(content_, id_, index, std::string_view(data, n));
        if (newSize != size_) archive_->SetStreamSize(content_, id_, newSize);
        scope.Done(n);
        size_ = newSize;
        offset += n;
        data += n;
        length -= n;
        continue;
      }
      buffer_.clear();
      bufferIndex_ = -1;
      const uint64_t begin = index * AR_CHUNK_SIZE;
      const uint64_t stored = size_ > begin ? std::min(size_ - begin, AR_CHUNK_SIZE) : 0;
      // A chunk filled piece by piece gets its whole room at once, so that
      // neither loading it nor appending to it moves the bytes buffered; and
      // its place in the data file leaves room for it to grow.
      const bool inPieces = std::max(stored, inChunk + n) > kSmallPiece;
      if (inPieces) buffer_.reserve(AR_CHUNK_SIZE);
      if (stored > 0) archive_->LoadChunk(content_, id_, index, buffer_);
      if (inPieces) buffer_.reserve(AR_CHUNK_SIZE);  // a kept chunk comes with the room it had
      bufferIndex_ = static_cast<int64_t>(index);
      growth_ = {buffer_.size(), inPieces ? AR_CHUNK_SIZE : 0};
    }
    if (inChunk == buffer_.size()) {
      buffer_.append(data, n);  // pieces in order: copied once, nothing zeroed first
    } else {
      if (buffer_.size() < inChunk + n) buffer_.resize(inChunk + n, '\0');
      std::memcpy(buffer_.data() + inChunk, data, n);
      growth_.unchanged = std::min(growth_.unchanged, inChunk);
    }
    bufferDirty_ = true;
    if (offset + n > size_) {
      size_ = offset + n;
      sizeDirty_ = true;
    }
    offset += n;
    data += n;
    length -= n;
  }
}

void WriteStream::SetSize(uint64_t size) {
  if (size >= size_) {
    // Growing moves no byte: the size is stored with the buffered chunk, which
    // stays buffered (the first piece of an upload declares the whole size).
    RequireStream();
    if (size > size_) {
      size_ = size;
      sizeDirty_ = true;
    }
    return;
  }
  Flush();
  bufferIndex_ = -1;
  buffer_.clear();
  WriteScope scope(*archive_);
  RequireStream();
  // Cut: whole chunks past the end go, the last one is shortened.
  uint64_t keep = (size + AR_CHUNK_SIZE - 1) / AR_CHUNK_SIZE;
  archive_->DropChunks(content_, id_, keep);
  if (size % AR_CHUNK_SIZE) {
    std::string last;
    uint64_t index = size / AR_CHUNK_SIZE;
    if (archive_->LoadChunk(content_, id_, index, last) && last.size() > size % AR_CHUNK_SIZE) {
      last.resize(size % AR_CHUNK_SIZE);
      archive_->StoreChunk(content_, id_, index, last);
    }
  }
  archive_->SetStreamSize(content_, id_, size);
  scope.Done();
  size_ = size;
  sizeDirty_ = false;
}

}  // namespace Kelvet

namespace {
Archive* Of(remote_item* i) { return i ? i->archive.get() : nullptr; }
Archive* Of(remote_stream* s) { return s ? s->archive.get() : nullptr; }
}  // namespace

int remote_archive_item_get_write_stream(remote_item* item, uint8_t id, remote_stream** out) {
  if (!out) return AR_ERR_INVALID;
  *out = nullptr;
  return Guarded(Of(item), true, [&] {
    if (!item->writable) return AR_ERR_READONLY;
    Archive& a = *item->archive;
    a.RequireUnlocked();
    int64_t content = item->version.content;
    WriteScope scope(a);
    Statement(a.db(), "INSERT OR IGNORE INTO streams(content, stream, size) VALUES(?1, ?2, 0)")
        .Bind(1, content)
        .Bind(2, int64_t{id})
        .Run();
    scope.Done();
    auto stream = std::make_unique<remote_stream>();
    stream->archive = item->archive;
    stream->content = content;
    stream->id = id;
    // The parked stream of this stream goes on; else another write stream of
    // this handle may hold newer bytes of it.
    a.FlushOpenWrites();
    stream->writer = a.Unpark(content, id);
    if (stream->writer) {
      stream->writer->Attach(item->archive);
    } else {
      uint64_t size = a.StreamSize(content, id).value_or(0);
      stream->writer = std::make_unique<WriteStream>(item->archive, content, id, size);
    }
    *out = stream.release();
    return AR_OK;
  });
}

int remote_archive_item_get_read_stream(remote_item* item, uint8_t id, remote_stream** out) {
  if (!out) return AR_ERR_INVALID;
  *out = nullptr;
  return Guarded(Of(item), true, [&] {
    Archive& a = *item->archive;
    a.RequireUnlocked();
    a.FlushWritesFor(item->version.content, id);
    ReadScope scope(a);
    const std::optional<uint64_t> size = a.StreamSize(item->version.content, id);
    if (!size) return AR_ERR_NOT_FOUND;
    auto stream = std::make_unique<remote_stream>();
    stream->archive = item->archive;
    stream->content = item->version.content;
    stream->id = id;
    stream->describedSize = *size;
    *out = stream.release();
    return AR_OK;
  });
}

int remote_archive_stream_write(remote_stream* stream, uint64_t offset, const void* data, uint64_t length, int flags) {
  if (!stream || (!data && length) || flags != 0) return AR_ERR_INVALID;
  return Guarded(Of(stream), true, [&] {
    if (!stream->writer) return AR_ERR_READONLY;
    stream->writer->Write(offset, static_cast<const char*>(data), length);
    return AR_OK;
  });
}

int remote_archive_stream_set_size(remote_stream* stream, uint64_t size) {
  return Guarded(Of(stream), true, [&] {
    if (!stream->writer) return AR_ERR_READONLY;
    stream->writer->SetSize(size);
    return AR_OK;
  });
}

int remote_archive_stream_get_size(remote_stream* stream, uint64_t* size) {
  if (!size) return AR_ERR_INVALID;
  return Guarded(Of(stream), true, [&] {
    if (stream->writer) {
      *size = stream->writer->Size();
      return AR_OK;
    }
    stream->archive->FlushWritesFor(stream->content, stream->id);
    ReadScope scope(*stream->archive);
    auto s = stream->archive->StreamSize(stream->content, stream->id);
    if (!s) return AR_ERR_NOT_FOUND;
    *size = *s;
    return AR_OK;
  });
}

uint64_t remote_archive_stream_described_size(const remote_stream* stream) {
  return stream ? stream->describedSize : 0;
}

int remote_archive_stream_read(remote_stream* stream, uint64_t offset, void* dest, uint32_t count, uint32_t* done) {
  if (!stream || (!dest && count) || !done) return AR_ERR_INVALID;
  *done = 0;
  return Guarded(Of(stream), true, [&] {
    Archive& a = *stream->archive;
    a.RequireUnlocked();
    a.FlushWritesFor(stream->content, stream->id);
    ReadScope scope(a);  // one snapshot (and one check of the file header) for the whole read
    // The stream's size comes with the place of the first chunk read.
    ChunkRef ref;
    auto size = a.StreamSizeWithChunk(stream->content, stream->id, offset / AR_CHUNK_SIZE, ref);
    if (!size) return AR_ERR_NOT_FOUND;
    if (offset >= *size) return AR_OK;
    uint64_t total = std::min<uint64_t>(count, *size - offset);
    char* out = static_cast<char*>(dest);
    bool encrypted = a.EncryptionAlgorithm() != AR_ENCR_NONE;
    uint64_t got = 0;
    while (got < total) {
      uint64_t position = offset + got;
      uint64_t index = position / AR_CHUNK_SIZE;
      uint64_t inChunk = position % AR_CHUNK_SIZE;
      uint64_t n = std::min(total - got, AR_CHUNK_SIZE - inChunk);
      if (got > 0) ref = a.FindChunk(stream->content, stream->id, index);
      uint64_t length;
      if (encrypted) {
        // A sealed chunk opens only whole: a read of a whole chunk opens it
        // into the caller's buffer; otherwise it is kept for the next read.
        bool cached =
            stream->cachedIndex == static_cast<int64_t>(index) && stream->cachedGeneration == a.WriteGeneration();
        bool direct = false;
        if (!cached) {
          stream->cachedIndex = -1;
          Wipe(stream->cached);
          length = a.OpenChunk(ref, stream->content, stream->id, index, out + got, inChunk == 0 ? n : 0, stream->cached,
                               direct);
          if (!direct) {
            stream->cachedIndex = static_cast<int64_t>(index);
            stream->cachedGeneration = a.WriteGeneration();
          }
        }
        if (!direct) {
          length = stream->cached.size();
          if (inChunk < length) std::memcpy(out + got, stream->cached.data() + inChunk, std::min(n, length - inChunk));
        }
      } else {
        length = a.ReadChunkPart(ref, stream->content, stream->id, index, inChunk, out + got, n);
      }
      // Bytes past the stored part of a chunk are a hole: zeros.
      uint64_t stored = inChunk < length ? std::min(n, length - inChunk) : 0;
      if (stored < n) std::memset(out + got + stored, 0, n - stored);
      got += n;
    }
    *done = static_cast<uint32_t>(got);
    return AR_OK;
  });
}

int remote_archive_stream_close(remote_stream* stream) {
  if (!stream) return AR_OK;
  int status = AR_OK;
  if (Archive* a = Of(stream)) {
    Platform::MutexLock lock(a->mutex);
    if (stream->writer && a->IsOpen())
      status = GuardedNoLock([&] {
        if (!a->Park(stream->writer)) stream->writer->Close();
        return AR_OK;
      });
    stream->writer.reset();  // (unless parked) unregisters under the archive's lock
    Wipe(stream->cached);
  }
  delete stream;
  return status;
}
