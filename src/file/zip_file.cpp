/*
 * Presents a ZIP archive as a flat, read-only directory and unpacks its entries on the fly.
 * Construction finds the end record from the back of the input, loads the central directory and
 * checks every header once; iterators, identifiers and readers then refer to an entry by its byte
 * position in that directory. They all share one zip_file_state, which keeps the input open for as
 * long as any of them lives. The directory bytes do not change after loading and are read without
 * a lock, while the one input position is shared, so readers hold the mutex around each seek and
 * read.
 */
#include "file/zip_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "common/mutex.h"
#include "file/crc32.h"

namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kSearchWindow = 1024;
constexpr std::size_t kInputBufferSize = 32768;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p) {
  // The top byte is widened to unsigned first, because shifting a value of 0x80 or more by 24
  // would not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A file-library error of `code` with its catalog text.
Common::Error FileError(std::uint32_t code, Common::ErrorLocation location) {
  return Common::Error(code, FileErrors::Text(code), location);
}

Common::Error FileError(std::uint32_t code, const Common::Error& reason, Common::ErrorLocation location) {
  Common::Error error(code, FileErrors::Text(code), location);
  error.AddReason(reason);
  return error;
}

// The fields of one central directory header.
struct CentralHeader {
  explicit CentralHeader(const unsigned char* p)
      : method(U16(p + 10)),
        crc(U32(p + 16)),
        compressedSize(U32(p + 20)),
        size(U32(p + 24)),
        nameLength(U16(p + 28)),
        extraLength(U16(p + 30)),
        commentLength(U16(p + 32)),
        localOffset(U32(p + 42)),
        name(p + kCentralHeaderSize) {}
  // The distance to the next header. A name of 5 bytes with no extra field or comment gives 46 + 5
  // = 51.
  std::size_t Length() const { return kCentralHeaderSize + nameLength + extraLength + commentLength; }

  std::uint16_t method;
  std::uint32_t crc;
  std::uint32_t compressedSize;
  std::uint32_t size;
  std::uint16_t nameLength;
  std::uint16_t extraLength;
  std::uint16_t commentLength;
  std::uint32_t localOffset;
  const unsigned char* name;
};

// Folds ASCII letters only; other characters have to match exactly.
Common::UChar FoldCase(Common::UChar c) { return c >= u'a' && c <= u'z' ? static_cast<Common::UChar>(c - 32) : c; }

// The asked name against an entry name: 'a'..'z' fold to upper case on both
// sides, '\' in the asked name counts as '/'.
bool NameMatches(const Common::UChar* asked, const Common::UString& entry) {
  std::size_t i = 0;
  for (; i < entry.size(); ++i) {
    Common::UChar a = asked[i];
    if (a == 0) return false;
    if (a == u'\\') a = u'/';
    if (FoldCase(a) != FoldCase(entry[i])) return false;
  }
  return asked[i] == 0;
}

}  // namespace

// Shared by every object of one archive.
struct zip_file_state {
  explicit zip_file_state(std::unique_ptr<ri_file> input) : file(std::move(input)) {}

  // Seeks to `position` and reads: `got` null asks for exactly `size` bytes.
  // False when the input failed; its error is moved into `reason`, so that the
  // input stays usable for the other readers of the archive.
  bool ReadAt(std::int64_t position, void* buffer, std::size_t size, std::size_t* got, Common::Error& reason) {
    // Seek and read belong together on the shared input, so the caller must hold the mutex once
    // the state is shared. Loading the directory does without it, as nobody else has the state
    // yet.
    file->SeekSet(position);
    if (!file->HasError()) {
      if (got)
        file->Read(buffer, size, *got);
      else
        file->Read(buffer, size);
    }
    if (!file->HasError()) return true;
    reason = file->TakeError();
    return false;
  }

  const unsigned char* Header(std::size_t position) const { return directory.get() + position; }

  std::unique_ptr<ri_file> file;
  // Where the archive starts within the input: 0 for a plain archive, the length of whatever was
  // put in front of it otherwise. Local header offsets count from here.
  std::int64_t base = 0;
  std::uint32_t count = 0;
  std::uint32_t directorySize = 0;
  // Every one of the `count` headers lies inside these bytes (checked once).
  std::unique_ptr<unsigned char[]> directory;
  Common::Mutex mutex;
};

