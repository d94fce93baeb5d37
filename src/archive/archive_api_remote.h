// Owning bindings over the handles of the archive engine (platform/kelvet).
// Every engine call that can fail is one binding operation; a failing status
// never travels further as a number: the binding hands it, with the kind mask
// of the call and a fixed text, to the error factory, which throws a
// Common::Error. Bindings are shared owners; each keeps the Api (and so the
// engine process and the factory) alive and releases its handle first when
// it goes. They take no locks: the engine serialises calls on one archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_location.h"
#include "platform/kelvet/kelvet.h"

namespace Kelvet {

// What a failed call concerns; wrappers pass whole masks (cloud client 1,
// local directory 2, cloud directory 3, archive 8, slice 24, item 40,
// link 104, stream 168).
enum : std::uint32_t {
  KIND_CLIENT = 1,
  KIND_DIRECTORY = 2,
  KIND_ARCHIVE = 8,
  KIND_SLICE = 16,
  KIND_ITEM = 32,
  KIND_LINK = 64,
  KIND_STREAM = 128,
};
inline constexpr std::uint32_t kMaskClient = KIND_CLIENT;
inline constexpr std::uint32_t kMaskLocalDirectory = KIND_DIRECTORY;
inline constexpr std::uint32_t kMaskCloudDirectory = KIND_CLIENT | KIND_DIRECTORY;
inline constexpr std::uint32_t kMaskArchive = KIND_ARCHIVE;
inline constexpr std::uint32_t kMaskSlice = KIND_ARCHIVE | KIND_SLICE;
inline constexpr std::uint32_t kMaskItem = KIND_ARCHIVE | KIND_ITEM;
inline constexpr std::uint32_t kMaskLink = KIND_ARCHIVE | KIND_ITEM | KIND_LINK;
inline constexpr std::uint32_t kMaskStream = KIND_ARCHIVE | KIND_ITEM | KIND_STREAM;

// Turns a failing status into a thrown Common::Error. Neither operation
// returns; a binding throws std::logic_error should one do so.
class ErrorFactory {
 public:
  virtual ~ErrorFactory() = default;
  virtual void Throw(int status, std::uint32_t kind, const char* text, const Common::ErrorLocation& location) = 0;
  virtual void ThrowForItem(int status, std::uint32_t kind, const char* text, const std::string& item,
                            const Common::ErrorLocation& location) = 0;
};

// The factory of the archive layer: the code follows from status and mask,
// the record carries "Error" (the status) and, for an item, "Item".
std::shared_ptr<ErrorFactory> CreateErrorFactory();
// The code the factory gives a status and mask.
std::uint32_t GetErrorCode(int status, std::uint32_t kind);

namespace IO {
class Directory;
}

namespace Remote {

class Archive;

// A shared reference that keeps the Api alive and points at its factory.
using ApiReference = std::shared_ptr<ErrorFactory>;

// The engine process and the error factory.
class Api : public std::enable_shared_from_this<Api> {
 public:
  // Takes over the process (freed with the Api).
  static std::shared_ptr<Api> Create(std::shared_ptr<ErrorFactory> factory, vqn_process* process);
  Api(std::shared_ptr<ErrorFactory> factory, vqn_process* process);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  vqn_process* GetProcess() const { return process_; }
  ApiReference GetReference();

  std::shared_ptr<IO::Directory> OpenLocalDirectory(const std::string& path);
  std::shared_ptr<IO::Directory> OpenCloudDirectory(remote_tevlr_client* client, const std::string& path);
  // A new archive handle, not opened yet.
  std::shared_ptr<Archive> CreateArchive();

 private:
  std::shared_ptr<ErrorFactory> factory_;
  vqn_process* process_;
};

class ItemStream {
 public:
  ItemStream(ApiReference api, remote_stream* handle) : api_(std::move(api)), handle_(handle) {}
  ~ItemStream();
  ItemStream(const ItemStream&) = delete;
  ItemStream& operator=(const ItemStream&) = delete;

