/*
 * Presents a binary that is stored as separate chunk objects as one continuous stream, optionally
 * limited to a range. The chunk listing is first turned into a map from offset to body path, and
 * bodies are opened only when reading reaches them, through a callback that hides where they come
 * from. Each read gathers pieces from as many chunks as it needs and joins them into one buffer.
 * Initialize has to run before the first read, which the factory functions see to. The position,
 * the bytes left in the chunk and the bytes left in the range must advance together.
 */
#include "archive/chunked_stream.h"

#include <json/value.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>

#include "archive/archive_scheme.h"
#include "archive/archived_objects.h"
#include "common/error.h"
#include "common/safe_assert.h"
#include "http/json_type_error.h"

namespace ArchiveServer {

namespace {

using Http::Hypermedia::Resource;

// Stands for a range without an upper bound; GetSize cuts it down to the real total.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

struct ChunkEntry {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string bodyPath;
};

// One chunk's body within the range the chunked stream needs of it.
class Chunk final : public SizedInputStream {
 public:
  Chunk(const ChunkBodyOpener& open, const std::string& bodyPath, std::uint64_t sliceId, std::uint64_t offset,
        std::uint64_t length) {
    body_ = open(bodyPath, sliceId, StreamRange{offset, length}, reader_);
    if (!body_) {
      throw Common::Error(kErrorChunkNotFound, u"Chunk body is not found.", ERROR_LOCATION_AT("Initialize", __LINE__));
    }
    size_ = body_->GetSize();
    remainToRead_ = size_;
  }

  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t size) override {
    std::unique_ptr<AppBackup::Buffer> buffer = body_->Read(size);
    const std::uint64_t read = buffer ? buffer->GetDataSize() : 0;
    SAFE_ASSERT(read <= size);
    SAFE_ASSERT(read <= remainToRead_);
    remainToRead_ -= std::min(read, remainToRead_);
    // A short read is accepted only when it finishes the body. With 100 bytes left, a read of 60
    // must give 60, and the next read of 60 may give the last 40.
    if (remainToRead_ == 0 || read == size) return buffer;
    throw Common::Error(kErrorChunkCorrupted, u"Unexpected end of chunk body.", ERROR_LOCATION_AT("Read", __LINE__));
  }
  std::uint64_t GetSize() override { return body_->GetSize(); }
  std::uint64_t GetLength() override { return size_; }

 private:
  // Declared before body_ so that it is destroyed after it, since the body depends on this reader.
  std::shared_ptr<ItemsReader> reader_;
  std::unique_ptr<InputStream> body_;
  std::uint64_t remainToRead_ = 0;
  std::uint64_t size_ = 0;
};

// A member read as a signed 64-bit number and kept unsigned; absent: 0. What
// the JSON library cannot convert is refused as a JSON type error.
std::uint64_t ChunkNumber(const Json::Value& data, const char* name) {
  // Member access in jsoncpp accepts only an object or null, so other types are answered here,
  // outside the try block.
  if (!data.isObject()) return 0;
  const Json::Value& value = data[name];
  try {
    return static_cast<std::uint64_t>(value.asInt64());
  } catch (const Json::Exception&) {
    throw Http::MakeJsonTypeError(ERROR_LOCATION_AT("Initialize", __LINE__), value.type(), Json::intValue);
  }
}

class ChunkedStream final : public SizedInputStream {
 public:
  ChunkedStream(std::uint64_t sliceId, ChunkBodyOpener open) : sliceId_(sliceId), open_(std::move(open)) {}