namespace {

// Walks the directory headers in stored order. It needs a loaded directory with at least one
// entry, which holds because an archive with none is refused at loading.
class zip_iterator : public i_dir::iterator {
 public:
  zip_iterator(std::shared_ptr<zip_file_state> state, std::size_t header, std::uint32_t remaining)
      : state_(std::move(state)), header_(header), remaining_(remaining) {
    LoadName();
  }

  void Next() override {
    if (HasError()) return;
    // remaining_ includes the current entry, so 1 means this is the last. The position is left
    // alone, so the getters still describe the last entry after kEndOfFile, and further calls do
    // nothing while the error stands.
    if (remaining_ < 2) {
      SetFileError(FileErrors::kEndOfFile, ERROR_LOCATION_AT("Next", 461));
      return;
    }
    header_ += Entry().Length();
    --remaining_;
    LoadName();
  }
  file_identifier* GetID() override;
  const Common::UChar* GetName() override { return name_.c_str(); }
  std::uint64_t GetSize() override { return Entry().size; }
  std::uint64_t GetAllocatedSize() override { return Entry().compressedSize; }
  std::uint32_t GetFileType() override { return kFileTypeRegular; }

  const std::shared_ptr<zip_file_state>& State() const { return state_; }
  std::size_t Header() const { return header_; }

 private:
  CentralHeader Entry() const { return CentralHeader(state_->Header(header_)); }
  void LoadName() {
    const CentralHeader entry = Entry();
    // Each byte becomes one character with the same value; no character set is decoded.
    name_.assign(entry.name, entry.name + entry.nameLength);
  }

  std::shared_ptr<zip_file_state> state_;
  std::size_t header_;
  std::uint32_t remaining_;
  Common::UString name_;
};

// A saved iterator position. It carries the remaining count along with the header so that
// GetIterator can resume the walk from there, and it holds a share of the state, so it may outlive
// the directory object.
class zip_identifier : public file_identifier {
 public:
  zip_identifier(std::shared_ptr<zip_file_state> state, std::size_t header, std::uint32_t remaining)
      : state(std::move(state)), header(header), remaining(remaining) {}
  file_identifier* Clone() const override { return new zip_identifier(state, header, remaining); }

  const std::shared_ptr<zip_file_state> state;
  const std::size_t header;
  const std::uint32_t remaining;
};

file_identifier* zip_iterator::GetID() { return new zip_identifier(state_, header_, remaining_); }

// The reader of one entry. Reading is forward only; seeks are refused.
class file_in_zip : public ri_file {
 public:
  file_in_zip(std::shared_ptr<zip_file_state> state, std::size_t header);
  ~file_in_zip() override;

  using i_file::Read;
  void Read(void* buffer, std::size_t size, std::size_t& got) override;
  void Rewind() override {
    if (!HasError()) SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("Rewind", 159));
  }
  std::int64_t GetSize() override { return size_; }
  std::int64_t SeekSet(std::int64_t) override { return RefuseSeek(); }
  std::int64_t SeekCur(std::int64_t) override { return RefuseSeek(); }
  std::int64_t SeekEnd(std::int64_t) override { return RefuseSeek(); }

 private:
  std::int64_t RefuseSeek() {
    if (!HasError()) SetFileError(FileErrors::kNotSupported, ERROR_LOCATION);
    return -1;
  }
  // Called once every byte has been delivered.
  void CheckCrc() {
    // A mismatch is reported although the bytes are already with the caller, so a reader has to
    // look at the error after the last piece as well.
    if (crc_ != expectedCrc_) SetFileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("Read", 81));
  }

  std::shared_ptr<zip_file_state> state_;
  // Null for a stored entry, and Read picks its branch by that.
  z_stream* stream_ = nullptr;
  unsigned char* input_ = nullptr;
  std::int64_t localHeader_ = 0;
  std::int64_t dataPosition_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t expectedCrc_ = 0;
  // Compressed bytes not yet fetched from the input, and below it uncompressed bytes not yet
  // delivered. They run down separately, so a deflated entry can have its whole input fetched
  // while output is still due.
  std::uint32_t remainingIn_ = 0;
  std::uint32_t remainingOut_ = 0;
  std::uint32_t size_ = 0;
};

