/*
 * Implements reference-counted entry identifiers and the fallback bodies of the directory
 * interfaces. An identifier packs both forms of its name into one block; clones share that block,
 * and the last holder to go frees it. Most directory fallbacks store a not-supported error and
 * give back null or zeroed results, for a concrete directory to override. The others build on the
 * virtual OpenDir and OpenDirOfFile, so they work once those are supplied.
 */
#include "file/dir.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Shared block of the_identifier: count, pointer to the 8-bit name (or null),
// the UTF-16 name with its 0, then the 8-bit bytes with their 0.
struct the_identifier::Block {
  std::atomic<std::int64_t> count;
  const char* bytes;
  Common::UChar name[1];
};

namespace {

// The shared empty block; its count starts at 1 so it is never freed.
the_identifier::Block g_emptyBlock{{1}, nullptr, {0}};

}  // namespace

the_identifier::the_identifier(const Common::UChar* name, const char* bytes) : block_(nullptr) {
  if (!name) name = u"";
  std::size_t nameLength = 0;
  while (name[nameLength]) ++nameLength;
  // An empty name that comes with bytes still gets its own block, because the shared one has none
  // to return.
  if (nameLength == 0 && !bytes) {
    g_emptyBlock.count.fetch_add(1);
    block_ = &g_emptyBlock;
    return;
  }
  const std::size_t byteLength = bytes ? std::strlen(bytes) + 1 : 0;
  // For the name "ab" with bytes "ab" this is the offset of name plus (2 + 1) * 2 + 3 = 9 bytes.
  // The 8-bit text comes last since it needs no alignment.
  const std::size_t size = offsetof(Block, name) + (nameLength + 1) * sizeof(Common::UChar) + byteLength;
  void* memory = std::malloc(size);
  if (!memory) throw std::bad_alloc();
  Block* block = static_cast<Block*>(memory);
  new (&block->count) std::atomic<std::int64_t>(1);
  std::memcpy(block->name, name, (nameLength + 1) * sizeof(Common::UChar));
  char* copy = reinterpret_cast<char*>(block->name + nameLength + 1);
  if (bytes) std::memcpy(copy, bytes, byteLength);
  block->bytes = bytes ? copy : nullptr;
  block_ = block;
}

the_identifier::~the_identifier() {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder and just one
  // thread sees it. The address test keeps the static block away from free.
  if (block_->count.fetch_sub(1) == 1 && block_ != &g_emptyBlock) std::free(block_);
}

file_identifier* the_identifier::Clone() const {
  // The private constructor takes the block without counting it, so the count is raised below, and
  // only after the allocation succeeded; a failed clone returns null and leaves the count
  // unchanged.
  auto* clone = new (std::nothrow) the_identifier(block_);
  if (clone) block_->count.fetch_add(1);
  return clone;
}

const Common::UChar* the_identifier::Name() const { return block_->name; }
const char* the_identifier::Bytes() const { return block_->bytes; }

i_dir* i_dir::OpenSpecialDir(unsigned) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenSpecialDir", 172));
  return nullptr;
}

si_dir* si_dir::OpenSpecialDir(unsigned) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenSpecialDir", 270));
  return nullptr;
}

ri_dir* ri_dir::OpenSpecialDir(unsigned) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenSpecialDir", 284));
  return nullptr;
}

rio_dir* rio_dir::OpenSpecialDir(unsigned) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("OpenSpecialDir", 328));
  return nullptr;
}

void i_dir::GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) {
  total = free = available = 0;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("GetDriveSize", 27));
}

void i_dir::GetVolumeLabel(Common::UChar* buffer, std::size_t capacity) {
  if (capacity != 0) buffer[0] = 0;
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("GetVolumeLabel", 35));
}

void i_dir::IOCTL(void*) { SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("IOCTL", 188)); }

void i_dir::EnableNotification(NotificationListener*) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("EnableNotification", 190));
}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
  i_dir* dir = OpenDir(u".");
  // With a null id the caller still receives the opened directory, and must delete it.
  if (HasError() || !id) return {dir, nullptr};
  file_identifier* clone = id->Clone();
  if (!clone) {
    // The directory has no other owner yet, so it is deleted before both results become null.
    delete dir;
    SetFileError(FileErrors::kOutOfMemory, ERROR_LOCATION_AT("ResolveSymLinks", 49));
    return {nullptr, nullptr};
  }
  return {dir, clone};
}

void o_dir::CreateHardLink(const Common::UChar*, const Common::UChar*) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("CreateHardLink", 212));
}

void o_dir::CreateSymLink(const Common::UChar*, const Common::UChar*, std::uint32_t, std::uint64_t) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("CreateSymLink", 217));
}

void o_dir::SetAccessRights(const Common::UChar*, const access_rights*) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("SetAccessRights", 223));
}

void o_dir::SetDOSAttributes(const Common::UChar*, std::uint32_t) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("SetDOSAttributes", 226));
}

void o_dir::SetUnixPermissions(const Common::UChar*, std::uint32_t) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("SetUnixPermissions", 229));
}

void o_dir::SetUnixOwner(const Common::UChar*, std::uint32_t, std::uint32_t) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("SetUnixOwner", 232));
}

void o_dir::CreateDeviceNode(const Common::UChar*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("CreateDeviceNode", 237));
}

void o_dir::IOCTL(void*) { SetFileError(FileErrors::kNotSupported, ERROR_LOCATION_AT("IOCTL", 238)); }

rio_dir* rio_dir::OpenRIODir() { return OpenDir(u"."); }

// Both bases override IOCTL of the shared virtual file_object, so this class must supply the final
// override. The qualified call skips virtual dispatch and so cannot come back here.
void rio_dir::IOCTL(void* request) { i_dir::IOCTL(request); }

ro_dir* rio_dir::OpenODir(const Common::UChar* name) { return OpenDir(name); }

ro_dir* rio_dir::OpenODirOfFile(const Common::UChar** name) { return OpenDirOfFile(name); }
