#include "net/jwt.h"

#include <json/json.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/base64.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "common/utf8.h"

namespace Network::JWT {

namespace {

const Common::ErrorFieldKind kFieldKind("field,$module", {{"field", Common::ErrorFieldType::Text}});

[[noreturn]] void ThrowMalformed(Common::ErrorLocation location) {
  Common::ThrowError(Common::Error(kErrorMalformed, Common::GetMessageText(Common::Msg::JwtMalformed), location));
}

[[noreturn]] void Throw(std::uint32_t code, Common::MessageId text, Common::ErrorLocation location) {
  Common::ThrowError(Common::Error(code, Common::GetMessageText(text), location));
}

// A claim of the wrong JSON type, reported the way the JSON library reports
// a failed conversion.
struct ClaimTypeError : std::exception {
  explicit ClaimTypeError(const char* text) : text(text) {}
  const char* what() const noexcept override { return text; }
  const char* text;
};

// Present and not empty in the JSON library's sense: null, [] and {} count
// as absent.
const Json::Value* Member(const Json::Value& object, const char* name) {
  const Json::Value* value = object.find(name, name + std::strlen(name));
  return (value && !value->empty()) ? value : nullptr;
}

// Strings as they are, booleans as "true"/"false", null (possible inside a
// set) as the empty text; other types are refused.
std::string ClaimText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNull()) return std::string();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  throw ClaimTypeError("Type is not convertible to string");
}

Common::UString ClaimWideText(const Json::Value& value) {
  const std::string text = ClaimText(value);
  Common::UString wide;
  // A zero byte would cut the text short ("admin\0x" read as "admin").
  if (text.find('\0') != std::string::npos ||
      !Common::TryConvertFromUtf8(wide, text.data(), static_cast<std::ptrdiff_t>(text.size()))) {
    ThrowMalformed(ERROR_LOCATION);
  }
  return wide;
}

void ReadText(const Json::Value& payload, const char* name, Common::UString& out) {
  if (const Json::Value* value = Member(payload, name)) out = ClaimWideText(*value);
}

// Arrays and objects give one text per element; a single value is one text
// only where `single` allows it.
void ReadSet(const Json::Value& payload, const char* name, std::set<Common::UString>& out, bool single) {
  const Json::Value* value = Member(payload, name);
  if (!value) return;
  if (value->isArray() || value->isObject()) {
    for (const Json::Value& element : *value) out.insert(ClaimWideText(element));
  } else if (single) {
    out.insert(ClaimWideText(*value));
  }
}

void ReadNumber(const Json::Value& payload, const char* name, std::uint64_t& out) {
  if (const Json::Value* value = Member(payload, name)) out = value->asUInt64();
}

// Seconds since 1970 as a UTC time; a value no date can hold makes the token
// malformed rather than never expiring or already valid.
void ReadTime(const Json::Value& payload, const char* name, Common::DateTime& out) {
  std::uint64_t seconds = 0;
  if (!Member(payload, name)) return;
  ReadNumber(payload, name, seconds);
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ThrowMalformed(ERROR_LOCATION);
  out = Common::DateTime::FromTimeT(static_cast<std::time_t>(seconds));
  if (!out.IsValid()) ThrowMalformed(ERROR_LOCATION);
}

// The JSON object of a decoded part; null counts as an object without
// members.
Json::Value ParseObject(std::string_view part, Common::ErrorLocation location) {
  const std::vector<std::uint8_t> bytes = FromBase64(part);
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(begin, begin + bytes.size(), &value, &errors);
  } catch (const Json::Exception&) {
    parsed = false;  // nested too deep
  }
  if (!parsed || !(value.isObject() || value.isNull())) ThrowMalformed(location);
  return value;
}

// Runs `read`; a JSON conversion failure becomes 0x27B0006 with the JSON
// library's text as its reason.
template <typename Read>
void ReadClaims(Read read, Common::ErrorLocation location) {
  try {
    read();
  } catch (const Common::Error&) {
    throw;
  } catch (const std::exception& e) {  // Json::LogicError and ClaimTypeError
    Common::Error error(kErrorMalformed, Common::GetMessageText(Common::Msg::JwtMalformed), location);
    error.AddReason(Common::Error(kErrorJson, e.what(), location));
    Common::ThrowError(error);
  }
}

std::string DecodeHeader(std::string_view part) {
  std::string alg = "HS256";
  const Json::Value header = ParseObject(part, ERROR_LOCATION);
  ReadClaims(
      [&] {
        if (const Json::Value* value = Member(header, "alg")) alg = ClaimText(*value);
      },
      ERROR_LOCATION);
  return alg;
}

