// Common::Error is the one error type of the system. An error is a small value
// that refers to a chain of immutable, reference-counted records: the head says
// what went wrong here and its reason link points to the record of the error
// that caused it. Copying an error shares the chain (one atomic increment);
// adding a reason copies only a shared head (copy on write). An empty error
// means success. Errors are thrown and caught by value as Common::Error.
//
// The records themselves (their layout and operation table) are private to the
// error sources: common/error_record.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/error_location.h"
#include "common/ustring.h"

namespace Common {

struct ErrorRecord;
struct ErrorRecordOps;

// The text field "$module" that every record answers.
inline constexpr const char* kModuleFieldName = "$module";
inline constexpr const char* kModuleIdentifier = "tarvenhost_dulma64_122";

// Codes: facility in the high 16 bits, number in the low 16 bits.
constexpr std::uint32_t MakeErrorCode(std::uint32_t facility, std::uint32_t number) {
  return (facility << 16) | (number & 0xFFFF);
}
constexpr std::uint32_t GetErrorFacility(std::uint32_t code) { return code >> 16; }
constexpr std::uint32_t GetErrorNumber(std::uint32_t code) { return code & 0xFFFF; }

inline constexpr std::uint32_t kErrorPosix = 0x0000FFF1;
inline constexpr std::uint32_t kErrorOutOfMemory = 0x0000FFF2;

// Typed-field error classes. A component declares one ErrorFieldKind with
// static storage duration per class; records of the class keep one slot per
// field after the text slot and answer the field names in the getter of the
// field's type.
enum class ErrorFieldType { Number, Text, WideText };

struct ErrorFieldSpec {
  const char* name;
  ErrorFieldType type;
};

class ErrorFieldKind {
 public:
  // At most kMaxFields fields; `names` is the comma-joined list of the field
  // names followed by ",$module" and must match `fields`.
  static constexpr std::size_t kMaxFields = 8;
  ErrorFieldKind(const char* names, std::initializer_list<ErrorFieldSpec> fields);
  ErrorFieldKind(const ErrorFieldKind&) = delete;
  ErrorFieldKind& operator=(const ErrorFieldKind&) = delete;

  std::size_t FieldCount() const { return count_; }
  const ErrorFieldSpec& Field(std::size_t i) const { return fields_[i]; }
  const char* Names() const { return names_; }

 private:
  friend const ErrorRecordOps* GetFieldKindOperations(const ErrorFieldKind& kind, bool wideText);
  // The kind's two operation tables (8-bit and UTF-16 text), each followed by
  // a pointer back to the kind; laid out by the error sources.
  static constexpr std::size_t kTablesSize = 2 * 8 * sizeof(void*);
  alignas(void*) unsigned char tables_[kTablesSize] = {};
  ErrorFieldSpec fields_[kMaxFields] = {};
  std::size_t count_ = 0;
  const char* names_;
};

// The value of one typed field. Texts are copied into the record unless they
// lie inside the message catalog.
class ErrorFieldValue {
 public:
  template <std::integral T>
  ErrorFieldValue(T number) : number_(static_cast<std::uint64_t>(number)) {}
  ErrorFieldValue(const char* text) : text_(text) {}
  ErrorFieldValue(const std::string& text) : text_(text.c_str()) {}
  ErrorFieldValue(const UChar* text) : wide_(text) {}
  ErrorFieldValue(const UString& text) : wide_(text.c_str()) {}

  std::uint64_t number_ = 0;
  const char* text_ = nullptr;
  const UChar* wide_ = nullptr;
};

class [[nodiscard]] Error {
 public:
  // The empty error (success).
  Error() noexcept = default;
  // A record without text.
  Error(std::uint32_t code, ErrorLocation location) noexcept;
  // A record with an 8-bit text (each byte is one character of the message).
  Error(std::uint32_t code, const char* text, ErrorLocation location) noexcept;
  Error(std::uint32_t code, const std::string& text, ErrorLocation location) noexcept
      : Error(code, text.c_str(), location) {}
  // A record with a UTF-16 text; catalog messages use this form.
  Error(std::uint32_t code, const UChar* text, ErrorLocation location) noexcept;
  Error(std::uint32_t code, const UString& text, ErrorLocation location) noexcept
      : Error(code, text.c_str(), location) {}
  // Records of a typed-field class: one value per field of the kind, in order.
  Error(std::uint32_t code, const char* text, const ErrorFieldKind& kind, std::initializer_list<ErrorFieldValue> values,
        ErrorLocation location) noexcept;
  Error(std::uint32_t code, const UChar* text, const ErrorFieldKind& kind,
        std::initializer_list<ErrorFieldValue> values, ErrorLocation location) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  std::uint32_t GetCode() const noexcept;
  std::uint32_t GetFacility() const noexcept { return GetErrorFacility(GetCode()); }
  std::uint32_t GetNumber() const noexcept { return GetErrorNumber(GetCode()); }
  bool IsSuccess() const noexcept { return GetCode() == 0; }
  bool IsFailure() const noexcept { return GetCode() != 0; }
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.GetCode() == b.GetCode(); }

  // The head's message text (empty when there is none or the error is empty).
  UString Describe() const;
  // Fields of the head record, as its kind answers them.
  std::uint64_t GetNumberField(const char* name) const;
  const char* GetTextField(const char* name) const;
  const UChar* GetWideTextField(const char* name) const;
  // The head's field names joined by "," (none for the empty error).
  const char* GetFieldNames() const;
  // Where the head was made (all empty for the empty error).
  ErrorLocation GetLocation() const noexcept;

  // An error sharing the head's reason record.
  Error GetReason() const;
  // The first record (closest to the head) whose code equals `code`, with its
  // own reasons; the empty error when none matches.
  Error Find(std::uint32_t code) const;

  // Makes `reason`'s chain the reason of this error's head, replacing the
  // head's previous reasons. An empty error becomes `reason` itself.
  Error& AddReason(const Error& reason) noexcept;
  // Adds a POSIX record (code 0xFFF1) saving `errnoValue` as the reason.
  Error& AddPosixError(int errnoValue) noexcept;

  // The head record for the error sources (common/error_record.h); none for
  // the empty error.
  const ErrorRecord* GetRecord() const noexcept { return head_; }

  // The version-1 byte form of the chain; an empty error is the single byte 01.
  struct Bytes {
    std::unique_ptr<unsigned char[]> data;
    std::uint32_t size = 0;
  };
  static Bytes Serialize(const Error& error);
  // Never fails: malformed or truncated data gives the leading complete records.
  static Error Deserialize(const unsigned char* data, std::size_t size);

  // Takes ownership of one reference on `record`.
  static Error Adopt(ErrorRecord* record) noexcept {
    Error e;
    e.head_ = record;
    return e;
  }

 private:
  static void ReleaseChain(ErrorRecord* head) noexcept;
  ErrorRecord* head_ = nullptr;
};

// The process-wide empty error; copying it resets an error slot.
extern const Error NoError;

// Drops an error on purpose, where the caller reports another failure or the
// failure changes nothing (Common::Error is [[nodiscard]]).
inline void IgnoreError(const Error& /*error*/) noexcept {}

// Throws a copy of `error`.
[[noreturn]] void ThrowError(const Error& error);

// Saves errno, makes the plain error of `code` and adds the POSIX reason.
Error MakePosixError(ErrorLocation location, std::uint32_t code);

// The error whose head is the out-of-memory record.
Error OutOfMemoryError() noexcept;

}  // namespace Common
