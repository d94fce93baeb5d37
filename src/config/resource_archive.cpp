/*
 * Finds the program's resource archive, keeps one shared instance for the process and reads
 * entries from it by language. Reading goes from the shared archive through the language search to
 * a single open under a lock, and the bytes are then copied into memory. The message catalog is
 * fed through the same path once its reader is installed. The functions at the end give other
 * users plain calls on raw archive and file pointers.
 */
#include "config/resource_archive.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "common/language_change.h"
#include "common/message_catalog.h"
#include "common/module_path.h"
#include "common/mutex.h"
#include "common/utf8.h"
#include "config/ui_languages.h"
#include "file/posix_dir.h"

namespace {

// Owns the shared archive: filled by the first caller that succeeds, emptied at exit.
std::atomic<zip_file_impl*> g_archive{nullptr};

// Every open changes the archive's last error: opens are serialised.
Common::Mutex& OpenLock() {
  // Deliberately not destroyed, so the lock stays usable while static objects are torn down at
  // exit.
  static auto* lock = new Common::Mutex;
  return *lock;
}

void CopyLanguage(const std::string& language, char* out, std::size_t length) {
  if (!out || length == 0) return;
  // Keeps one place for the terminator: "de-DE" with length 3 is written as "de".
  const std::size_t n = std::min(language.size(), length - 1);
  std::memcpy(out, language.data(), n);
  out[n] = 0;
}

// The pointer is taken out before the delete, so a later load sees null and not a destroyed
// object.
void DestroyArchiveAtExit() { delete g_archive.exchange(nullptr); }

std::unique_ptr<unsigned char[]> ReadCatalog(std::size_t& size) {
  // Stays 0 when the read fails, because ReadResource sets the size only on success.
  std::uint32_t size32 = 0;
  std::unique_ptr<unsigned char[]> image = ReadResource("tarvenhost.msg", &size32);
  size = size32;
  return image;
}

}  // namespace

Common::UString SideFileName(const Common::UString& modulePath) {
  std::size_t cut = modulePath.size();
  for (std::size_t i = modulePath.size(); i-- > 0;) {
    // Stops at the last component, so a dot in a directory name such as "/opt/app.d/prog" is not
    // taken for an extension.
    if (modulePath[i] == u'/') break;
    if (modulePath[i] == u'.') {
      // A dot that is the very first character of the path starts a name, so ".prog" is kept
      // whole.
      if (i > 0) cut = i;
      break;
    }
  }
  return modulePath.substr(0, cut) + u".dat";
}

std::unique_ptr<zip_file_impl> OpenResourceArchive(const Common::UChar* modulePath) {
  if (!modulePath || !modulePath[0]) return nullptr;
  std::unique_ptr<ri_file> file;
  {
    std::unique_ptr<posix_dir> workingDir = OpenWorkingDir();
    file.reset(workingDir->OpenI(SideFileName(modulePath).c_str(), 1));
    if (!file) file.reset(workingDir->OpenI(modulePath, 1));
  }
  if (!file) return nullptr;
  return CreateZipDir(std::move(file));
}

zip_file_impl* GetResourceArchive() {
  if (zip_file_impl* archive = g_archive.load()) return archive;
  const Common::UString path = GetModulePathW();
  std::unique_ptr<zip_file_impl> opened = OpenResourceArchive(path.c_str());
  if (!opened) return nullptr;
  zip_file_impl* expected = nullptr;
  // Several threads may get here at once. The one that loses the exchange finds the winner's
  // pointer in `expected`, and its own archive is destroyed on return.
  if (!g_archive.compare_exchange_strong(expected, opened.get())) return expected;
  // A static initialiser runs once, so the exit handler is registered a single time.
  static const bool registered = (std::atexit(DestroyArchiveAtExit), true);
  (void)registered;
  return opened.release();
}

std::unique_ptr<unsigned char[]> ReadResource(const char* name, std::uint32_t* size) {
  return ReadArchiveEntry(GetResourceArchive(), name, nullptr, size);
}

