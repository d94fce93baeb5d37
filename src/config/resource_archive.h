// The resource archive: the program's read-only resources (message catalog,
// resource strings, JSON schemes) in a ZIP archive inside the program file's
// unloaded ".zip" section, or in a side file named like the program with the
// extension ".dat", which wins when it opens. The archive is opened once per
// process and shared; entries are read whole into memory, the variant for the
// user-interface languages first (ui_languages.h). A language-specific variant
// of an entry is stored as "<language>/<name>"; the variant for "en" is the
// plain name.
//
// Nothing here raises an error: every failure is a null result, and callers
// decide what it means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/ustring.h"
#include "file/zip_file.h"

// The archive of the program at `modulePath`: the side file when it opens
// (then the program file is not tried, even when the side file is no valid
// archive), else the program file itself. Null path or no archive: null.
std::unique_ptr<zip_file_impl> OpenResourceArchive(const Common::UChar* modulePath);
// The side file's name: the path without the extension of its last component,
// then ".dat" (/opt/app.d/prog → /opt/app.d/prog.dat).
Common::UString SideFileName(const Common::UString& modulePath);

// The process-wide archive of the running program, or null when it cannot be
// opened (a later call tries again). Destroyed at exit.
zip_file_impl* GetResourceArchive();

// The whole entry `name` of the process archive, for the user-interface
// languages; null when there is no archive or entry, the entry is empty or
// cannot be read. `size` receives the entry's size.
std::unique_ptr<unsigned char[]> ReadResource(const char* name, std::uint32_t* size);
// As ReadResource from `archive`, for `language` (null: the user-interface
// languages); `size` may be null.
std::unique_ptr<unsigned char[]> ReadArchiveEntry(i_dir* archive, const char* name, const char* language,
                                                  std::uint32_t* size);
// A reader of the entry: with a language, its variant only; without one, the
// variant of the first user-interface language that has one, else the plain
// entry. Null archive: null. The reader belongs to the caller.
ri_file* OpenResourceEntry(i_dir* archive, const char* name, const char* language);
// The entry "<language>/<name>" ("en": the plain name); null or empty
// language: null. Opens on one archive never run at the same time.
ri_file* OpenLanguageEntry(i_dir* archive, const char* name, const char* language);

// The variant of the entry `name` for the first language that has one, else
// the plain entry; null when there is none. With `language` and a non-zero
// `length`, the language found ("en" for the plain entry) is written there,
// cut to length − 1 characters and 0-terminated. The reader belongs to the
// caller.
ri_file* FindLocalizedEntry(i_dir* archive, const char* name, char* language, std::size_t length);
// Only the language that FindLocalizedEntry would report. Null archive: nothing.
void FindResourceLanguage(i_dir* archive, const char* name, char* language, std::size_t length);

// Makes the message catalog load through the process archive: installs the
// catalog reader and loads the catalog (again, when one was loaded before).
// The program calls this first thing, before it starts any thread.
void UseResourceArchive();

// Handle operations for other users; each does nothing for a null object and
// then answers false or null.
void CloseResourceArchive(zip_file_impl* archive);
void CloseResourceFile(ri_file* file);
// False when the file holds an error or gets one.
bool GetResourceFileSize(ri_file* file, std::uint64_t* size);
bool RewindResourceFile(ri_file* file);
bool ReadResourceFile(ri_file* file, void* buffer, std::uint32_t n, std::uint32_t* count);
// Moves the file's error out, serialised (Common::Error::Serialize).
Common::Error::Bytes TakeResourceFileError(ri_file* file);