void DecodePayload(std::string_view part, Token& token) {
  const Json::Value payload = ParseObject(part, ERROR_LOCATION);
  ReadClaims(
      [&] {
        ReadText(payload, "iss", token.iss);
        ReadText(payload, "sub", token.sub);
        ReadSet(payload, "aud", token.aud, true);
        ReadTime(payload, "exp", token.exp);
        ReadTime(payload, "nbf", token.nbf);
        ReadTime(payload, "iat", token.iat);
        ReadSet(payload, "isMemberOf", token.isMemberOf, false);
        ReadText(payload, "impersonatorUid", token.impersonatorUid);
        ReadNumber(payload, "iamUserId", token.iamUserId);
        ReadSet(payload, "scope", token.scope, false);
        ReadText(payload, "sid", token.sid);
        ReadText(payload, "uid", token.uid);
        ReadText(payload, "email", token.email);
        ReadText(payload, "name", token.name);
        ReadText(payload, "tenantId", token.tenantId);
      },
      ERROR_LOCATION);
}

// Parts between dots, empty ones included.
std::vector<std::string_view> SplitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    std::size_t dot = text.find('.', begin);
    parts.push_back(text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) return parts;
    begin = dot + 1;
  }
}

// The token's three parts and the algorithm its header names; throws
// 0x27B0006 for another number of parts or a header that does not decode.
struct Compact {
  std::vector<std::string_view> parts;
  std::string alg;
};

Compact SplitToken(std::string_view text) {
  Compact token{SplitParts(text), std::string()};
  if (token.parts.size() != 3) ThrowMalformed(ERROR_LOCATION);
  token.alg = DecodeHeader(token.parts[0]);
  return token;
}

// True when the signature verifies with `key` (given); an unsigned algorithm
// and a signature that is no base64url throw 0x27B0006, an unknown algorithm
// 0x27B0001, a key of another family 0x27B0002.
bool SignatureVerifies(const Compact& token, const Key& key) {
  std::shared_ptr<Algorithm> algorithm = GetAlgorithm(token.alg);
  if (IsUnsignedAlgorithm(token.alg)) ThrowMalformed(ERROR_LOCATION);
  const std::vector<std::uint8_t> signature = FromBase64(token.parts[2]);
  return algorithm->Verify(token.parts[0], token.parts[1], signature, key);
}

}  // namespace

std::vector<std::uint8_t> FromBase64(std::string_view part) {
  std::vector<std::uint8_t> bytes((part.size() + 3) / 4 * 3 + 3, 0);
  const std::uint8_t* end =
      Common::DecodeBase64(bytes.data(), part.data(), part.data() + part.size(), Common::kBase64UrlDecodeTable, false);
  if (!end) ThrowMalformed(ERROR_LOCATION);
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
  return bytes;
}

void ValidatePayload(const Token& token) {
  const std::pair<const char*, const Common::UString*> mandatory[] = {
      {"uid", &token.uid}, {"email", &token.email}, {"tenantId", &token.tenantId}};
  for (const auto& [name, value] : mandatory) {
    if (value->empty()) {
      Common::ThrowError(Common::Error(kErrorMalformed, Common::GetMessageText(Common::Msg::JwtMandatoryFieldEmpty),
                                       kFieldKind, {name}, ERROR_LOCATION));
    }
  }
}

std::unique_ptr<Token> Decode(std::string_view text, const Key& key, const ValidationOptions& options) {
  auto token = std::make_unique<Token>();
  const Compact compact = SplitToken(text);

  // The signature first: nothing of the payload is read before it verifies.
  if (!key) Throw(kErrorInvalidKey, Common::Msg::JwtKeyInvalid, ERROR_LOCATION);
  if (!SignatureVerifies(compact, key)) ThrowMalformed(ERROR_LOCATION);

  DecodePayload(compact.parts[1], *token);
  ValidatePayload(*token);

  if (options.checkTimes) {
    const Common::DateTime now = Common::DateTime::NowUtc();
    const std::int64_t leeway = static_cast<std::int64_t>(options.leeway) * 1000;
    if (token->exp.IsValid() && token->exp + leeway < now) {
      Throw(kErrorExpired, Common::Msg::JwtExpired, ERROR_LOCATION);
    }
    if (token->nbf.IsValid() && token->nbf > now + leeway) {
      Throw(kErrorNotYetValid, Common::Msg::JwtNotValidYet, ERROR_LOCATION);
    }
  }
  if (!options.audience.empty() && !token->aud.empty() && !token->aud.contains(options.audience)) {
    Throw(kErrorAudience, Common::Msg::JwtUnexpectedAudience, ERROR_LOCATION);
  }
  if (!options.issuer.empty() && !token->iss.empty() && token->iss != options.issuer) {
    Throw(kErrorIssuer, Common::Msg::JwtUnexpectedIssuer, ERROR_LOCATION);
  }
  return token;
}

Inspection Inspect(std::string_view text, const Key& key) noexcept {
  Inspection result;
  try {
    const Compact compact = SplitToken(text);
    result.signature = SignatureCheck::kMismatch;
    if (!key || !SignatureVerifies(compact, key)) return result;
    result.signature = SignatureCheck::kVerified;
    auto claims = std::make_unique<Token>();
    DecodePayload(compact.parts[1], *claims);
    result.claims = std::move(claims);
  } catch (const Common::Error&) {
    // The signature as far as it was established.
  } catch (const std::exception&) {
    // Out of memory: as far as it was established.
  }
  return result;
}

}  // namespace Network::JWT