// Checks the entry's local header against the directory and prepares decompression. A failure is
// left as the reader's own error, and Read delivers nothing while it stands.
file_in_zip::file_in_zip(std::shared_ptr<zip_file_state> state, std::size_t header) : state_(std::move(state)) {
  const CentralHeader entry(state_->Header(header));
  localHeader_ = state_->base + entry.localOffset;
  size_ = entry.size;
  {
    // Only the read of the local header needs the shared input; the lock ends with this block,
    // before the decompressor is set up.
    Common::MutexLock lock(state_->mutex);
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
      SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("ReadLocalHeader", 197));
      return;
    }
    unsigned char local[kLocalHeaderSize];
    Common::Error reason;
    if (!state_->ReadAt(localHeader_, local, sizeof local, nullptr, reason)) {
      SetLastError(FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("ReadLocalHeader", 204)));
      return;
    }
    // With bit 3 set, the checksum and sizes may follow the data instead, so the local ones are
    // not compared and the directory's values are used. Signature and method must agree in either
    // case.
    const bool sizesInDescriptor = (U16(local + 6) & kFlagDataDescriptor) != 0;
    if (U32(local) != kLocalHeaderSignature || U16(local + 8) != entry.method ||
        (!sizesInDescriptor &&
         (U32(local + 14) != entry.crc || U32(local + 18) != entry.compressedSize || U32(local + 22) != entry.size))) {
      SetFileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("ReadLocalHeader", 214));
      return;
    }
    // The lengths come from the local header because its extra field can differ from the
    // directory's. A header at 100 with a 5-byte name and no extra field puts the data at 100 + 30
    // + 5 = 135.
    dataPosition_ = localHeader_ + static_cast<std::int64_t>(kLocalHeaderSize) + U16(local + 26) + U16(local + 28);
  }
  if (entry.method == kMethodDeflated) {
    input_ = new (std::nothrow) unsigned char[kInputBufferSize];
    stream_ = new (std::nothrow) z_stream{};
    // Negative window bits select raw deflate data. On failure both pointers go back to null, so
    // the destructor does not call inflateEnd on a stream that was never set up.
    if (!input_ || !stream_ || inflateInit2(stream_, -MAX_WBITS) != Z_OK) {
      delete stream_;
      stream_ = nullptr;
      delete[] input_;
      input_ = nullptr;
      SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("file_in_zip", 181));
      return;
    }
  }
  expectedCrc_ = entry.crc;
  remainingIn_ = entry.compressedSize;
  remainingOut_ = entry.size;
}

file_in_zip::~file_in_zip() {
  if (stream_) inflateEnd(stream_);
  delete stream_;
  delete[] input_;
}

