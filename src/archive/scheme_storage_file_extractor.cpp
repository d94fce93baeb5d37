/*
 * Opens the bytes of a ZIP archive, taken from the program's resources or from the caller, and
 * parses single members as JSON. Both constructors end in Open, which throws on failure, so
 * GetJsonFromFile can use zip_ without a null check. The extractor owns the bytes for its whole
 * life, because the archive reader works on a bare pointer to them. FormatSchemeFileName builds
 * the member names to look up.
 */
#include "archive/scheme_storage_file_extractor.h"

#include <json/reader.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "archive/archive_scheme.h"
#include "common/error.h"
#include "common/error_location.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "config/resource_archive.h"
#include "file/file.h"
#include "file/zip_file.h"

namespace ArchiveServer {

namespace {

// Comments allowed, any root, trailing text ignored; comments are not kept,
// so documents copied from these files hold only data.
bool ParseSchemeText(const char* begin, const char* end, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  builder["failIfExtra"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  // Parsing goes into a local value that is swapped in only on success, so a failure leaves the
  // caller's `value` untouched.
  if (!reader->parse(begin, end, &parsed, &errors)) return false;
  value.swap(parsed);
  return true;
}

}  // namespace

SchemeStorageFileExtractor::SchemeStorageFileExtractor() {
  bytes_ = ReadResource(kSchemesResourceName, &size_);
  Open();
}

SchemeStorageFileExtractor::SchemeStorageFileExtractor(std::unique_ptr<unsigned char[]> bytes, std::uint32_t size)
    : bytes_(std::move(bytes)), size_(size) {
  Open();
}

// Defined here because the header only declares zip_file_impl, and deleting it needs the complete
// type.
SchemeStorageFileExtractor::~SchemeStorageFileExtractor() = default;

void SchemeStorageFileExtractor::Open() {
  // With no bytes zip_ stays null, which raises the same error below as a damaged archive.
  if (bytes_ != nullptr && size_ != 0) {
    zip_ = std::make_unique<zip_file_impl>(std::make_unique<buf_ifile<unsigned char>>(bytes_.get(), size_));
  }
  if (zip_ == nullptr || zip_->HasError()) {
    throw Common::Error(kErrorItemQuery, std::string("Failed to open schemes file") + kSchemesResourceName,
                        ERROR_LOCATION_AT("SchemeStorageFileExtractor", __LINE__));
  }
}

void SchemeStorageFileExtractor::GetJsonFromFile(const Common::UString& name, Json::Value& value) const {
  std::unique_ptr<i_dir::iterator> entry(zip_->GetIterator());
  bool found = false;
  // Walks the entries in order and takes the first exact match; entries without a name are passed
  // over. Running past the last entry has to show as HasError, since the loop has no other way out
  // without a match.
  while (entry != nullptr && !entry->HasError()) {
    const Common::UChar* entryName = entry->GetName();
    if (entryName != nullptr && name == entryName) {
      found = true;
      break;
    }
    entry->Next();
  }
  bool parsed = false;
  if (found) {
    const std::uint64_t size = entry->GetSize();
    std::unique_ptr<ri_file> file(zip_->OpenI(entry.get(), 0));
    // The size is checked before the buffer is allocated. A larger entry is not read and ends in
    // the parse error below.
    if (file != nullptr && !file->HasError() && size <= 0xFFFFFFFFu) {
      // A short read leaves zeros behind; the parser decides.
      std::vector<char> text(static_cast<std::size_t>(size), '\0');
      std::size_t got = 0;
      file->Read(text.data(), text.size(), got);
      parsed = ParseSchemeText(text.data(), text.data() + text.size(), value);
    }
  }
  // A missing member, one that cannot be opened and one that does not parse all arrive here and
  // give the same message.
  if (!parsed) {
    throw Common::Error(kErrorItemQuery, "Failed to parse archive scheme " + Common::ConvertToUtf8(name),
                        ERROR_LOCATION_AT("GetJsonFromFile", __LINE__));
  }
}

Common::UString FormatSchemeFileName(const Common::UString& pattern, std::uint64_t version) {
  return Common::FormatPlaceholders(pattern, {Common::AsciiToWide(std::to_string(version))});
}

Common::UString FormatSchemeFileName(const Common::UString& pattern, std::uint64_t version,
                                     const std::string& includeName) {
  // The version is plain digits, but an include name comes from JSON and may hold any UTF-8 text,
  // hence the different conversion.
  return Common::FormatPlaceholders(
      pattern, {Common::AsciiToWide(std::to_string(version)), Common::ConvertFromUtf8(includeName)});
}

}  // namespace ArchiveServer
