// Named texts of the product ("brand_name" and others) read from the XML
// entry "resource.xml" of the resource archive:
//
//   <resource><string name="brand_name">Veltora</string>...</resource>
//
// A loader parses its entry on first use and again on its next lookup after
// the user-interface language changed, so a language's own variant of the
// entry takes over. Every parsed document stays until the loader is
// destroyed: a text handed out stays valid while its loader lives. Nothing
// here throws; a missing entry, a malformed document or an unknown name give
// null.
#pragma once

#include <memory>

#include "common/ustring.h"
#include "file/dir.h"
#include "file/file.h"

namespace Common {

class ResourceLoader;

// Opens the current variant of the entry, or gives null.
using ResourceEntryOpener = std::unique_ptr<i_file> (*)(void* context, const char* entryName);

// A loader over entries that `opener` opens; null when the first parse gives
// no document.
ResourceLoader* LoadXmlResourceWith(ResourceEntryOpener opener, void* context, const char* entryName);

// A loader of the entry of the resource archive `archive`, in the variant for
// the user-interface languages.
ResourceLoader* LoadXmlResource(i_dir* archive, const char* entryName);

// The process-wide loader of "resource.xml" in the program's resource
// archive, made on first use; null for good when that first load fails.
// Destroyed at exit.
ResourceLoader* GetResourceLoader();

// FindResourceString on the process-wide loader: GetResourceString("brand_name").
const UChar* GetResourceString(const char* name);

// The text of the "string" element with this "name" (exact), or null. A null
// loader gives null.
const UChar* FindResourceString(ResourceLoader* loader, const char* name);

// An attribute of the current document's root element, or null.
const UChar* GetResourceRootAttribute(ResourceLoader* loader, const char* name);

// Destroys the loader with every document it parsed.
void DestroyResourceLoader(ResourceLoader* loader);

}  // namespace Common