// Delivers at most `size` bytes and may deliver fewer, so a caller loops until got is 0. That
// means the end if there is no error. Bytes and an error can come from the same call, for instance
// when the last piece completes a wrong checksum.
void file_in_zip::Read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  Common::MutexLock lock(state_->mutex);
  if (size == 0 || HasError()) return;
  // For an entry of size 0 this is the only place where the checksum is compared.
  if (remainingOut_ == 0) {
    CheckCrc();
    return;
  }
  // Capping at remainingOut_ keeps a stream that unpacks to more than the directory states from
  // delivering the surplus. It also makes the narrowing to uInt below lossless, since
  // remainingOut_ has 32 bits.
  const std::size_t wanted = std::min<std::size_t>(size, remainingOut_);
  std::size_t count = 0;
  Common::Error reason;
  if (!stream_) {
    // If the stored bytes run out before the stated size, part becomes 0, count stays 0 and the
    // call ends in kCorrupted.
    const std::size_t part = std::min<std::size_t>(wanted, remainingIn_);
    if (part && !state_->ReadAt(dataPosition_, buffer, part, &count, reason)) {
      SetLastError(FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("Read", 128)));
      return;
    }
    dataPosition_ += static_cast<std::int64_t>(count);
    remainingIn_ -= static_cast<std::uint32_t>(count);
  } else {
    stream_->next_out = static_cast<Bytef*>(buffer);
    stream_->avail_out = static_cast<uInt>(wanted);
    for (;;) {
      // Input left over from the previous call is used up first; next_in and avail_in live on in
      // stream_ between calls.
      if (stream_->avail_in == 0) {
        const std::size_t part = std::min<std::size_t>(remainingIn_, kInputBufferSize);
        std::size_t read = 0;
        // When the compressed bytes are used up, part is 0 and no read takes place. inflate still
        // runs with empty input, as it may hold output that did not fit before.
        if (part && !state_->ReadAt(dataPosition_, input_, part, &read, reason)) {
          // The loop is not left here: inflate gets its turn without new input, and bytes it can
          // still produce are delivered along with this error.
          SetLastError(FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("Read", 103)));
        } else {
          stream_->next_in = input_;
          stream_->avail_in = static_cast<uInt>(read);
          dataPosition_ += static_cast<std::int64_t>(read);
          remainingIn_ -= static_cast<std::uint32_t>(read);
        }
      }
      // Z_OK with space left means more input is wanted. The end of the stream, damaged data and a
      // lack of progress all leave the loop alike: what was produced is delivered, and a later
      // call that produces nothing while bytes are still due reports kCorrupted.
      if (inflate(stream_, Z_SYNC_FLUSH) != Z_OK || stream_->avail_out == 0) break;
    }
    count = wanted - stream_->avail_out;
  }
  remainingOut_ -= static_cast<std::uint32_t>(count);
  if (count > 0) {
    crc_ = Common::Crc32(crc_, buffer, count);
    got = count;
    // Checked with the last byte, so that a caller reading exactly the
    // entry's size sees a damaged entry.
    if (remainingOut_ == 0 && !HasError()) CheckCrc();
    return;
  }
  // No progress although output is due: the data is damaged or too short. A read error set in the
  // loop is kept, being the more exact reason.
  if (!HasError()) SetFileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("Read", 140));
}

// The position of the end record, or 0 with the failure in `error`.
std::int64_t SearchCentralDir(zip_file_state& state, Common::Error& error) {
  ri_file& file = *state.file;
  const std::int64_t size = file.GetSize();
  if (file.HasError()) {
    error = FileError(FileErrors::kReadError, file.TakeError(), ERROR_LOCATION_AT("SearchCentralDir", 337));
    return 0;
  }
  const Common::Error notFound = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("SearchCentralDir", 349));
  if (size <= 18) {
    error = notFound;
    return 0;
  }
  // The record takes 22 bytes, so its 4-byte signature ends at least 18 bytes before the end of
  // the input. `back` counts from that point towards the front.
  const std::int64_t end = size - 18;
  // With size - 19, the lowest position is (size - 18) - (size - 19) = 1.
  const std::int64_t limit = std::min<std::int64_t>(size - 19, 65517);
  if (limit <= 4) {
    error = notFound;
    return 0;
  }
  unsigned char window[kSearchWindow];
  std::int64_t back = 4;
  while (back < limit) {
    // Each step goes back 1020 bytes but reads up to 1024, so neighbouring windows share at least
    // 4 bytes and a signature across their border is found whole.
    back = std::min<std::int64_t>(back + kSearchWindow - 4, limit);
    const std::int64_t position = end - back;
    const std::size_t length = static_cast<std::size_t>(std::min<std::int64_t>(back, kSearchWindow));
    Common::Error reason;
    if (!state.ReadAt(position, window, length, nullptr, reason)) {
      error = FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("SearchCentralDir", 337));
      return 0;
    }
    // For an input of 300 bytes, end is 282, back is 281 and the window starts at 1. The first i
    // is 277, which is position 278 = 300 - 22, the last place where a record fits.
    for (std::size_t i = length - 4 + 1; i-- > 0;) {
      if (U32(window + i) == kEndRecordSignature) return position + static_cast<std::int64_t>(i);
    }
  }
  error = notFound;
  return 0;
}