  remote_stream* Get() const { return handle_; }
  void SetSize(std::uint64_t size);
  void Write(std::uint64_t offset, const void* data, std::uint64_t length);
  // The number of bytes read (short at the end of the stream).
  std::uint32_t Read(std::uint64_t offset, void* destination, std::uint32_t count);
  std::uint64_t GetSize();
  // The size the stream had when it was opened for reading, without a query.
  std::uint64_t GetDescribedSize() const { return remote_archive_stream_described_size(handle_); }

  // Engine read calls made through any stream binding of the process
  // (diagnostics: how a read was split).
  static std::uint64_t GetReadCallCount() { return readCalls_.load(); }

 private:
  ApiReference api_;
  remote_stream* handle_;
  static std::atomic<std::uint64_t> readCalls_;
};

class Item {
 public:
  Item(ApiReference api, remote_item* handle) : api_(std::move(api)), handle_(handle) {}
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  remote_item* Get() const { return handle_; }
  const ApiReference& GetApi() const { return api_; }
  // The item's key (UTF-8).
  std::string GetKey() const;
  bool IsComplete() const;
  std::uint64_t GetMark() const;
  bool HasStream(std::uint8_t id) const;
  // The item's stream ids in ascending order.
  std::vector<std::uint8_t> GetStreamIds() const;

  void Complete();
  std::shared_ptr<ItemStream> GetWriteStream(std::uint8_t id);
  std::shared_ptr<ItemStream> GetReadStream(std::uint8_t id);
  // As GetReadStream, but null when the item has no stream `id`.
  std::shared_ptr<ItemStream> FindReadStream(std::uint8_t id);

 private:
  ApiReference api_;
  remote_item* handle_;
};

class Archive {
 public:
  Archive(ApiReference api, remote_archive* handle) : api_(std::move(api)), handle_(handle) {}
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  remote_archive* Get() const { return handle_; }
  const ApiReference& GetApi() const { return api_; }
  bool IsClosed() const { return closed_; }

  // Opens the archive file of the directory; answers the engine status, which
  // the caller judges (a refused writer reopens read-only).
  [[nodiscard]] int Open(IO::Directory& directory, const std::string& fileName, int mode);
  void Close();
  void Commit();
  // The metadata text, or none.
  const char* GetMeta(int key) const;
  void SetMeta(int key, const char* value);
  void SetEncryptionAlgorithm(std::uint8_t algorithm);
  void SetEncryptionPassword(const std::string& passwordId, const std::string& password);
  // True when the password unlocks the archive, false for a wrong one.
  bool UseEncryptionPassword(const std::string& passwordId, const std::string& password);

  void CreateSliceEx(std::uint8_t type, int flags, std::uint64_t createdMs);
  void FinishCurrentSlice();
  void FinishCurrentSlice(std::uint64_t committedMs);
  // False (info untouched) when the archive has no such slice.
  bool FindLastSlice(ar_slice_info& info, bool committedOnly);
  void RemoveSlice(std::uint32_t number);
  // The type of the open slice, 0 when none is open.
  std::uint8_t GetCurrentSliceType() const;

  // None when the key has no item in the view of the slice.
  std::shared_ptr<Item> FindItem(std::string_view key, std::uint32_t slice);
  std::shared_ptr<Item> AddItem(std::string_view key, int flags);
  void DeleteItem(std::string_view key, int flags);
  void AddItemReference(std::string_view key, std::uint32_t slice, int flags);
  void AddItemLink(std::string_view linkKey, std::string_view itemKey);

  // A number that changes whenever another handle has committed a change to
  // the file since this handle last looked.
  std::uint64_t GetDataVersion();
  // The data version and the count of rows this handle itself has changed,
  // read together (remote_archive_content_version).
  std::pair<std::uint64_t, std::uint64_t> GetContentVersion();
  // Holds the calling thread's reads together until the hold ends (see
  // ReadHold); failures are not reported: a hold only saves work.
  void HoldReads() noexcept;
  void ReleaseReads() noexcept;

