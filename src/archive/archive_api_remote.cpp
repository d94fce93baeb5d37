/*
 * Wraps the engine's C handles in shared C++ objects and turns failing statuses into exceptions.
 * The Api opens directories and allocates archives; an archive opened in a directory leads to
 * slices, items and iterators, and an item leads to its streams. They are tied together by the
 * aliased reference from the Api, which each binding stores as api_ and raises its errors through,
 * so the process is freed only after the last binding has gone. Some calls accept zero alone as
 * success, others also a positive status, and the iterators read a positive one as "there is an
 * entry" and zero as the end.
 */
#include "archive/archive_api_remote.h"

#include <stdexcept>

namespace Kelvet {

namespace {

// The factory's operations are ordinary virtuals, so the compiler cannot rely on them not to
// return. Throwing here keeps the [[noreturn]] promise of the two helpers below, because returning
// from such a function is undefined behaviour.
[[noreturn]] void FactoryReturned() { throw std::logic_error("Error factory did not throw the error."); }

[[noreturn]] void Fail(ErrorFactory& factory, int status, std::uint32_t kind, const char* text,
                       const Common::ErrorLocation& location) {
  factory.Throw(status, kind, text, location);
  FactoryReturned();
}

// The item name is copied into a std::string for the factory, so callers may pass a view of a
// member or of the temporary that GetKey() returns.
[[noreturn]] void FailForItem(ErrorFactory& factory, int status, std::uint32_t kind, const char* text,
                              std::string_view item, const Common::ErrorLocation& location) {
  factory.ThrowForItem(status, kind, text, std::string(item), location);
  FactoryReturned();
}

// Borrows the key's bytes without copying them, so the text behind the view must outlive the
// engine call that is given the ar_key. The length goes along because a string_view need not end
// in a zero.
ar_key MakeKey(std::string_view key) { return ar_key{key.data(), static_cast<std::uint32_t>(key.size()), 0}; }

}  // namespace

namespace Remote {

std::atomic<std::uint64_t> ItemStream::readCalls_{0};

// --- Api ---

std::shared_ptr<Api> Api::Create(std::shared_ptr<ErrorFactory> factory, vqn_process* process) {
  return std::make_shared<Api>(std::move(factory), process);
}

Api::Api(std::shared_ptr<ErrorFactory> factory, vqn_process* process)
    : factory_(std::move(factory)), process_(process) {}

// Runs when the last owner or ApiReference is released. A binding closes its handle in its
// destructor body, before its api_ member lets go, so no handle closed that way outlives the
// process.
Api::~Api() { vqn_process_free(process_); }

// Uses the aliasing constructor of shared_ptr: the result counts as an owner of the Api but points
// at the factory. shared_from_this() needs an Api already held by a shared_ptr, as Create makes
// it; on a bare object it throws std::bad_weak_ptr.
ApiReference Api::GetReference() { return ApiReference(shared_from_this(), factory_.get()); }

std::shared_ptr<IO::Directory> Api::OpenLocalDirectory(const std::string& path) {
  remote_dir* handle = nullptr;
  const int status = remote_ar_io_open_local_dir(process_, path.c_str(), &handle);
  if (status < 0)
    FailForItem(*factory_, status, kMaskLocalDirectory, "Failed to open local directory.", path, ERROR_LOCATION);
  return std::make_shared<IO::Directory>(GetReference(), handle);
}

std::shared_ptr<IO::Directory> Api::OpenCloudDirectory(remote_tevlr_client* client, const std::string& path) {
  remote_dir* handle = nullptr;
  const int status = remote_ar_io_open_tevlr_dir(process_, client, path.c_str(), &handle);
  // The mask is 1 | 2 = 3, so the factory can tell a cloud directory from a local one, which has
  // mask 2.
  if (status < 0)
    FailForItem(*factory_, status, kMaskCloudDirectory, "Failed to open cloud directory.", path, ERROR_LOCATION);
  return std::make_shared<IO::Directory>(GetReference(), handle);
}

std::shared_ptr<Archive> Api::CreateArchive() {
  remote_archive* handle = remote_archive_alloc(process_);
  // The allocation reports failure by a null handle and gives no status, so there is nothing to
  // hand to the error factory.
  if (!handle) throw std::bad_alloc();
  // The new object starts with closed_ true, so dropping it before a successful Open frees the
  // handle without closing it.
  return std::make_shared<Archive>(GetReference(), handle);
}

// --- ItemStream ---

ItemStream::~ItemStream() { remote_archive_stream_close(handle_); }

void ItemStream::SetSize(std::uint64_t size) {
  const int status = remote_archive_stream_set_size(handle_, size);
  if (status != 0) Fail(*api_, status, kMaskStream, "Failed to set stream size.", ERROR_LOCATION);
}

void ItemStream::Write(std::uint64_t offset, const void* data, std::uint64_t length) {
  const int status = remote_archive_stream_write(handle_, offset, data, length, 0);
  if (status != 0) Fail(*api_, status, kMaskStream, "Failed to write data to stream.", ERROR_LOCATION);
}

std::uint32_t ItemStream::Read(std::uint64_t offset, void* destination, std::uint32_t count) {
  // Counted before the call, so a failing read counts too. Relaxed order is enough because the
  // counter guards no other data.
  readCalls_.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t done = 0;
  const int status = remote_archive_stream_read(handle_, offset, destination, count, &done);
  if (status != 0) Fail(*api_, status, kMaskStream, "Failed to read data from stream.", ERROR_LOCATION);
  // May be less than count without being an error, so callers must use this number and not assume
  // a full buffer.
  return done;
}

std::uint64_t ItemStream::GetSize() {
  std::uint64_t size = 0;
  const int status = remote_archive_stream_get_size(handle_, &size);
  if (status != 0) Fail(*api_, status, kMaskStream, "Failed to read data from stream.", ERROR_LOCATION);
  return size;
}

// --- Item ---

Item::~Item() { remote_archive_item_close(handle_); }

// Answers an empty string on failure instead of throwing. The error paths of this class call it to
// name the item, and an exception from here would hide the failure being reported.
std::string Item::GetKey() const {
  ar_key key{};
  if (remote_archive_item_get_key(handle_, &key) != 0 || !key.data) return std::string();
  return std::string(key.data, key.size);
}

// Comparing with > 0 makes a negative status read as "not complete" rather than true, which a
// plain conversion to bool would give.
bool Item::IsComplete() const { return remote_archive_item_is_complete(handle_) > 0; }

std::uint64_t Item::GetMark() const { return remote_archive_item_get_mark(handle_); }

bool Item::HasStream(std::uint8_t id) const { return remote_archive_item_has_stream(handle_, id) > 0; }

std::vector<std::uint8_t> Item::GetStreamIds() const {
  // An id is one byte, so 256 entries hold every possible id.
  std::uint8_t ids[256] = {};
  std::uint32_t count = 0;
  if (remote_archive_item_get_stream_ids(handle_, ids, &count) != 0) return {};
  // The count is capped at the array size: 3 gives the first three ids, while 300 would give 256
  // and not read past the array. An empty result can also mean that the query failed.
  return std::vector<std::uint8_t>(ids, ids + std::min<std::uint32_t>(count, 256));
}

void Item::Complete() {
  const int status = remote_archive_item_complete(handle_);
  if (status != 0) FailForItem(*api_, status, kMaskItem, "Failed to complete item.", GetKey(), ERROR_LOCATION);
}

std::shared_ptr<ItemStream> Item::GetWriteStream(std::uint8_t id) {
  remote_stream* stream = nullptr;
  const int status = remote_archive_item_get_write_stream(handle_, id, &stream);
  if (status != 0) FailForItem(*api_, status, kMaskStream, "Failed to get write stream.", GetKey(), ERROR_LOCATION);
  return std::make_shared<ItemStream>(api_, stream);
}

// Differs from FindReadStream only for a missing stream, where null becomes a not-found error;
// other failures have already been thrown inside that call.
std::shared_ptr<ItemStream> Item::GetReadStream(std::uint8_t id) {
  std::shared_ptr<ItemStream> stream = FindReadStream(id);
  if (!stream) {
    FailForItem(*api_, AR_ERR_NOT_FOUND, kMaskStream, "Failed to get read stream.", GetKey(), ERROR_LOCATION);
  }
  return stream;
}

std::shared_ptr<ItemStream> Item::FindReadStream(std::uint8_t id) {
  remote_stream* stream = nullptr;
  const int status = remote_archive_item_get_read_stream(handle_, id, &stream);
  // Has to come before the general test, which would turn a missing stream into an exception.
  if (status == AR_ERR_NOT_FOUND) return nullptr;
  if (status != 0) FailForItem(*api_, status, kMaskStream, "Failed to get read stream.", GetKey(), ERROR_LOCATION);
  return std::make_shared<ItemStream>(api_, stream);
}

// --- Archive ---

Archive::~Archive() {
  // A destructor must not throw, so the status of this close is dropped. Callers that need to
  // learn of a failed close have to call Close() themselves. The free comes last because the close
  // still uses the handle.
  if (!closed_) remote_archive_close(handle_);
  remote_archive_free(handle_);
}

int Archive::Open(IO::Directory& directory, const std::string& fileName, int mode) {
  const int status = remote_archive_open(handle_, directory.Get(), fileName.c_str(), mode);
  // Changed only on success, so after a refused open the destructor frees the handle without
  // closing it.
  if (status == 0) closed_ = false;
  return status;
}

void Archive::Close() {
  if (closed_) return;
  // Set before the engine call, so that a close that fails and throws is not tried again by a
  // second Close() or by the destructor.
  closed_ = true;
  const int status = remote_archive_close(handle_);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to close archive.", ERROR_LOCATION);
}

void Archive::Commit() {
  const int status = remote_archive_commit(handle_);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to commit archive.", ERROR_LOCATION);
}

std::uint64_t Archive::GetDataVersion() {
  std::uint64_t version = 0;
  const int status = remote_archive_data_version(handle_, &version);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to read the archive's data version.", ERROR_LOCATION);
  return version;
}

std::pair<std::uint64_t, std::uint64_t> Archive::GetContentVersion() {
  std::uint64_t data = 0, changes = 0;
  const int status = remote_archive_content_version(handle_, &data, &changes);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to read the archive's content version.", ERROR_LOCATION);
  return {data, changes};
}

// The status is dropped on purpose, since reads work without a hold. ReadHold calls the matching
// release from its destructor, where an exception would end the program.
void Archive::HoldReads() noexcept { (void)remote_archive_read_hold(handle_); }

void Archive::ReleaseReads() noexcept { (void)remote_archive_read_release(handle_); }

// Passes on the engine's own pointer without copying the text, so check it for null before
// building a string from it.
const char* Archive::GetMeta(int key) const { return archive_get_meta(handle_, key); }

void Archive::SetMeta(int key, const char* value) {
  const int status = archive_set_meta(handle_, key, value);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to set archive meta.", ERROR_LOCATION);
}

void Archive::SetEncryptionAlgorithm(std::uint8_t algorithm) {
  const int status = remote_archive_encr_set_alg(handle_, algorithm);
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to set encryption algorithm.", ERROR_LOCATION);
}

void Archive::SetEncryptionPassword(const std::string& passwordId, const std::string& password) {
  const int status = remote_archive_encr_set_passwd(handle_, passwordId.c_str(), password.c_str());
  if (status != 0) Fail(*api_, status, kMaskArchive, "Failed to set encryption password.", ERROR_LOCATION);
}

// A wrong password is an expected answer and gives false; other failures throw. No return follows
// the last call because Fail never comes back.
bool Archive::UseEncryptionPassword(const std::string& passwordId, const std::string& password) {
  const int status = remote_archive_encr_use_passwd(handle_, passwordId.c_str(), password.c_str(), 1);
  if (status == 0) return true;
  if (status == AR_ERR_ENCRYPTED) return false;
  Fail(*api_, status, kMaskArchive, "Failed to check encryption password.", ERROR_LOCATION);
}

void Archive::CreateSliceEx(std::uint8_t type, int flags, std::uint64_t createdMs) {
  const int status = remote_archive_slice_create_ex(handle_, type, type, flags, createdMs);
  if (status != 0) Fail(*api_, status, kMaskSlice, "Failed to create slice.", ERROR_LOCATION);
}

void Archive::FinishCurrentSlice() {
  const int status = remote_archive_slice_finish(handle_);
  if (status != 0) Fail(*api_, status, kMaskSlice, "Failed to finish current slice.", ERROR_LOCATION);
}

void Archive::FinishCurrentSlice(std::uint64_t committedMs) {
  const int status = remote_archive_slice_finish_ex(handle_, committedMs);
  if (status != 0) Fail(*api_, status, kMaskSlice, "Failed to finish current slice.", ERROR_LOCATION);
}

bool Archive::FindLastSlice(ar_slice_info& info, bool committedOnly) {
  const int status = remote_archive_slice_last(handle_, &info, 1, committedOnly ? 1 : 0);
  // Tested ahead of the general check, so an archive with no matching slice answers false instead
  // of throwing.
  if (status == AR_ERR_NOT_FOUND) return false;
  if (status != 0) Fail(*api_, status, kMaskSlice, "Failed to find last slice.", ERROR_LOCATION);
  return true;
}

void Archive::RemoveSlice(std::uint32_t number) {
  const int status = remote_archive_slice_rm(handle_, number);
  if (status != 0) Fail(*api_, status, kMaskSlice, "Failed to remove slice.", ERROR_LOCATION);
}

std::uint8_t Archive::GetCurrentSliceType() const { return remote_archive_current_slice_type(handle_); }

// An absent key gives null and an encrypted archive gets a text of its own, so both are tested
// before the general failure. The errors raised here do not carry the key.
std::shared_ptr<Item> Archive::FindItem(std::string_view key, std::uint32_t slice) {
  const ar_key k = MakeKey(key);
  remote_item* item = nullptr;
  const int status = remote_archive_item_query(handle_, &k, slice, &item);
  if (status == AR_ERR_NOT_FOUND) return nullptr;
  if (status == AR_ERR_ENCRYPTED) Fail(*api_, status, kMaskItem, "Archive is encrypted.", ERROR_LOCATION);
  if (status < 0) Fail(*api_, status, kMaskItem, "Failed to find item.", ERROR_LOCATION);
  return std::make_shared<Item>(api_, item);
}

std::shared_ptr<Item> Archive::AddItem(std::string_view key, int flags) {
  const ar_key k = MakeKey(key);
  remote_item* item = nullptr;
  const int status = remote_archive_item_add(handle_, &k, flags, &item);
  if (status < 0) FailForItem(*api_, status, kMaskItem, "Failed to add item.", key, ERROR_LOCATION);
  return std::make_shared<Item>(api_, item);
}

void Archive::DeleteItem(std::string_view key, int flags) {
  const ar_key k = MakeKey(key);
  const int status = remote_archive_item_del(handle_, &k, flags);
  if (status < 0) FailForItem(*api_, status, kMaskItem, "Failed to delete item.", key, ERROR_LOCATION);
}

// A missing item is an error here, unlike in FindItem; the separate branch only gives it a clearer
// text.
void Archive::AddItemReference(std::string_view key, std::uint32_t slice, int flags) {
  const ar_key k = MakeKey(key);
  const int status = remote_archive_item_add_ref(handle_, &k, slice, flags);
  if (status == AR_ERR_NOT_FOUND) FailForItem(*api_, status, kMaskItem, "Item not found.", key, ERROR_LOCATION);
  if (status < 0) FailForItem(*api_, status, kMaskItem, "Failed to add reference to item.", key, ERROR_LOCATION);
}

// The error names the key that caused it: the item key when the target is missing, the link key
// when the link already exists. The second case also uses the link mask, 8 | 32 | 64 = 104,
// instead of the item mask 40.
void Archive::AddItemLink(std::string_view linkKey, std::string_view itemKey) {
  const ar_key link = MakeKey(linkKey);
  const ar_key item = MakeKey(itemKey);
  const int status = remote_archive_item_link(handle_, &link, &item);
  if (status == AR_ERR_NOT_FOUND) FailForItem(*api_, status, kMaskItem, "Item not found.", itemKey, ERROR_LOCATION);
  if (status == AR_ERR_EXISTS) {
    FailForItem(*api_, status, kMaskLink, "Item link already exists.", linkKey, ERROR_LOCATION);
  }
  if (status < 0) FailForItem(*api_, status, kMaskItem, "Failed to add link to item.", itemKey, ERROR_LOCATION);
}

// --- iterators ---

ItemIterator::ItemIterator(ApiReference api, std::string parent, std::string startKey, std::uint32_t slice,
                           std::uint8_t flags, std::uint32_t pageSize)
    : api_(std::move(api)), parent_(std::move(parent)), startKey_(std::move(startKey)) {
  // The list points into the strings owned by this object, not into the arguments. Short strings
  // may keep their text inside the string object itself, so moving the iterator would leave these
  // pointers dangling.
  list_.parent = parent_.data();
  list_.parent_size = static_cast<std::uint32_t>(parent_.size());
  // Without a start key both fields keep the null and zero from the member's initialiser.
  if (!startKey_.empty()) {
    list_.start_key = startKey_.data();
    list_.start_key_size = static_cast<std::uint32_t>(startKey_.size());
  }
  list_.slice = slice;
  list_.slice2 = slice;
  list_.flags = flags;
  list_.page_size = pageSize;
}

std::shared_ptr<ItemIterator> ItemIterator::Start(const Archive& archive, std::string parent, std::string startKey,
                                                  std::uint32_t slice, std::uint8_t flags, std::uint32_t pageSize) {
  // The shared object is made first and the engine then works on the list inside it, so the list
  // already has its final address when the listing starts.
  auto iterator =
      std::make_shared<ItemIterator>(archive.GetApi(), std::move(parent), std::move(startKey), slice, flags, pageSize);
  const int status = remote_archive_item_list_start(archive.Get(), &iterator->list_);
  if (status < 0) {
    remote_archive_item_list_release(&iterator->list_);
    FailForItem(*iterator->api_, status, kMaskItem, "Failed to iterate items.", iterator->parent_, ERROR_LOCATION);
  }
  // Zero means that nothing matched, which is a valid empty listing and not an error.
  iterator->hasCurrent_ = status > 0;
  return iterator;
}

ItemIterator::~ItemIterator() { remote_archive_item_list_release(&list_); }

// Advances list_ in place, so a reference obtained from Current() shows the new entry afterwards.
// If the call fails, the exception leaves hasCurrent_ as it was.
void ItemIterator::MoveNext() {
  const int status = remote_archive_item_list_next(&list_);
  if (status < 0) FailForItem(*api_, status, kMaskItem, "Failed to iterate items.", parent_, ERROR_LOCATION);
  hasCurrent_ = status > 0;
}

// As in ItemIterator, the list points at the key_ member, which therefore has to stay in place
// while the list is in use.
ItemVersionIterator::ItemVersionIterator(ApiReference api, std::string key, std::uint32_t slice)
    : api_(std::move(api)), key_(std::move(key)) {
  list_.key = key_.data();
  list_.key_size = static_cast<std::uint32_t>(key_.size());
  list_.slice = slice;
  list_.options = 1;
}

std::shared_ptr<ItemVersionIterator> ItemVersionIterator::Start(const Archive& archive, std::string key,
                                                                std::uint32_t slice) {
  auto iterator = std::make_shared<ItemVersionIterator>(archive.GetApi(), std::move(key), slice);
  const int status = remote_archive_item_list_versions_start(archive.Get(), &iterator->list_);
  if (status < 0) {
    remote_archive_item_list_versions_release(&iterator->list_);
    FailForItem(*iterator->api_, status, kMaskItem, "Failed to iterate item versions.", iterator->key_, ERROR_LOCATION);
  }
  iterator->hasCurrent_ = status > 0;
  return iterator;
}

ItemVersionIterator::~ItemVersionIterator() { remote_archive_item_list_versions_release(&list_); }

SliceIterator::SliceIterator(ApiReference api) : api_(std::move(api)) {}

// The list borrows no text, so the constructor needs only the Api reference and the start number
// and direction are filled in here.
std::shared_ptr<SliceIterator> SliceIterator::Start(const Archive& archive, std::uint32_t start, bool descending) {
  auto iterator = std::make_shared<SliceIterator>(archive.GetApi());
  iterator->list_.start = start;
  iterator->list_.flags = descending ? AR_SLICE_LIST_DESCENDING : 0;
  const int status = remote_archive_slice_list_start(archive.Get(), &iterator->list_, start);
  if (status < 0) {
    remote_archive_slice_list_release(&iterator->list_);
    Fail(*iterator->api_, status, kMaskSlice, "Failed to iterate slices in archive.", ERROR_LOCATION);
  }
  iterator->hasCurrent_ = status > 0;
  return iterator;
}

SliceIterator::~SliceIterator() { remote_archive_slice_list_release(&list_); }

void SliceIterator::MoveNext() {
  const int status = remote_archive_slice_list_next(&list_);
  if (status < 0) Fail(*api_, status, kMaskSlice, "Failed to move to next slice.", ERROR_LOCATION);
  hasCurrent_ = status > 0;
}

}  // namespace Remote

namespace IO {

Directory::~Directory() {
  if (handle_) remote_dir_put(handle_);
}

bool Directory::Delete(const std::string& fileName) {
  const int status = remote_archive_delete(handle_, fileName.c_str());
  // A file that is already gone gives false, so a caller can repeat a delete without handling an
  // exception.
  if (status == AR_ERR_NOT_FOUND) return false;
  if (status != 0)
    FailForItem(*api_, status, Kelvet::kMaskArchive, "Failed to delete archive.", fileName, ERROR_LOCATION);
  return true;
}

// api_ is read from the directory before the pointer is moved away. This depends on api_ being
// declared before directory_ in the class, because members are initialised in declaration order.
DirectoryIterator::DirectoryIterator(std::shared_ptr<Directory> directory)
    : api_(directory->GetApi()), directory_(std::move(directory)) {
  const int status = remote_dir_find_first(directory_->Get(), 0, &search_);
  if (status < 0) {
    // The destructor does not run for an object whose constructor throws, so a search the engine
    // has already handed out must be closed here.
    if (search_) remote_dir_find_close(directory_->Get(), search_);
    search_ = nullptr;
    Fail(*api_, status, kMaskLocalDirectory, "Failed to iterate directory content.", ERROR_LOCATION);
  }
  hasCurrent_ = status > 0;
}

DirectoryIterator::~DirectoryIterator() {
  // The search is closed through the directory's handle; holding directory_ as a shared pointer
  // keeps that handle open until this has run.
  if (search_) remote_dir_find_close(directory_->Get(), search_);
}

void DirectoryIterator::MoveNext() {
  const int status = remote_dir_find_next(directory_->Get(), search_);
  if (status < 0) Fail(*api_, status, kMaskLocalDirectory, "Failed to iterate directory content.", ERROR_LOCATION);
  hasCurrent_ = status > 0;
}

}  // namespace IO

}  // namespace Kelvet