  void Initialize(const std::vector<Resource>& chunks, const std::string& chunksPath, const StreamRanges& ranges) {
    for (const Resource& chunk : chunks) {
      const std::uint64_t offset = ChunkNumber(chunk.data, "offset");
      const std::uint64_t size = ChunkNumber(chunk.data, "size");
      // Counted before the body link is checked, so a chunk without a body still adds to the
      // binary's size; reading into its span then raises an error.
      total_ += size;
      auto body = std::find_if(chunk.links.begin(), chunk.links.end(),
                               [](const Http::Hypermedia::Link& link) { return link.name == "body"; });
      if (body == chunk.links.end() || body->href.empty()) continue;
      // The link is relative to the chunks collection. A trailing slash is cut, so "K1/body/"
      // under "x/chunks" becomes "x/chunks/K1/body".
      std::string bodyPath = chunksPath + "/" + body->href;
      if (bodyPath.back() == '/') bodyPath.pop_back();
      entries_[offset] = ChunkEntry{offset, size, std::move(bodyPath)};
    }
    // With no readable chunk the stream is refused at creation rather than at the first read.
    if (entries_.empty()) ThrowNotFound("Initialize", __LINE__);
    if (ranges.empty()) {
      remaining_ = total_;
    } else {
      // The first range alone sets the start and length; position_ counts from the start of the
      // binary, not of the range.
      rangeOffset_ = position_ = ranges.front().offset;
      rangeLength_ = ranges.front().length;
      // A range reaching past the end ends with the binary.
      remaining_ = GetSize();
    }
  }

  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t size) override {
    // Null means the end of the range, while a request for zero bytes before the end gets an empty
    // buffer. Otherwise the call returns the full wanted amount or throws.
    if (remaining_ == 0) return nullptr;
    std::uint64_t want = std::min(remaining_, size);
    if (want == 0) return std::make_unique<AppBackup::EmptyBuffer>();
    std::vector<std::shared_ptr<AppBackup::Buffer>> pieces;
    while (want != 0) {
      if (!current_) OpenCurrentChunk();
      std::shared_ptr<AppBackup::Buffer> piece = current_->Read(want);
      const std::uint64_t read = piece ? piece->GetDataSize() : 0;
      // A chunk is dropped on the empty read after its last byte. With chunks of 100 and 50 bytes,
      // Read(120) takes 100, gets nothing more, opens the second chunk and takes 20.
      if (read == 0) {
        // The body ended before the listed size was reached, such as 80 stored bytes for a chunk
        // listed with 100.
        if (leftInChunk_ != 0) {
          throw Common::Error(kErrorChunkCorrupted, u"Chunk body corrupted.", ERROR_LOCATION_AT("Read", __LINE__));
        }
        current_.reset();
        continue;
      }
      // Checked before the subtractions below, which would otherwise wrap the unsigned counters.
      if (read > want || read > leftInChunk_) {
        throw Common::Error(kErrorChunkCorrupted, u"Chunk body corrupted.", ERROR_LOCATION_AT("Read", __LINE__));
      }
      leftInChunk_ -= read;
      remaining_ -= read;
      want -= read;
      position_ += read;
      pieces.push_back(std::move(piece));
    }
    return JoinBuffers(pieces);
  }

  std::uint64_t GetSize() override {
    if (rangeOffset_ > total_) return 0;
    // The inner minimum keeps an unbounded length from overflowing the sum. For a total of 150 and
    // offset 100, a length of 80 gives min(180, 150) - 100 = 50, and kAll gives min(250, 150) -
    // 100 = 50 too.
    return std::min(rangeOffset_ + std::min(rangeLength_, total_), total_) - rangeOffset_;
  }
  std::uint64_t GetLength() override { return remaining_; }

 private:
  [[noreturn]] static void ThrowNotFound(const char* function, std::uint32_t line) {
    throw Common::Error(kErrorChunkNotFound, u"Chunk body is not found.", ERROR_LOCATION_AT(function, line));
  }

  // The chunk that holds the position; a gap or the end raises.
  void OpenCurrentChunk() {
    // Finds the last chunk starting at or before the position. With chunks at 0 (size 100) and 100
    // (size 50), position 120 picks the second and opens it from its byte 20 for 30 bytes.
    auto next = entries_.upper_bound(position_);
    if (next == entries_.begin()) ThrowNotFound("GetCurrentOffsetChunk", __LINE__);
    const ChunkEntry& entry = std::prev(next)->second;
    // Comparing the distance into the chunk avoids adding offset and size, which could overflow;
    // the entry never starts after the position, so the subtraction cannot wrap.
    if (position_ - entry.offset >= entry.size) ThrowNotFound("GetCurrentOffsetChunk", __LINE__);
    leftInChunk_ = entry.size - (position_ - entry.offset);
    current_ = std::make_unique<Chunk>(open_, entry.bodyPath, sliceId_, position_ - entry.offset, leftInChunk_);
  }

