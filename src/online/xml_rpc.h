// XML-RPC method calls and responses on the system's own XML layer.
//
// Values are strings (typed, or untyped text inside <value>), 32-bit integers
// (<int> or <i4>), base64 and structs; a fault is a response whose value is a
// struct with "faultCode" and "faultString". Documents are read with LoadXml,
// which knows no document type declarations and no entities beyond the five
// predefined ones, so nothing outside the answer is ever expanded. The reader
// collapses runs of white space inside texts to one space.
//
// Every failure (a malformed document, an unsupported type, a value read as
// another type) is thrown as Common::Error kErrorRpcCall (0x2720133).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace XmlRpc {

inline constexpr std::uint32_t kErrorRpcCall = 0x2720133;

class Value {
 public:
  enum class Type { String, Int, Base64, Struct };
  using Members = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value String(std::string utf8);
  static Value Int(std::int32_t number);
  // A base64 value whose text is already Base64; it is sent unchanged.
  static Value Base64Text(std::string text);
  // A base64 value of raw bytes (encoded here).
  static Value Base64Bytes(const std::vector<std::uint8_t>& bytes);
  static Value Struct(Members members);

  Type GetType() const { return type_; }
  // The typed readers throw 0x2720133 for a value of another type.
  const std::string& AsString() const;
  std::int32_t AsInt() const;
  // The Base64 text as received or given.
  const std::string& AsBase64Text() const;
  // The decoded bytes; 0x2720133 for text that is not Base64.
  std::vector<std::uint8_t> AsBase64Bytes() const;
  const Members& AsStruct() const;
  // The struct member of that name; 0x2720133 when this is no struct or the
  // member is missing.
  const Value& Member(std::string_view name) const;

 private:
  Type type_ = Type::String;
  std::string text_;  // string (UTF-8) or Base64 text
  std::int32_t number_ = 0;
  Members members_;
};

struct MethodCall {
  std::string method;
  std::vector<Value> params;
};

struct MethodResponse {
  bool fault = false;
  Value value;  // the one result, or the fault struct
};

// The UTF-8 document of a call, with an XML declaration.
std::string EncodeMethodCall(const MethodCall& call);
// Reads a methodResponse document of at most maxBytes.
MethodResponse DecodeMethodResponse(std::string_view document, std::uint64_t maxBytes = 16u << 20);

}  // namespace XmlRpc