// Reads the end record and the central directory into `state`; the failure,
// if any, goes to `error`.
void ReadCentralDirectory(zip_file_state& state, Common::Error& error) {
  if (!state.file) {
    error = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("SearchCentralDir", 349));
    return;
  }
  const std::int64_t found = SearchCentralDir(state, error);
  if (!found) return;
  unsigned char record[kEndRecordSize];
  Common::Error reason;
  // A signature found by the search has at least 22 bytes from its start to the end of the input,
  // so the whole record can be asked for.
  if (!state.ReadAt(found, record, sizeof record, nullptr, reason)) {
    error = FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("zip_file_impl", 234));
    return;
  }
  const std::uint16_t disk = U16(record + 4);
  const std::uint16_t directoryDisk = U16(record + 6);
  const std::uint16_t entriesHere = U16(record + 8);
  const std::uint16_t entries = U16(record + 10);
  const std::uint32_t directorySize = U32(record + 12);
  const std::uint32_t directoryOffset = U32(record + 16);
  // Only archives on a single disk with at least one entry are accepted. The sum is made in 64
  // bits, so large offsets cannot wrap, and the last test keeps base from becoming negative.
  if (entriesHere != entries || directoryDisk != 0 || entries == 0 || disk != 0 ||
      found < static_cast<std::int64_t>(directoryOffset) + directorySize) {
    error = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("zip_file_impl", 243));
    return;
  }
  auto bytes = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[directorySize ? directorySize : 1]);
  if (!bytes) {
    error = FileError(FileErrors::kOutOfMemory, ERROR_LOCATION);
    return;
  }
  // The directory is taken from right before the end record, not from the stated offset, which
  // would be wrong for an archive with bytes in front.
  if (!state.ReadAt(found - directorySize, bytes.get(), directorySize, nullptr, reason)) {
    error = FileError(FileErrors::kReadError, reason, ERROR_LOCATION_AT("zip_file_impl", 257));
    return;
  }
  // Every header, with its name, extra field and comment, must lie inside the
  // directory: walking it later then needs no checks.
  std::size_t position = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // The fixed 46 bytes are checked before CentralHeader reads them, and the full length after.
    // position never passes directorySize, so the unsigned difference cannot wrap.
    if (directorySize - position < kCentralHeaderSize ||
        directorySize - position < CentralHeader(bytes.get() + position).Length()) {
      error = FileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("zip_file_impl", 262));
      return;
    }
    position += CentralHeader(bytes.get() + position).Length();
  }
  state.count = entries;
  state.directorySize = directorySize;
  // With 10 bytes in front, a directory of 47 bytes at stated offset 34 and the end record at 91,
  // this gives 91 - 47 - 34 = 10.
  state.base = found - directorySize - directoryOffset;
  // Stored only after all checks passed: a null directory is how GetIterator recognises an archive
  // that did not load.
  state.directory = std::move(bytes);
}

}  // namespace

zip_file_impl::zip_file_impl(std::unique_ptr<ri_file> file)
    : state_(std::make_shared<zip_file_state>(std::move(file))) {
  Common::Error error;
  ReadCentralDirectory(*state_, error);
  if (error.IsFailure()) SetLastError(std::move(error));
}

zip_file_impl::zip_file_impl(std::shared_ptr<zip_file_state> state) : state_(std::move(state)) {}

zip_file_impl::~zip_file_impl() = default;

// Returns null only when memory runs out. An unsupported method or a bad local header still yields
// a reader, with the failure in that reader and not in the directory object.
ri_file* zip_file_impl::OpenEntry(const std::shared_ptr<zip_file_state>& state, std::size_t header) {
  auto* file = new (std::nothrow) file_in_zip(state, header);
  if (!file) {
    SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION);
    return nullptr;
  }
  ResetLastError();
  return file;
}

ri_file* zip_file_impl::OpenI(const Common::UChar* name, int noLock) {
  std::unique_ptr<iterator> entry(GetIterator(name));
  if (!entry) return nullptr;
  return OpenI(entry.get(), noLock);
}

