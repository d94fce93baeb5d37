// The opened "schemes.zip": the ZIP archive of the program's resources that
// holds the scheme files of every version and the download scheme. Each
// extractor reads the resource anew and lives for one load.
#pragma once

#include <cstdint>
#include <memory>

#include <json/forwards.h>

#include "common/non_copyable.h"
#include "common/ustring.h"

class zip_file_impl;

namespace ArchiveServer {

inline constexpr char kSchemesResourceName[] = "schemes.zip";

class SchemeStorageFileExtractor : public Common::NonCopyable {
 public:
  // Opens the resource "schemes.zip" of the program's resource archive.
  SchemeStorageFileExtractor();
  // Opens the given bytes of a ZIP archive (null or empty: nothing).
  SchemeStorageFileExtractor(std::unique_ptr<unsigned char[]> bytes, std::uint32_t size);
  ~SchemeStorageFileExtractor();

  // Reads the member `name` (compared exactly) and parses it into `value`:
  // "//" comments are allowed, any value may be the root, and what follows
  // the first complete value is ignored. A missing member or a text that does
  // not parse raises 0x2A0002E "Failed to parse archive scheme <name>";
  // `value` then stays as it was.
  void GetJsonFromFile(const Common::UString& name, Json::Value& value) const;

 private:
  void Open();

  std::unique_ptr<unsigned char[]> bytes_;
  std::uint32_t size_ = 0;
  // Declared after the bytes it reads, so it goes first.
  std::unique_ptr<zip_file_impl> zip_;
};

// A member name from a template: "{0}" becomes the version in decimal and
// "{1}" the include name ("v{0}/{1}.json", 3, "mobile" gives v3/mobile.json).
Common::UString FormatSchemeFileName(const Common::UString& pattern, std::uint64_t version);
Common::UString FormatSchemeFileName(const Common::UString& pattern, std::uint64_t version,
                                     const std::string& includeName);

}  // namespace ArchiveServer