  std::map<std::uint64_t, ChunkEntry> entries_;
  std::uint64_t position_ = 0;
  // Null when the next read has to open the chunk at position_.
  std::unique_ptr<Chunk> current_;
  std::uint64_t leftInChunk_ = 0;
  const std::uint64_t sliceId_;
  std::uint64_t total_ = 0;
  std::uint64_t rangeOffset_ = 0;
  std::uint64_t rangeLength_ = kAll;
  std::uint64_t remaining_ = 0;
  const ChunkBodyOpener open_;
};

}  // namespace

// Replaces the last two segments of the path: "files/F1/content" gives "files/chunks". With fewer
// segments only the leading slash, if there is one, is kept.
std::string GetChunksPath(const std::string& binaryPath) {
  const std::size_t last = binaryPath.rfind('/');
  if (last == std::string::npos) return "chunks";
  if (last == 0) return "/chunks";
  const std::size_t previous = binaryPath.rfind('/', last - 1);
  if (previous == std::string::npos) return "chunks";
  return binaryPath.substr(0, previous + 1) + "chunks";
}

std::unique_ptr<SizedInputStream> CreateChunkedStream(const std::vector<Resource>& chunks,
                                                      const std::string& chunksPath, std::uint64_t sliceId,
                                                      const StreamRanges& ranges, ChunkBodyOpener open) {
  auto stream = std::make_unique<ChunkedStream>(sliceId, std::move(open));
  stream->Initialize(chunks, chunksPath, ranges);
  return stream;
}

std::unique_ptr<SizedInputStream> CreateChunkedStream(const std::shared_ptr<ReadArchiver>& archiver,
                                                      const std::string& chunksPath, std::uint64_t sliceId,
                                                      const StreamRanges& ranges) {
  std::vector<Resource> chunks;
  // The whole listing is read up front. showChanges must stay false, because it would add a query
  // to the links that are used here as body paths.
  Scheme::ReadCollectionResources(*archiver, chunksPath, std::string(), false, false, sliceId, chunks);
  // Captures the shared pointer, so the archiver lives as long as the stream that stores this
  // callback.
  ChunkBodyOpener open = [archiver](const std::string& bodyPath, std::uint64_t chunkSlice, const StreamRange& range,
                                    std::shared_ptr<ItemsReader>& reader) {
    SchemeItem item;
    archiver->GetScheme(chunkSlice)->GetItemContent(bodyPath, item);
    return Scheme::OpenBinaryStream(*archiver, item, chunkSlice, StreamRanges{range}, reader, false);
  };
  return CreateChunkedStream(chunks, chunksPath, sliceId, ranges, std::move(open));
}

std::unique_ptr<AppBackup::Buffer> JoinBuffers(const std::vector<std::shared_ptr<AppBackup::Buffer>>& buffers) {
  if (buffers.empty()) return std::make_unique<AppBackup::EmptyBuffer>();
  // A single piece is returned as a region over the same buffer, without a copy.
  if (buffers.size() == 1) {
    AppBackup::BufferHolder holder(buffers.front());
    return AppBackup::CreateWholeBufferRegion(holder);
  }
  const std::uint64_t size =
      std::accumulate(buffers.begin(), buffers.end(), std::uint64_t{0}, AppBackup::AccumulateBufferSize);
  std::shared_ptr<AppBackup::Buffer> joined = AppBackup::CreateDirectMemoryAllocator()->Allocate(size);
  std::shared_ptr<AppBackup::Buffer> rest = joined;
  // Each copy's result is the target of the next, so the pieces land in list order while `joined`
  // keeps the start.
  for (const std::shared_ptr<AppBackup::Buffer>& buffer : buffers) rest = AppBackup::CopyBufferTo(rest, *buffer);
  AppBackup::BufferHolder holder(joined);
  return AppBackup::CreateWholeBufferRegion(holder);
}

}  // namespace ArchiveServer