ri_file* zip_file_impl::OpenI(iterator* entry, int) {
  auto* zipEntry = dynamic_cast<zip_iterator*>(entry);
  // A position means something only within its own archive, so an iterator of another one is
  // refused, as is one that has run past the end. Null fails the cast and ends here too.
  if (!zipEntry || zipEntry->HasError() || zipEntry->State() != state_) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("OpenI", 357));
    return nullptr;
  }
  return OpenEntry(state_, zipEntry->Header());
}

ri_file* zip_file_impl::OpenI(const file_identifier* id, int) {
  auto* zipId = dynamic_cast<const zip_identifier*>(id);
  if (!zipId || zipId->state != state_) {
    SetFileError(FileErrors::kOpenError, ERROR_LOCATION_AT("OpenI", 376));
    return nullptr;
  }
  return OpenEntry(state_, zipId->header);
}

i_dir* zip_file_impl::OpenDir(const Common::UChar* name) {
  if (!name || name[0] != u'.' || name[1] != 0) {
    SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenDir", 284));
    return nullptr;
  }
  ResetLastError();
  // Only "." can be opened, and it gives a second object on the same state: nothing is read again,
  // and either object may go away first.
  return new zip_file_impl(state_);
}

i_dir* zip_file_impl::OpenDir(iterator*) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenDir", 290));
  return nullptr;
}

i_dir* zip_file_impl::OpenDir(const file_identifier*) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenDir", 296));
  return nullptr;
}

// Leaves the caller's name pointer as it is, since paths inside the archive are plain entry names
// here and not nested directories.
i_dir* zip_file_impl::OpenDirOfFile(const Common::UChar**) {
  ResetLastError();
  return new zip_file_impl(state_);
}

i_dir::iterator* zip_file_impl::GetIterator() {
  if (!state_->directory) {
    SetFileError(FileErrors::kCorrupted, ERROR_LOCATION_AT("GetIterator", 384));
    return nullptr;
  }
  ResetLastError();
  return new zip_iterator(state_, 0, state_->count);
}

// A linear search from the first entry, so of several matching names the first in the directory
// wins. The walk ends through the iterator's own error, so a name without a match is reported as
// kEndOfFile.
i_dir::iterator* zip_file_impl::GetIterator(const Common::UChar* name) {
  std::unique_ptr<iterator> entry(GetIterator());
  if (!entry) return nullptr;
  if (!name) name = u"";
  for (;;) {
    if (entry->HasError()) {
      SetLastError(entry->TakeError());
      return nullptr;
    }
    // The cast holds because GetIterator() without arguments creates no other kind of iterator.
    if (NameMatches(name, static_cast<zip_iterator&>(*entry).GetName())) return entry.release();
    entry->Next();
  }
}

i_dir::iterator* zip_file_impl::GetIterator(const file_identifier* id) {
  auto* zipId = dynamic_cast<const zip_identifier*>(id);
  if (!zipId || zipId->state != state_) {
    SetFileError(FileErrors::kNotFound, ERROR_LOCATION_AT("GetIterator", 418));
    return nullptr;
  }
  ResetLastError();
  return new zip_iterator(state_, zipId->header, zipId->remaining);
}

i_dir::iterator* zip_file_impl::GetSelfIterator() {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("GetSelfIterator", 424));
  return nullptr;
}

// Two objects that share one archive count as different too; only the very same object gives 0.
int zip_file_impl::CompareDir(i_dir* other) { return other == this ? 0 : 2; }

int zip_file_impl::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const zip_identifier*>(a);
  auto* y = dynamic_cast<const zip_identifier*>(b);
  // A null or foreign identifier makes the result 1, even when both arguments are the same
  // pointer.
  return x && y && x->state == y->state && x->header == y->header && x->remaining == y->remaining ? 0 : 1;
}

std::unique_ptr<zip_file_impl> CreateZipDir(std::unique_ptr<ri_file> file) {
  auto dir = std::make_unique<zip_file_impl>(std::move(file));
  // The failure goes away with the object, so the caller learns only that the archive could not be
  // opened. Constructing zip_file_impl directly keeps the error readable.
  if (dir->HasError()) return nullptr;
  return dir;
}
