// The file accessor of the registry folders: opens one registry file of one
// folder through the file library and locks its first byte, shared for
// reading and exclusive for writing, so that trees of this and other
// processes read whole documents and write one at a time.
//
// A written document replaces the file atomically: it goes to a temporary
// file in the same folder (mode 0600), is flushed to disk and renamed over the
// file, so a full disk or a crash never leaves a cut document. Because the
// replacement is a new file, a reader or writer that waited for the lock
// checks, once it holds it, that its file is still the one in the folder, and
// opens the new one otherwise.
#pragma once

#include <memory>

#include "config/registry_file.h"
#include "file/dir.h"

namespace Common::Registry {

// The accessor of `fileName` in `directory` (taken over).
std::unique_ptr<FileAccessor> MakeCommonFileAccessor(std::unique_ptr<rio_dir> directory, const UString& fileName);

// The name of the temporary file that replaces `fileName`.
UString ReplacementFileName(const UString& fileName);

}  // namespace Common::Registry
