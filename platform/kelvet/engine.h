// Inside of the archive engine: the open archive with its connection, slice
// view and buffered write streams. Every public function locks the archive's
// mutex and works through these classes; failures travel as Kelvet::Failure.
//
// File layout (one SQLite database, and the data file "<archive>-data" with
// the chunk bodies):
//   config(name, value)      format version, encryption settings
//   meta(key, value)         archive metadata texts
//   slices(number, ...)      AUTOINCREMENT: numbers are never reused
//   versions(id, key, parent, slice, kind, complete, content)
//                            one row per key and slice; content is the id of
//                            the data version that created the streams, shared
//                            by references and links
//   streams(content, stream, size)
//   extents(content, stream, idx, pos, size)
//                            1 MiB pieces: where each stored chunk lies in
//                            the data file; a missing chunk is a hole
//   free_space(pos, size, ready)
//                            ranges of the data file no chunk uses; ready
//                            once the change that freed them is durable (only
//                            then may they be given back or written again)
//   chunks(content, stream, idx, data)
//                            chunks stored in the database itself by the
//                            first format (format 1); read and dropped, never
//                            written
//   passwords(id, ...)       wrapped data keys per password id
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/data_file.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/idle_connections.h"
#include "platform/kelvet/kelvet.h"
#include "platform/kelvet/page_cache.h"
#include "platform/thread_safety.h"

namespace Kelvet {

enum VersionKind : int { kData = 0, kTombstone = 1, kReference = 2, kLink = 3 };
enum SliceState : int { kOpen = 0, kFinished = 1, kCommitted = 2 };

struct SliceRow {
  uint32_t number = 0;
  uint8_t type = 0;
  uint8_t state = 0;
  uint64_t createdMs = 0;
  uint64_t committedMs = 0;
  uint64_t userSize = 0;
  uint64_t storedSize = 0;
};

struct VersionRow {
  int64_t id = 0;
  uint32_t slice = 0;
  int kind = kData;
  bool complete = false;
  int64_t content = 0;
};

// The slices whose versions make up the view of one slice: from it downwards
// to (and including) the newest full slice.
struct Chain {
  std::vector<uint32_t> slices;  // descending
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t s) const;
  bool Empty() const { return slices.empty(); }
};

// The chain the view of `slice` reads among `rows` (ascending): the slices at
// or below it down to the first full one.
Chain ChainAmong(const std::vector<SliceRow>& rows, uint32_t slice);

class WriteStream;

// What a writer knows of a chunk it stores piece by piece: how many leading
// bytes the stored chunk holds as they are, and the size it is filled up to.
struct ChunkGrowth {
  uint64_t unchanged = 0;
  uint64_t room = 0;
};

// Where a stored chunk is: nowhere (a hole), in the data file, or in the
// database (format 1). size is the stored (sealed) length.
struct ChunkRef {
  enum Where { kHole, kFile, kInline } where = kHole;
  uint64_t pos = 0;
  uint64_t size = 0;
};

class Archive {
 public:
  explicit Archive(vqn_process* process) : process_(process) {}
  ~Archive();

  // Serialises every call on this archive and its items and streams (taken by
  // Guarded and by the stream close).
  Platform::Mutex mutex;

  // Open and close (callers hold the mutex).
  void Open(const std::string& dir, const std::string& fileName, int mode);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Sizes the connection's page cache to its share of the process bound
  // when the share has changed since (callers hold the mutex; open handles).
  void FitCache();
  Db& db();
  bool Writer() const { return writer_; }
  void RequireWriter() const;
  // A writer whose uncommitted writes were not lost, as every write needs.
  void RequireWritable() const;
  const std::string& Path() const { return path_; }

  // Slices as this handle sees them (readers: committed only), ascending.
  const std::vector<SliceRow>& Slices();
  void ReloadSlices();
  const SliceRow* OpenSlice();
  const SliceRow& RequireOpenSlice();
  Chain ChainOf(uint32_t slice);
  // The older part of the open slice's view (the view minus the open slice).
  Chain ChainBelowOpen();

  // Versions.
  std::optional<VersionRow> Resolve(std::string_view key, const Chain& chain);
  std::optional<VersionRow> VersionIn(std::string_view key, uint32_t slice);
  // Drops a version row, and the streams of its content when nothing else uses them.
  void DropVersion(const VersionRow& row);
  void DropContentIfUnused(int64_t content);
  // An id no version of the archive has had (writer). A data version's id
  // names its content, and a stream opened on a version that is gone since
  // would read whatever content took its id. SQLite gives a new row the
  // highest id plus one, which a removal can give back; so the highest id
  // removed is kept in config ("version_high") by KeepVersionHigh, called
  // before version rows are deleted.
  int64_t NewVersionId();
  void KeepVersionHigh();
  // The deletions of `slice` that hide nothing: `below` (the view under the
  // slice) holds no version of their key, or a deletion. A deletion is written
  // only over a version it hides (remote_archive_item_del), but a removed
  // slice can take that version along. What is left would show as a deleted
  // item with no version before it to read (a listing of deleted items then
  // fails), stay in its slice's place through every later removal and be read
  // past by every listing of its collection. Views under a slice only ever
  // lose slices, so such a deletion never hides anything again.
  std::vector<VersionRow> DeadTombstones(uint32_t slice, const Chain& below);
  // Gives a bounded number of free pages back to the file system (the file
  // shrinks over successive calls). Failures are logged, not reported: the
  // archive stays consistent either way.
  void ReleaseFreeSpace();

