// The chunk store: the stored (sealed when encrypted) chunks of each stream,
// in the data file or, for format 1, in the database; and stream sizes.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/engine.h"

namespace Kelvet {

// Finds, writes and drops chunks by content, stream and idx: an extents row points into the data
// file, a chunks row holds the bytes itself. StoreChunk seals the data if there is a cipher, then
// grows the chunk in place or writes a new range and repoints its row. FindChunk turns the three
// ids into a ChunkRef, which ReadStored, OpenChunk and ReadChunkPart follow, so a ref must still
// be current when it is used. LoadChunk does both steps, after trying the one opened chunk in
// kept_. The members sealed_ and stored_ are scratch buffers that the next seal or read
// overwrites.
void Archive::StoreChunk(int64_t content, int stream, uint64_t idx, std::string_view data, ChunkGrowth growth) {
  ChunksChanged();
  if (cipher_) {
    cipher_->SealInto(content, stream, idx, data, sealed_);
    data = sealed_;
    growth = {};  // a sealed chunk changes whole
  } else if (EncryptionAlgorithm() != AR_ENCR_NONE) {
    Fail(AR_ERR_ENCRYPTED);
  }
  if (!data_) Fail(AR_ERR_READONLY);
  // Reached only by plain data: a sealed empty chunk still has its nonce and tag, so it is stored
  // like others.
  if (data.empty()) {
    DropChunks(content, stream, idx, idx);  // an empty chunk is a hole
    return;
  }
  ChunkRef old = FindChunk(content, stream, idx);
  // A chunk filled piece by piece grows where it is: its stored bytes stay as
  // the committed row knows them, so a lost batch still finds them.
  if (old.where == ChunkRef::kFile && growth.unchanged >= old.size && data.size() > old.size &&
      ClaimAt(old.pos + old.size, data.size() - old.size)) {
    // Only the tail is written. With 100 bytes stored at 1000 and 150 bytes of data, 50 bytes are
    // claimed and written at 1100; pos stays and the row's size becomes 150.
    data_->Write(old.pos + old.size, data.substr(old.size));
    Statement(db(), "UPDATE extents SET size=?4 WHERE content=?1 AND stream=?2 AND idx=?3")
        .Bind(1, content)
        .Bind(2, int64_t{stream})
        .Bind(3, static_cast<int64_t>(idx))
        .Bind(4, static_cast<int64_t>(data.size()))
        .Run();
    return;
  }
  // The new bytes are placed and written while the old chunk still holds its range, so they cannot
  // land on top of it.
  uint64_t pos = Allocate(data.size(), growth.room);
  data_->Write(pos, data);
  FreeChunk(old);
  // A chunk must not stay in both tables: FindChunk looks in extents first, and the old inline row
  // would lie hidden behind the new one.
  if (old.where == ChunkRef::kInline)
    Statement(db(), "DELETE FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3")
        .Bind(1, content)
        .Bind(2, int64_t{stream})
        .Bind(3, static_cast<int64_t>(idx))
        .Run();
  Statement(db(), "INSERT OR REPLACE INTO extents(content, stream, idx, pos, size) VALUES(?1, ?2, ?3, ?4, ?5)")
      .Bind(1, content)
      .Bind(2, int64_t{stream})
      .Bind(3, static_cast<int64_t>(idx))
      .Bind(4, static_cast<int64_t>(pos))
      .Bind(5, static_cast<int64_t>(data.size()))
      .Run();
}

// Both ends of the range are included, and a negative stream means all streams of the content.
void Archive::DropChunks(int64_t content, int stream, uint64_t first, uint64_t last) {
  ChunksChanged();
  // SQLite integers are signed. A last of UINT64_MAX, meaning up to the end, would turn into -1
  // without the clamp, and BETWEEN would match nothing.
  const int64_t s = stream, lo = static_cast<int64_t>(first),
                hi = static_cast<int64_t>(std::min<uint64_t>(last, INT64_MAX));
  // The ranges are collected first, so that the query is over before FreeRange and the DELETE run.
  // They must be read before the rows go, as only the rows know them.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    Statement q(db(),
                "SELECT pos, size FROM extents WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4");
    q.Bind(1, content).Bind(2, s).Bind(3, lo).Bind(4, hi);
    while (q.Step()) ranges.emplace_back(static_cast<uint64_t>(q.Int(0)), static_cast<uint64_t>(q.Int(1)));
  }
  for (auto [pos, size] : ranges) FreeRange(pos, size);
  if (!ranges.empty())
    Statement(db(), "DELETE FROM extents WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4")
        .Bind(1, content)
        .Bind(2, s)
        .Bind(3, lo)
        .Bind(4, hi)
        .Run();
  if (inlineChunks_)
    Statement(db(), "DELETE FROM chunks WHERE content=?1 AND (?2<0 OR stream=?2) AND idx BETWEEN ?3 AND ?4")
        .Bind(1, content)
        .Bind(2, s)
        .Bind(3, lo)
        .Bind(4, hi)
        .Run();
}