 private:
  ApiReference api_;
  remote_archive* handle_;
  bool closed_ = true;
};

// While it lives, the engine calls of this thread on the archive may read one
// snapshot of the file instead of one each. Keep it around a run of reads that
// follow one another, never across a wait for a client or for another task.
class ReadHold {
 public:
  explicit ReadHold(std::shared_ptr<Archive> archive) : archive_(std::move(archive)) {
    if (archive_) archive_->HoldReads();
  }
  ~ReadHold() {
    if (archive_) archive_->ReleaseReads();
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  const std::shared_ptr<Archive> archive_;
};

// The direct children of a parent key ("parent/", or "" for the top level) in
// the view of a slice, from a start key on. Lives at one address.
class ItemIterator {
 public:
  // Starts the listing; a failure releases it and throws. `pageSize`: the
  // entries the caller means to read (0 when unknown), so that the engine
  // reads no more rows than a page needs.
  static std::shared_ptr<ItemIterator> Start(const Archive& archive, std::string parent, std::string startKey,
                                             std::uint32_t slice, std::uint8_t flags, std::uint32_t pageSize = 0);
  ItemIterator(ApiReference api, std::string parent, std::string startKey, std::uint32_t slice, std::uint8_t flags,
               std::uint32_t pageSize = 0);
  ~ItemIterator();
  ItemIterator(const ItemIterator&) = delete;
  ItemIterator& operator=(const ItemIterator&) = delete;

  bool HasCurrent() const { return hasCurrent_; }
  void MoveNext();
  const ar_item_list& Current() const { return list_; }
  std::string GetKey() const { return std::string(list_.key, list_.key_size); }

 private:
  ApiReference api_;
  std::string parent_;
  std::string startKey_;
  ar_item_list list_{};
  bool hasCurrent_ = false;
};

// The versions of one key in the view of a slice, newest first.
class ItemVersionIterator {
 public:
  static std::shared_ptr<ItemVersionIterator> Start(const Archive& archive, std::string key, std::uint32_t slice);
  ItemVersionIterator(ApiReference api, std::string key, std::uint32_t slice);
  ~ItemVersionIterator();
  ItemVersionIterator(const ItemVersionIterator&) = delete;
  ItemVersionIterator& operator=(const ItemVersionIterator&) = delete;

  bool HasCurrent() const { return hasCurrent_; }
  const ar_version_list& Current() const { return list_; }

 private:
  ApiReference api_;
  std::string key_;
  ar_version_list list_{};
  bool hasCurrent_ = false;
};

// The slices of an archive from a start number, ascending or descending.
class SliceIterator {
 public:
  static std::shared_ptr<SliceIterator> Start(const Archive& archive, std::uint32_t start, bool descending);
  explicit SliceIterator(ApiReference api);
  ~SliceIterator();
  SliceIterator(const SliceIterator&) = delete;
  SliceIterator& operator=(const SliceIterator&) = delete;

  bool HasCurrent() const { return hasCurrent_; }
  void MoveNext();
  const ar_slice_info& Current() const { return list_.current; }

 private:
  ApiReference api_;
  ar_slice_list list_{};
  bool hasCurrent_ = false;
};

}  // namespace Remote

namespace IO {

class Directory : public std::enable_shared_from_this<Directory> {
 public:
  Directory(Remote::ApiReference api, remote_dir* handle) : api_(std::move(api)), handle_(handle) {}
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  remote_dir* Get() const { return handle_; }
  const Remote::ApiReference& GetApi() const { return api_; }
  // Deletes an archive file; false when it does not exist.
  bool Delete(const std::string& fileName);

 private:
  Remote::ApiReference api_;
  remote_dir* handle_;
};

// The names of a directory's entries.
class DirectoryIterator {
 public:
  explicit DirectoryIterator(std::shared_ptr<Directory> directory);
  ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  bool HasCurrent() const { return hasCurrent_; }
  const char* GetName() const { return search_ ? search_->name : nullptr; }
  void MoveNext();

 private:
  Remote::ApiReference api_;
  std::shared_ptr<Directory> directory_;
  remote_dir_search* search_ = nullptr;
  bool hasCurrent_ = false;
};

}  // namespace IO

}  // namespace Kelvet
