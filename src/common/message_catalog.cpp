/*
 * Looks up user-visible texts in a catalog image and swaps the image when the language changes.
 * The first lookup registers LoadMessageCatalogOnce as a language-change handler, which runs it at
 * once; later changes run it again. Loading takes an image from the installed reader or falls back
 * to the built-in one, and publishes its address through an atomic pointer that lookups read
 * without a lock.
 */
#include "common/message_catalog.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/language_change.h"

namespace Common {

extern const unsigned char kBuiltinMessageCatalog[];
extern const std::size_t kBuiltinMessageCatalogSize;

namespace {

std::atomic<const unsigned char*> g_current{nullptr};
std::atomic<bool> g_loaded{false};
std::atomic<MessageCatalogReader> g_reader{nullptr};

// Every image accepted so far. Never released: error records may hold
// addresses of texts in any of them for as long as the process runs.
std::vector<std::unique_ptr<unsigned char[]>>& LoadedImages() {
  static auto* images = new std::vector<std::unique_ptr<unsigned char[]>>;
  return *images;
}

std::uint32_t ReadU32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool IsValidMessageCatalogImage(const unsigned char* image, std::size_t size) {
  // The size test has to come before the two reads, which need 8 bytes.
  return image && size > 7 && ReadU32(image) == size && ReadU32(image + 4) == kMessageCatalogEntryCount;
}

void SetMessageCatalogReader(MessageCatalogReader reader) { g_reader.store(reader); }

void LoadMessageCatalog() {
  if (MessageCatalogReader reader = g_reader.load()) {
    std::size_t size = 0;
    std::unique_ptr<unsigned char[]> image = reader(size);
    if (IsValidMessageCatalogImage(image.get(), size)) {
      g_current.store(image.get());
      LoadedImages().push_back(std::move(image));
      return;
    }
    std::fputs(image ? "The message catalog \"tarvenhost.msg\" is damaged; using the built-in catalog.\n"
                     : "The message catalog \"tarvenhost.msg\" cannot be read; using the built-in catalog.\n",
               stderr);
  }
  // Reached without a message when no reader is installed. After a failed reload the built-in
  // catalog also replaces the one that was current.
  g_current.store(kBuiltinMessageCatalog);
}

void LoadMessageCatalogOnce() {
  LoadMessageCatalog();
  g_loaded.store(true);
}

const void* GetMessageString(MessageId id) {
  if (!g_loaded.load()) {
    const int saved = errno;
    // If two threads get here, the second waits for the list's lock and is then refused as a
    // duplicate, with the load already done. A lookup made during the first load by the same
    // thread is refused too and may find no catalog yet.
    RegisterLanguageChangeHandler(LoadMessageCatalogOnce);
    errno = saved;
  }
  const unsigned char* catalog = g_current.load();
  if (!catalog || id >= kMessageCatalogEntryCount) return nullptr;
  const unsigned char* slot = catalog + 8 + 4 * static_cast<std::size_t>(id);
  // Distances count from the slot: entry 3 has its slot at 8 + 12 = 20, and a value of 100 there
  // puts the text at byte 120.
  return slot + ReadU32(slot);
}

const UChar* GetMessageText(MessageId id) {
  const void* text = GetMessageString(id);
  return text ? static_cast<const UChar*>(text) : u"";
}

const char* GetMessageText8(MessageId id) {
  const void* text = GetMessageString(id);
  return text ? static_cast<const char*>(text) : "";
}

bool IsInMessageCatalog(const void* address) {
  const unsigned char* catalog = g_current.load();
  if (!catalog || !address) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const auto start = reinterpret_cast<std::uintptr_t>(catalog);
  // A text from an earlier image gives false, although its memory is still held.
  return a >= start && a - start < ReadU32(catalog);
}

}  // namespace Common
