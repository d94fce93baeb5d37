/*
 * Converts registry values to a type name with a quoted text, and back. Encoding picks the type
 * name by the variant's alternative and puts the data between quotes without escaping it. Decoding
 * cuts at the outermost quotes and parses by type name into a local value, which replaces the
 * caller's value only after success.
 */
#include "config/registry_value_text.h"

#include <limits>
#include <string>

#include "common/base64.h"
#include "common/safe_assert.h"
#include "common/utf8.h"
#include "config/registry_errors.h"

namespace Common::Registry {

namespace {

constexpr UChar kQuote = u'"';

// Names are compared exactly, case included, so changing one makes values already stored under it
// undecodable.
struct TypeName {
  static constexpr const UChar* kString = u"TString";
  static constexpr const UChar* kMultiString = u"TMultiString";
  static constexpr const UChar* kDword = u"Tdword";
  static constexpr const UChar* kQword = u"Tqword";
  static constexpr const UChar* kBinary = u"TBinaryValue";
};

// Unsigned decimal digits after optional leading white space and "+", up to
// the end of the text, within `max`.
bool ParseUnsigned(const UString& text, std::uint64_t max, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  if (i < text.size() && text[i] == u'+') ++i;
  // Refuses empty text, blanks alone and a lone "+".
  if (i == text.size()) return false;
  std::uint64_t result = 0;
  for (; i < text.size(); ++i) {
    const UChar c = text[i];
    if (c < u'0' || c > u'9') return false;
    const std::uint64_t digit = c - u'0';
    // Tests before multiplying, so that the result cannot wrap. With max 4294967295 and result
    // 429496729, digit 5 gives the limit 429496729 and passes; digit 6 gives 429496728 and is
    // refused.
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

Error Deserialize(const UString& type, const UString& data, RegValueData& value) {
  if (type == TypeName::kString) {
    value = data;
  } else if (type == TypeName::kMultiString) {
    std::vector<UString> list;
    std::size_t start = 0;
    // A newline ends an item, and one at the very end starts no further item: "a\nb\n" gives two
    // strings. Empty text gives one empty string.
    for (;;) {
      const std::size_t end = data.find(u'\n', start);
      if (end == UString::npos) {
        if (start < data.size() || list.empty()) list.push_back(data.substr(start));
        break;
      }
      list.push_back(data.substr(start, end - start));
      start = end + 1;
    }
    value = std::move(list);
  } else if (type == TypeName::kDword || type == TypeName::kQword) {
    const bool dword = type == TypeName::kDword;
    std::uint64_t number = 0;
    if (!ParseUnsigned(data,
                       dword ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max(),
                       number)) {
      return RegistryErrors::Make(RegistryErrors::kValueReadFailed, ERROR_LOCATION);
    }
    if (dword) {
      // The cast loses nothing, because the parser was given the 32-bit maximum as its limit.
      value = static_cast<std::uint32_t>(number);
    } else {
      value = number;
    }
  } else if (type == TypeName::kBinary) {
    // An upper bound that is cut to the real size below: the 4 characters "YWJj" reserve 4 bytes
    // and fill 3. Even empty text reserves one byte, so the buffer has an address and a null
    // result stays distinct as failure.
    std::vector<std::uint8_t> bytes((3 * data.size() + 6) / 4);
    const std::uint8_t* end =
        DecodeBase64(bytes.data(), data.data(), data.data() + data.size(), kBase64DecodeTable, true);
    if (end == nullptr) return RegistryErrors::Make(RegistryErrors::kValueReadFailed, ERROR_LOCATION);
    const std::size_t realSize = static_cast<std::size_t>(end - bytes.data());
    SAFE_ASSERT(realSize <= bytes.size());
    bytes.resize(std::min(realSize, bytes.size()));
    value = std::move(bytes);
  } else {
    return RegistryErrors::Make(RegistryErrors::kValueTypeInvalid, ERROR_LOCATION);
  }
  return Error();
}

}  // namespace

void EncodeRegValue(const RegValueData& value, UString& type, UString& text) {
  UString data;
  // The case numbers follow the order of the alternatives in RegValueData and must change together
  // with it.
  switch (value.index()) {
    case 0:
      type = TypeName::kString;
      data = std::get<0>(value);
      break;
    case 1: {
      type = TypeName::kMultiString;
      const auto& list = std::get<1>(value);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) data += u'\n';
        data += list[i];
      }
      break;
    }
    case 2:
      type = TypeName::kDword;
      data = AsciiToWide(std::to_string(std::get<2>(value)));
      break;
    case 3:
      type = TypeName::kQword;
      data = AsciiToWide(std::to_string(std::get<3>(value)));
      break;
    default: {
      type = TypeName::kBinary;
      const auto& bytes = std::get<4>(value);
      // Room for padded Base64, 4 characters for each started group of 3 bytes: 2 bytes give 4
      // characters, 0 bytes give none.
      data.resize((bytes.size() + 2) / 3 * 4);
      UChar* end = EncodeBase64(data.data(), bytes.data(), bytes.data() + bytes.size(), kBase64Alphabet, true);
      SAFE_ASSERT(end);
      data.resize(end != nullptr ? static_cast<std::size_t>(end - data.data()) : 0);
      break;
    }
  }
  text.clear();
  text += kQuote;
  text += data;
  text += kQuote;
}

Error DecodeRegValue(const UString& type, const UString& text, RegValueData& value) {
  UString data = text;
  const std::size_t first = text.find(kQuote);
  const std::size_t last = text.rfind(kQuote);
  // Quotes inside the data need no escape, since only the outermost pair counts: in x"a"b"y they
  // stand at 1 and 5, which leaves a"b. Text with no quote, or just one, is taken whole.
  if (first != UString::npos && last != first) data = text.substr(first + 1, last - first - 1);
  RegValueData decoded;
  Error error = Deserialize(type, data, decoded);
  if (error.IsSuccess()) value = std::move(decoded);
  return error;
}

}  // namespace Common::Registry
