// The message catalog: every user-visible text of the system is an entry of
// one catalog image ("tarvenhost.msg"), named by its entry number (the
// constants of common/message_ids.h). The image is loaded on the first lookup
// and again whenever the user-interface language changes; every image ever
// accepted stays in memory, because error records keep catalog texts by
// address.
//
// Image layout (32-bit little-endian): total size, entry count, one slot per
// entry holding the distance from the slot to its text, the UTF-16 texts, then
// the 8-bit texts. An image is accepted when its size field equals its size
// and its count equals kMessageCatalogEntryCount.
#pragma once

#include <cstddef>
#include <memory>

#include "common/message_ids.h"
#include "common/ustring.h"

namespace Common {

// The entry's text in the current catalog (UTF-16 or 8-bit, as the entry is),
// or none when no catalog is current. The first call loads the catalog; errno
// is the same after the call as before it.
const void* GetMessageString(MessageId id);
// Typed forms: the empty text when no catalog is current.
const UChar* GetMessageText(MessageId id);
const char* GetMessageText8(MessageId id);

// Reads an image, checks it and makes it current. A refused or missing image
// is reported on stderr and the catalog built into the program is used.
void LoadMessageCatalog();
// LoadMessageCatalog, then marks the catalog loaded; the language-change
// handler through which the catalog (re)loads.
void LoadMessageCatalogOnce();

// True when `address` lies inside the current catalog image.
bool IsInMessageCatalog(const void* address);

// True when `image` has the catalog's layout (size and count fields).
bool IsValidMessageCatalogImage(const unsigned char* image, std::size_t size);

// The source of catalog images: the resource archive installs a reader that
// returns the entry "tarvenhost.msg" for the current languages, or none. With
// no reader, the built-in catalog is used.
using MessageCatalogReader = std::unique_ptr<unsigned char[]> (*)(std::size_t& size);
void SetMessageCatalogReader(MessageCatalogReader reader);

}  // namespace Common