ChunkRef Archive::FindChunk(int64_t content, int stream, uint64_t idx) {
  ChunkRef ref;
  if (!firstFormat_) {
    Statement s(db(), "SELECT pos, size FROM extents WHERE content=?1 AND stream=?2 AND idx=?3");
    s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
    if (s.Step()) {
      ref.where = ChunkRef::kFile;
      ref.pos = static_cast<uint64_t>(s.Int(0));
      ref.size = static_cast<uint64_t>(s.Int(1));
      return ref;
    }
  }
  if (inlineChunks_) {
    Statement s(db(), "SELECT length(data) FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
    s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
    if (s.Step()) {
      ref.where = ChunkRef::kInline;
      ref.size = static_cast<uint64_t>(s.Int(0));
    }
  }
  return ref;
}

// An empty result means there is no such stream. A stream whose chunk is a hole still gives its
// size, because the LEFT JOIN keeps the row with a null pos.
std::optional<uint64_t> Archive::StreamSizeWithChunk(int64_t content, int stream, uint64_t idx, ChunkRef& ref) {
  ref = ChunkRef{};
  // The first format's database has no extents table, so the join below could not run there.
  if (firstFormat_) {
    std::optional<uint64_t> size = StreamSize(content, stream);
    if (size) ref = FindChunk(content, stream, idx);
    return size;
  }
  Statement s(db(),
              "SELECT s.size, e.pos, e.size FROM streams s LEFT JOIN extents e"
              " ON e.content=s.content AND e.stream=s.stream AND e.idx=?3 WHERE s.content=?1 AND s.stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(s.Int(0));
  if (!s.IsNull(1)) {
    ref.where = ChunkRef::kFile;
    ref.pos = static_cast<uint64_t>(s.Int(1));
    ref.size = static_cast<uint64_t>(s.Int(2));
  } else if (inlineChunks_) {
    ref = FindChunk(content, stream, idx);
  }
  return size;
}

bool Archive::ReadStored(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, std::string& buffer) {
  switch (ref.where) {
    case ChunkRef::kHole: return false;
    case ChunkRef::kFile:
      buffer.resize(ref.size);
      data_->Read(ref.pos, buffer.data(), ref.size);
      return true;
    case ChunkRef::kInline: {
      Statement s(db(), "SELECT data FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
      s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
      if (!s.Step()) return false;
      // The view points into the statement's row, so the bytes are copied before the statement
      // ends.
      std::string_view stored = s.Blob(0);
      buffer.assign(stored.data(), stored.size());
      return true;
    }
  }
  return false;
}

bool Archive::LoadChunk(int64_t content, int stream, uint64_t idx, std::string& out) {
  if (kept_ && kept_->content == content && kept_->stream == stream && kept_->idx == idx) {
    // The kept chunk serves one load: the swap hands its bytes over without a copy, and out's
    // former bytes go into kept_ to be dropped.
    out.swap(kept_->plain);
    DropKeptChunk();  // with what out held before
    return true;
  }
  const ChunkRef ref = FindChunk(content, stream, idx);
  // A plain chunk is read straight into `out` (into the room it has).
  if (EncryptionAlgorithm() == AR_ENCR_NONE) return ReadStored(ref, content, stream, idx, out);
  if (!ReadStored(ref, content, stream, idx, stored_)) return false;
  // Checked after the read, so a hole is reported as missing even without a key.
  if (!cipher_) Fail(AR_ERR_ENCRYPTED);
  out = cipher_->Open(content, stream, idx, stored_);
  return true;
}

void Archive::KeepChunk(int64_t content, int stream, uint64_t idx, std::string&& plain) {
  // Only one chunk is kept; the former one goes through DropKeptChunk so that it is wiped where
  // needed.
  DropKeptChunk();
  kept_.emplace(KeptChunk{content, stream, idx, std::move(plain)});
}

void Archive::DropKeptChunk() {
  if (!kept_) return;
  // Plain bytes of an encrypted archive do not linger; those of an archive
  // known to be plain are in its file as they are.
  if (encryption_ != AR_ENCR_NONE) Wipe(kept_->plain);
  kept_.reset();
}

void Archive::ReleaseChunkBuffers() {
  // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
  DropKeptChunk();
  // Sealed bytes only: nothing to wipe.
  std::string().swap(sealed_);
  std::string().swap(stored_);
}

// Returns the plain length. The bytes are in dest if direct is set, otherwise in spill; a hole
// returns 0 and touches neither.
uint64_t Archive::OpenChunk(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, char* dest, uint64_t room,
                            std::string& spill, bool& direct) {
  if (!cipher_) Fail(AR_ERR_ENCRYPTED);
  direct = false;
  if (!ReadStored(ref, content, stream, idx, stored_)) return 0;
  // Without this check the subtraction below would wrap around to a huge length.
  if (stored_.size() < Cipher::kOverhead) Fail(AR_ERR_CORRUPT);
  uint64_t length = stored_.size() - Cipher::kOverhead;
  // A chunk is authenticated as a whole, so it cannot be opened in part: if dest is too small, all
  // of it goes to spill.
  if (length <= room) {
    cipher_->OpenInto(content, stream, idx, stored_, dest);
    direct = true;
  } else {
    spill = cipher_->Open(content, stream, idx, stored_);
  }
  return length;
}

// Copies stored bytes as they are, so it suits plain chunks. Returns the chunk's whole length, not
// the count copied: with length 1000, offset 900 and n 500, it copies 100 bytes and returns 1000.
uint64_t Archive::ReadChunkPart(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, uint64_t offset,
                                char* dest, uint64_t n) {
  if (ref.where == ChunkRef::kHole) return 0;
  uint64_t length = ref.size;
  if (offset >= length) return length;
  uint64_t take = std::min(n, length - offset);
  if (ref.where == ChunkRef::kFile) {
    data_->Read(ref.pos + offset, dest, take);
    return length;
  }
  // The id is the table's rowid, which the blob call needs to read a part without loading the
  // whole value.
  Statement s(db(), "SELECT id FROM chunks WHERE content=?1 AND stream=?2 AND idx=?3");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(idx));
  if (!s.Step()) return 0;
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db().Handle(), "main", "chunks", "data", s.Int(0), 0, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    db().Throw(rc);
  }
  rc = sqlite3_blob_read(blob, dest, static_cast<int>(take), static_cast<int>(offset));
  // Closed before the result is checked, so that a throw does not leak the handle.
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) db().Throw(rc);
  return length;
}

// Updates an existing row only; for an unknown stream nothing is changed or added.
void Archive::SetStreamSize(int64_t content, int stream, uint64_t size) {
  Statement s(db(), "UPDATE streams SET size=?3 WHERE content=?1 AND stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream}).Bind(3, static_cast<int64_t>(size)).Run();
}

std::optional<uint64_t> Archive::StreamSize(int64_t content, int stream) {
  Statement s(db(), "SELECT size FROM streams WHERE content=?1 AND stream=?2");
  s.Bind(1, content).Bind(2, int64_t{stream});
  if (!s.Step()) return std::nullopt;
  return static_cast<uint64_t>(s.Int(0));
}

}  // namespace Kelvet