  // Chunk store: the stored form of a chunk (sealed when encrypted) is
  // appended to the data file (or written into a free range of it), and its
  // place recorded in the open batch. A plain chunk that only grew past its
  // stored bytes (growth.unchanged) keeps its place when the room after it is
  // free, and only its new bytes are written; one placed anew gets room for
  // growth.room bytes where a free range has it.
  void StoreChunk(int64_t content, int stream, uint64_t idx, std::string_view data, ChunkGrowth growth = {});
  // Drops the chunks first..last of a stream (stream -1: of every stream of
  // the content); their ranges of the data file become free.
  void DropChunks(int64_t content, int stream, uint64_t first, uint64_t last = UINT64_MAX);
  ChunkRef FindChunk(int64_t content, int stream, uint64_t idx);
  // The size of a stream together with the place of one of its chunks, in one
  // lookup; nullopt when the stream does not exist.
  std::optional<uint64_t> StreamSizeWithChunk(int64_t content, int stream, uint64_t idx, ChunkRef& ref);
  // Loads a chunk into out; false for a hole.
  bool LoadChunk(int64_t content, int stream, uint64_t idx, std::string& out);
  // Keeps the plain bytes of a partly filled chunk as it is stored, handed
  // over by a write stream that closes: the next stream to go on with the
  // chunk (the next piece of an upload) loads them from here instead of
  // reading, and opening, the stored form again. Any change of the handle's
  // chunks, and the close, drop them.
  void KeepChunk(int64_t content, int stream, uint64_t idx, std::string&& plain);
  // Reads part of a plain chunk; returns the chunk's length (0 for a hole) and
  // fills dest with up to n bytes from offset (bytes past the chunk's length
  // are left to the caller).
  uint64_t ReadChunkPart(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, uint64_t offset, char* dest,
                         uint64_t n);
  // Opens a sealed chunk straight into dest when its plain bytes fit in room,
  // else into spill (*direct tells which). Returns the plain length, 0 for a hole.
  uint64_t OpenChunk(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, char* dest, uint64_t room,
                     std::string& spill, bool& direct);
  void SetStreamSize(int64_t content, int stream, uint64_t size);
  // Counts changes of stored chunks by this handle (for cached decoded chunks).
  uint64_t WriteGeneration() const { return writeGeneration_; }
  void ChunksChanged() {
    ++writeGeneration_;
    if (kept_) DropKeptChunk();
  }
  std::optional<uint64_t> StreamSize(int64_t content, int stream);

  // Buffered write streams of this handle: flushed before anything reads.
  void Register(WriteStream* stream) { writeStreams_.insert(stream); }
  void Unregister(WriteStream* stream) { writeStreams_.erase(stream); }
  // Stores every buffered write, the parked stream's too (for commits,
  // listings and the close).
  void FlushWrites();
  // Stores the open streams' buffered writes, and the parked stream's when it
  // is of (content, stream): before a read of that stream.
  void FlushWritesFor(int64_t content, int stream);
  // Stores the open streams' buffered writes only: before a call that reads
  // no stream's bytes or size.
  void FlushOpenWrites();

  // A write stream of a sealed (encrypted) stream that closes with a partly
  // filled chunk of an upload in pieces (more than a small object written
  // whole) stays buffered in the handle, parked, as if still open: the
  // next write stream of its stream (the next piece of an upload) takes it
  // over, so that a chunk filled piece by piece is sealed and stored once
  // rather than once per piece. It is stored by FlushWrites and by the reads
  // of its stream; dropping its content forgets it, as does a lost batch.
  // One stream is parked at a time: parking another stores the one before.
  // Parks the stream (taking it) and gives true; false when it is not to be
  // parked (no such chunk, a plain archive, another open stream of the same
  // stream).
  bool Park(std::unique_ptr<WriteStream>& stream);
  // The parked stream of (content, stream), handed to the caller; null when
  // there is none.
  std::unique_ptr<WriteStream> Unpark(int64_t content, int stream);

  // Metadata texts, kept stable for the handle's life.
  const char* KeepMeta(int key, std::string value);

