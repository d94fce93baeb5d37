/*
 * Builds the archive layer's errors in two shapes, one with a status and one that also names an
 * item. Each shape's field description is created on first use and then shared by later errors.
 */
#include "archive/archive_errors.h"

namespace ArchiveServer {

namespace {

// Function-local, so that errors made during static initialisation find them.
const Common::ErrorFieldKind& StatusKind() {
  static const Common::ErrorFieldKind kind("Error,$module", {{"Error", Common::ErrorFieldType::Number}});
  return kind;
}
const Common::ErrorFieldKind& ItemKind() {
  static const Common::ErrorFieldKind kind(
      "Error,Item,$module", {{"Error", Common::ErrorFieldType::Number}, {"Item", Common::ErrorFieldType::Text}});
  return kind;
}

}  // namespace

Common::Error MakeStatusError(std::uint32_t code, const char* text, std::int64_t status,
                              const Common::ErrorLocation& location) {
  return Common::Error(code, text, StatusKind(), {status}, location);
}

Common::Error MakeItemError(std::uint32_t code, const char* text, const std::string& item, std::int64_t status,
                            const Common::ErrorLocation& location) {
  // Values are given in the order of the field names, status for "Error" and then the key for
  // "Item".
  return Common::Error(code, text, ItemKind(), {status, item.c_str()}, location);
}

}  // namespace ArchiveServer