std::unique_ptr<unsigned char[]> ReadArchiveEntry(i_dir* archive, const char* name, const char* language,
                                                  std::uint32_t* size) {
  std::unique_ptr<ri_file> file(OpenResourceEntry(archive, name, language));
  if (!file) return nullptr;
  const auto n = static_cast<std::uint32_t>(file->GetSize());
  if (n == 0) return nullptr;
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[n]);
  if (!bytes) return nullptr;
  file->Read(bytes.get(), n);
  // Checked after the read, so a partly read entry is dropped as a whole and `size` keeps its old
  // value.
  if (file->HasError()) return nullptr;
  if (size) *size = n;
  return bytes;
}

ri_file* OpenResourceEntry(i_dir* archive, const char* name, const char* language) {
  if (!archive) return nullptr;
  if (language) return OpenLanguageEntry(archive, name, language);
  return FindLocalizedEntry(archive, name, nullptr, 0);
}

ri_file* OpenLanguageEntry(i_dir* archive, const char* name, const char* language) {
  if (!archive || !name || !language || !language[0]) return nullptr;
  std::string entry = name;
  if (std::string_view(language) != "en") entry = std::string(language) + "/" + name;
  const Common::UString wide = Common::AsciiToWide(entry);
  // Covers the open only; reading from the returned file happens outside the lock.
  Common::MutexLock lock(OpenLock());
  return archive->OpenI(wide.c_str(), 0);
}

ri_file* FindLocalizedEntry(i_dir* archive, const char* name, char* language, std::size_t length) {
  if (!archive || !name) return nullptr;
  for (const std::string& candidate : GetUILanguages()) {
    if (ri_file* file = OpenLanguageEntry(archive, name, candidate.c_str())) {
      CopyLanguage(candidate, language, length);
      return file;
    }
  }
  // Written before the open, so "en" is reported even when the plain entry does not exist.
  CopyLanguage("en", language, length);
  return OpenLanguageEntry(archive, name, "en");
}

void FindResourceLanguage(i_dir* archive, const char* name, char* language, std::size_t length) {
  if (!archive) return;
  std::unique_ptr<ri_file> file(FindLocalizedEntry(archive, name, language, length));
}

void UseResourceArchive() {
  // Must come before the reload below, which would otherwise still use the earlier source.
  Common::SetMessageCatalogReader(ReadCatalog);
  // A catalog loaded before came from elsewhere: load it again. Otherwise load
  // it now, before any other thread exists: a first lookup made while another
  // thread opens an entry (holding the open lock) would wait for the
  // language-change list that the loader holds while it opens the catalog.
  Common::NotifyLanguageChanged();
  Common::GetMessageString(Common::Msg::WordError);
}

void CloseResourceArchive(zip_file_impl* archive) { delete archive; }

void CloseResourceFile(ri_file* file) { delete file; }

bool GetResourceFileSize(ri_file* file, std::uint64_t* size) {
  if (!file || file->HasError()) return false;
  const std::int64_t n = file->GetSize();
  // Asking for the size can itself set the error, hence the second check.
  if (file->HasError()) return false;
  if (size) *size = static_cast<std::uint64_t>(n);
  return true;
}

bool RewindResourceFile(ri_file* file) {
  if (!file || file->HasError()) return false;
  file->Rewind();
  return !file->HasError();
}

bool ReadResourceFile(ri_file* file, void* buffer, std::uint32_t n, std::uint32_t* count) {
  if (!file || file->HasError()) return false;
  std::size_t got = 0;
  file->Read(buffer, n, got);
  // Set even when the read fails. A short read without an error is a success, so callers must look
  // at the count.
  if (count) *count = static_cast<std::uint32_t>(got);
  return !file->HasError();
}

Common::Error::Bytes TakeResourceFileError(ri_file* file) {
  if (!file) return {};
  return Common::Error::Serialize(file->TakeError());
}