  // Encryption (encryption.cpp).
  uint8_t EncryptionAlgorithm();
  bool Locked();  // encrypted and not unlocked
  void EncryptionChanged() { encryption_ = -1; }
  void RequireUnlocked();
  std::unique_ptr<Cipher>& CipherSlot() { return cipher_; }
  // Holds the keys of a password this handle unlocked with or stored, until
  // the handle closes, so that the password presented again is not derived
  // again.
  void HoldKeys(std::shared_ptr<PasswordKeys> keys);
  // Drops the data key and the held password keys.
  void WipeKeys();
  void* engine = nullptr;

  // Runs body in a transaction whose commit is synced to disk before this
  // returns: the open batch's, which then commits with it (a failing body
  // leaves the batch as it was), else one of its own.
  void RunDurable(const std::function<void()>& body);

  // The writer's changes are grouped into batch transactions (each call in a
  // savepoint of its own) so that small calls do not each wait for the disk.
  // A batch is committed when it holds enough, with a durable change, and
  // before a metadata change and a close. Other connections see committed
  // batches; this handle sees its own changes at once. Every commit of a
  // writer is synced in full.
  void BeginWrite();
  void EndWrite(bool ok, uint64_t bytes);
  void CommitBatch();
  // Whether the open batch's changed pages fill the cache beyond its size.
  bool BatchOutgrowsCache();

  vqn_process* Process() const { return process_; }

 private:
  void InitSchema();
  // Rolls the open batch back to savepoint `name` and leaves it; data file
  // bytes since mark are forgotten. Loses the batch when SQLite gave it up.
  void UndoSavepoint(const std::string& name, uint64_t mark);
  // SQLite gave up the open batch (it may on a full disk or an I/O error):
  // its writes are forgotten, and further writes refused until the handle is
  // reopened, so that nobody builds on them.
  void LoseBatch();
  // Whether the file has format 1 (chunks in the database) rather than 2;
  // refuses other formats.
  bool IsFirstFormat();
  void ReserveJournal();
  // Opens the data file; true when this process opened it for the first time.
  bool OpenDataFile();
  // Drops the dead deletions (DeadTombstones) of every slice, which removals
  // by older builds left behind.
  void DropEveryDeadTombstone();
  // The stored form of a chunk into buffer; false for a hole.
  bool ReadStored(const ChunkRef& ref, int64_t content, int stream, uint64_t idx, std::string& buffer);
  // Room for `size` bytes: the smallest ready free range that holds `room`
  // (at least size) bytes, else the end of the data file.
  uint64_t Allocate(uint64_t size, uint64_t room);
  // Claims [at, at + size) when it is free for writing: at the end of the
  // data file, or at the start of a free range that is ready and holds it.
  bool ClaimAt(uint64_t at, uint64_t size);
  // Takes the first size bytes of the ready free range at pos (of `have` bytes).
  void TakeFreeRange(int64_t pos, int64_t have, uint64_t size);
  void FreeRange(uint64_t pos, uint64_t size);
  void FreeChunk(const ChunkRef& ref);
  void DropKeptChunk();
  // Lets go of the buffers of the last chunks stored and read (the kept one,
  // the sealed and the stored bytes): after a commit the handle is between
  // bursts of writes, and an idle writer would hold a MiB or more each.
  void ReleaseChunkBuffers();
  // Stores the parked stream (if any) and lets it go.
  void StoreParked();
  // Forgets the parked stream without storing it.
  void ForgetParked();
  // Forgets data file bytes written since mark (their transaction is gone).
  void RewindData(uint64_t mark) { dataEnd_ = std::min(dataEnd_, mark); }

  // The connection's settings for the way it was opened (see Open).
  void SetUpConnection(bool newFile);

  vqn_process* process_;
  std::unique_ptr<Db> db_;
  ConnectionKind kind_ = ConnectionKind::kReader;
  std::optional<CacheShare> cacheShare_;
  uint64_t cacheBytes_ = 0;  // the connection's page cache size as last set
  std::string path_;
  int lockFd_ = -1;
  bool writer_ = false;
  std::vector<SliceRow> slices_;
  int64_t dataVersion_ = -1;
  bool slicesLoaded_ = false;
  int64_t nextVersion_ = 0;  // the next NewVersionId; 0 until known
  std::set<WriteStream*> writeStreams_;
  std::unique_ptr<WriteStream> parked_;  // in writeStreams_ too, so declared after it
  std::map<int, std::list<std::string>> meta_;
  std::unique_ptr<Cipher> cipher_;
  std::vector<std::shared_ptr<PasswordKeys>> heldKeys_;
  int encryption_ = -1;  // cached algorithm, -1 unknown
  uint64_t writeGeneration_ = 0;
  struct KeptChunk {
    int64_t content;
    int stream;
    uint64_t idx;
    std::string plain;
  };
  std::optional<KeptChunk> kept_;
  bool batchOpen_ = false;
  uint64_t batchBytes_ = 0;
  int batchCalls_ = 0;
  bool batchLost_ = false;
  std::unique_ptr<DataFile> data_;
  uint64_t dataEnd_ = 0;       // where the next appended chunk goes
  uint64_t callMark_ = 0;      // dataEnd_ when the current call began
  uint64_t batchMark_ = 0;     // dataEnd_ when the batch began
  bool firstFormat_ = false;   // format 1: no data file, chunks in the database
  bool inlineChunks_ = false;  // the database may still hold chunks
  std::string sealed_;         // reused buffers for sealed chunks
  std::string stored_;
};

