// Bytes of read streams pinned where the data file holds them: the ranges of
// the file that hold a stream's bytes, and a descriptor of the file with a read
// lock over each, which writers leave alone (see data_file.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "platform/kelvet/engine.h"
#include "platform/kelvet/pinned_bytes.h"

using namespace Kelvet;

namespace {

std::atomic<unsigned> pinLimit{kDefaultPinLimit};
std::atomic<unsigned> livePins{0};

// A turn among the pins the process may hold; none beyond the bound.
bool TakePinTurn() {
  if (livePins.fetch_add(1) < pinLimit.load()) return true;
  livePins.fetch_sub(1);
  return false;
}

}  // namespace

unsigned Kelvet::SetPinLimit(unsigned limit) { return pinLimit.exchange(limit); }

struct remote_pinned_bytes {
  remote_pinned_bytes() = default;
  // Closing the descriptor drops the locks of its open file description.
  ~remote_pinned_bytes() {
    if (fd >= 0) ::close(fd);
    if (turn) livePins.fetch_sub(1);
  }
  remote_pinned_bytes(const remote_pinned_bytes&) = delete;
  remote_pinned_bytes& operator=(const remote_pinned_bytes&) = delete;

  bool turn = false;  // holds one of the process's pin turns
  int fd = -1;
  std::vector<ar_file_extent> extents;
};

int remote_archive_stream_pin(remote_stream* stream, uint64_t offset, uint32_t count, remote_pinned_bytes** out) {
  if (!stream || !out) return AR_ERR_INVALID;
  *out = nullptr;
  return Guarded(stream->archive.get(), true, [&] {
    Archive& a = *stream->archive;
    a.RequireUnlocked();
    a.FlushWritesFor(stream->content, stream->id);
    // The ranges are looked up and locked in one snapshot: the commit that
    // frees their chunks comes after it, and writers see the locks from then on.
    ReadScope scope(a);
    ChunkRef ref;
    auto size = a.StreamSizeWithChunk(stream->content, stream->id, offset / AR_CHUNK_SIZE, ref);
    if (!size) return AR_ERR_NOT_FOUND;
    if (offset >= *size || count == 0) return AR_OK;
    // Sealed chunks are not the bytes.
    if (a.EncryptionAlgorithm() != AR_ENCR_NONE) return AR_OK;
    const uint64_t total = std::min<uint64_t>(count, *size - offset);
    std::vector<ar_file_extent> extents;
    for (uint64_t got = 0; got < total;) {
      const uint64_t position = offset + got;
      const uint64_t index = position / AR_CHUNK_SIZE;
      const uint64_t inChunk = position % AR_CHUNK_SIZE;
      const uint64_t n = std::min(total - got, AR_CHUNK_SIZE - inChunk);
      if (got > 0) ref = a.FindChunk(stream->content, stream->id, index);
      // A hole (a missing chunk, or the part past a chunk's stored bytes)
      // reads as zeros the file does not hold.
      if (ref.where != ChunkRef::kFile || ref.size < inChunk + n) return AR_OK;
      const uint64_t at = ref.pos + inChunk;
      if (!extents.empty() && extents.back().offset + extents.back().length == at) {
        extents.back().length += n;
      } else {
        extents.push_back({at, n});
      }
      got += n;
    }
    // A writer's own uncommitted chunks appended past where its batch began
    // are written over without a look for pins when the batch is undone.
    // Every other range it writes into, or gives back, is a free one that it
    // checks first, as every writer does.
    if (a.Writer()) {
      for (const ar_file_extent& e : extents)
        if (e.offset + e.length > a.SettledDataEnd()) return AR_OK;
    }
    DataFile& file = a.dataFile();
    // Chunks past the end of the file are a damaged archive, as a read finds.
    const uint64_t fileSize = file.Size();
    for (const ar_file_extent& e : extents)
      if (e.offset + e.length > fileSize) Fail(AR_ERR_CORRUPT);
    auto pinned = std::make_unique<remote_pinned_bytes>();
    pinned->turn = TakePinTurn();
    if (!pinned->turn) return AR_OK;
    pinned->fd = file.OpenAnew();
    if (pinned->fd < 0) return AR_OK;
    for (const ar_file_extent& e : extents)
      if (!DataFile::Pin(pinned->fd, e.offset, e.length)) return AR_OK;
    pinned->extents = std::move(extents);
    *out = pinned.release();
    return AR_OK;
  });
}

int remote_archive_pinned_descriptor(const remote_pinned_bytes* pinned) { return pinned ? pinned->fd : -1; }

uint32_t remote_archive_pinned_extent_count(const remote_pinned_bytes* pinned) {
  return pinned ? static_cast<uint32_t>(pinned->extents.size()) : 0;
}

const ar_file_extent* remote_archive_pinned_extents(const remote_pinned_bytes* pinned) {
  return pinned ? pinned->extents.data() : nullptr;
}

void remote_archive_pinned_release(remote_pinned_bytes* pinned) { delete pinned; }