// For tests: forgets which data files this process has opened for writing,
// so that the next open gives their free ranges back as a new process would.
void ForgetDataFileOpens();

// One call's changes: a savepoint inside the writer's batch, released by Done
// and rolled back when the scope ends without it.
class WriteScope {
 public:
  explicit WriteScope(Archive& archive) : archive_(archive) { archive_.BeginWrite(); }
  ~WriteScope() {
    if (!done_) archive_.EndWrite(false, 0);
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  void Done(uint64_t bytes = 0) {
    done_ = true;
    archive_.EndWrite(true, bytes);
  }

 private:
  Archive& archive_;
  bool done_ = false;
};

// A read transaction for the calls of one function, unless the writer's batch
// is open (it reads inside the batch then).
class ReadScope {
 public:
  explicit ReadScope(Archive& archive);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Archive& archive_;
  bool open_ = false;
};

// A stream opened for writing: the chunk being filled is kept in memory and
// stored when the writes move to another chunk, on set-size, close, and
// before any read of the archive.
class WriteStream {
 public:
  WriteStream(std::shared_ptr<Archive> archive, int64_t content, int id, uint64_t size);
  ~WriteStream();
  void Write(uint64_t offset, const char* data, uint64_t length);
  void SetSize(uint64_t size);
  void Flush();
  // The close: stores what is buffered, then hands a partly filled chunk,
  // stored as buffered, to the archive (Archive::KeepChunk) for the stream
  // that goes on with it.
  void Close();
  uint64_t Size() const { return size_; }
  int64_t Content() const { return content_; }
  int Id() const { return id_; }
  // Whether this stream writes stream `id` of `content`.
  bool Writes(int64_t content, int id) const { return content_ == content && id_ == id; }
  // Whether the stream buffers a partly filled chunk, not stored yet, of an
  // upload in pieces (more than a small object written whole).
  bool HoldsPartOfAnUpload() const;
  // While parked the stream points at its archive without keeping it alive
  // (the archive holds the stream); taken over, it keeps it again.
  void Detach();
  void Attach(std::shared_ptr<Archive> archive);

 private:
  void RequireStream();
  void LeaveChunk();
  std::shared_ptr<Archive> archive_;
  int64_t content_;
  int id_;
  uint64_t size_;
  bool sizeDirty_ = false;
  int64_t bufferIndex_ = -1;
  std::string buffer_;
  bool bufferDirty_ = false;
  ChunkGrowth growth_;  // of the buffered chunk
  // The archive's write generation when the buffer was last stored as it is.
  uint64_t storedGeneration_ = UINT64_MAX;

  friend struct ::remote_stream;
};

// Runs body under the archive's mutex and turns failures into statuses.
int Guarded(Archive* archive, bool needOpen, const std::function<int()>& body);
int GuardedNoLock(const std::function<int()>& body);

// The files an archive keeps next to its database file, by the suffix added
// to its name: listed, opened and deleted with it, never on their own.
inline constexpr const char* kSideFileSuffixes[] = {"-data", "-journal", "-wal", "-shm", ".lock"};

uint64_t NowMs();
std::string_view KeyOf(const ar_key* key);
std::string_view ParentOf(std::string_view key);
std::string JoinPath(const std::string& dir, const std::string& name);
bool IsPlainFileName(const char* name);

}  // namespace Kelvet

struct remote_archive {
  std::shared_ptr<Kelvet::Archive> archive;
};

struct remote_item {
  std::shared_ptr<Kelvet::Archive> archive;
  std::string key;
  Kelvet::VersionRow version;
  bool writable = false;
};

struct remote_stream {
  std::shared_ptr<Kelvet::Archive> archive;
  int64_t content = 0;
  int id = 0;
  std::unique_ptr<Kelvet::WriteStream> writer;  // null for a read stream
  uint64_t describedSize = 0;                   // a read stream's size when it was opened
  // Read streams keep the last decoded chunk of an encrypted stream.
  int64_t cachedIndex = -1;
  uint64_t cachedGeneration = 0;
  std::string cached;
};

struct remote_dir {
  std::string path;
};
