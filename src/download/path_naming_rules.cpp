/*
 * Turns a blob's folder path into a ZIP entry name. ApplyPathNamingRules splits the path, parses
 * each rule that has a text, builds a value from the rule's item and constants, and puts it in
 * place of one component. Values are filtered before they enter the path, because after joining, a
 * "/" from item data would look like a separator. The prefix cut and the final filtering come
 * last, on the joined text. No state is kept between calls, but the caller's rule list is changed
 * by the deferred cut.
 */
#include "download/path_naming_rules.h"

#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "archive/archive_errors.h"
#include "archive/item_path_utils.h"
#include "archive/items_reader.h"
#include "archive/read_archiver.h"
#include "common/utf8.h"
#include "download/zip_records.h"
#include "http/escape_item_id.h"
#include "http/request_utils.h"

namespace ArchiveServer {
namespace {

// The ":" belongs to the keyword, but whether a value follows is decided by type in
// ParseRuleInstructions; a new keyword with a value must be added there as well.
struct Keyword {
  const char* text;
  std::int32_t type;
};

// Looked up in this order; the first keyword the text continues with wins.
constexpr Keyword kKeywords[] = {
    {"id", RuleInstruction::kId},
    {"kind", RuleInstruction::kKind},
    {"field:", RuleInstruction::kField},
    {"const:", RuleInstruction::kConst},
};

Common::Error RuleError(const char* text, std::uint32_t line) {
  return MakeStatusError(kErrorBadNamingRule, text, 0, ERROR_LOCATION_AT("ParseRuleInstructions", line));
}

// The parameter is unsigned because bytes from 0x80 up are negative where char is signed and would
// then count as below 0x20, which would drop UTF-8 text.
bool IsDroppedCharacter(unsigned char c) { return c < 0x20 || c == 0x7F; }

// "\" (and "/" when `slashToo`) become "_"; C0 controls and DEL go.
std::string FilterCharacters(const std::string& text, bool slashToo) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character: the bytes looked for are ASCII, and UTF-8 uses
  // none of them inside longer sequences.
  for (char c : text) {
    if (IsDroppedCharacter(static_cast<unsigned char>(c))) continue;
    out += c == '\\' || (slashToo && c == '/') ? '_' : c;
  }
  return out;
}

// The length of the longest head of `text` of at most `limit` bytes that does
// not end inside a UTF-8 sequence (the text is valid UTF-8).
std::size_t Utf8Prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut moves
  // back to the lead byte, so the whole character goes. With a limit of 255 and only two-byte
  // characters, byte 255 is a second half and the cut becomes 254.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string TextOfMember(const Json::Value& item, const std::string& member) {
  // A missing item arrives here as null, and looking up a member by name in a number, text or
  // array is an error in JsonCpp, so both end here with an empty text.
  if (!item.isObject()) return std::string();
  const Json::Value& value = item[member];
  // Arrays and objects have no text form; they give nothing.
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return std::string();
}

// "kind" read as an integer: 2 is a video.
const char* ExtensionOfKind(const Json::Value& item) {
  if (!item.isObject()) return ".jpg";
  const Json::Value& kind = item["kind"];
  bool video = false;
  if (kind.isIntegral()) {
    video = kind.asLargestInt() == 2;
  } else if (kind.isDouble()) {
    // A fraction is cut toward zero, so 2.9 counts as 2. The text "2" is not a number, reaches
    // neither branch and gives ".jpg".
    video = std::trunc(kind.asDouble()) == 2.0;
  }
  return video ? ".mp4" : ".jpg";
}

// Joins the texts of the instructions and filters the sum, not the pieces: a field ".." followed
// by the constant ".vcf" is judged as "...vcf" and stays. Instructions other than constants read
// the item anew.
std::string BuildSubstitute(ReadArchiver& archiver, std::uint64_t slice, const NamingRule& rule,
                            const std::vector<RuleInstruction>& instructions) {
  std::string text;
  for (const RuleInstruction& instruction : instructions) {
    switch (instruction.type) {
      case RuleInstruction::kField:
        text += TextOfMember(ReadItemJson(archiver, slice, rule.itemPath), instruction.value);
        break;
      case RuleInstruction::kId: {
        // An item missing from the slice gives the escaped form of an empty id.
        const Json::Value item = ReadItemJson(archiver, slice, rule.itemPath);
        text += item.isObject() ? Http::GetEscapedItemId(item) : Http::EscapeItemId(std::string());
        break;
      }
      case RuleInstruction::kConst: text += instruction.value; break;
      case RuleInstruction::kKind: text += ExtensionOfKind(ReadItemJson(archiver, slice, rule.itemPath)); break;
    }
  }
  return SanitizeSubstitutedValue(text);
}

}  // namespace

std::vector<RuleInstruction> ParseRuleInstructions(const std::string& text) {
  if (text.empty()) throw RuleError("rule can not be empty", 666);
  // The number of commas plus one is the number of rounds needed, since a round that goes on to
  // the next one consumes one comma.
  const std::size_t count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  std::vector<RuleInstruction> instructions;
  instructions.reserve(count);
  std::size_t p = 0;
  for (std::size_t i = 1; p < text.size(); ++i) {
    const bool last = i == count;
    for (const Keyword& keyword : kKeywords) {
      const std::string_view word(keyword.text);
      if (text.compare(p, word.size(), word) != 0) continue;
      p += word.size();
      RuleInstruction instruction{keyword.type, std::string()};
      if (keyword.type == RuleInstruction::kField || keyword.type == RuleInstruction::kConst) {
        // A value ends at the next comma and so cannot contain one, while ":" is kept: "const:a:b"
        // gives "a:b", but "const:a,b" gives "a" and then fails on "b".
        const std::size_t end = last ? text.size() : std::min(text.find(',', p), text.size());
        instruction.value = text.substr(p, end - p);
        p = end;
      }
      instructions.push_back(std::move(instruction));
      break;
    }
    // The last round does not check what follows. Text left over starts one more round with no
    // comma to find, which raises the error: "idx" reads "id", then fails on "x".
    if (last) continue;
    if (p >= text.size() || text[p] != ',') throw RuleError("comma expected in rule", 702);
    ++p;
  }
  return instructions;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  // The tail is added even when empty, because rule levels count these parts: "a/b/" has a level
  // 3.
  parts.push_back(path.substr(start));
  return parts;
}

Json::Value ReadItemJson(ReadArchiver& archiver, std::uint64_t slice, const std::string& itemPath) {
  // Stays null when any step below yields nothing; the callers detect that with isObject().
  Json::Value json;
  const std::shared_ptr<ItemsReader> reader = archiver.CreateItemsReader(
      Common::ConvertFromUtf8(itemPath), kItemsReaderSingle, PageOffset{-1, std::string()}, slice, -1, true, false);
  if (reader && reader->IsValid()) {
    if (const std::shared_ptr<DataReader> data = reader->CreateReader()) data->ReadProperties(json);
  }
  return json;
}

std::string StripExcludedPrefix(const std::vector<std::string>& parts, const ExcludedPrefixes& prefixes) {
  std::string joined;
  for (const std::string& part : parts) joined = JoinItemPath(joined, part);
  for (const std::string& prefix : prefixes) {
    // This compares text, not components. The "/" at the end of a prefix such as "root/static/" is
    // what keeps "root/staticx/y" whole.
    if (joined.compare(0, prefix.size(), prefix) == 0) {
      joined.erase(0, prefix.size());
      break;
    }
  }
  return joined;
}

std::string SanitizeSubstitutedValue(const std::string& value) {
  std::string out = FilterCharacters(value, true);
  // Tested after filtering, since dropping a control character can turn a longer value into "..".
  if (out == "." || out == "..") out = "_";
  return out;
}

std::string SanitizeEntryName(const std::string& name) {
  const std::string filtered = FilterCharacters(name, false);
  Common::UString wide;
  // Malformed sequences become U+FFFD; the filter left no 0 byte that would
  // end the conversion early.
  static_cast<void>(Common::TryConvertFromUtf8(wide, filtered.data(), static_cast<std::ptrdiff_t>(filtered.size())));
  // The way through the wide string yields valid UTF-8, which Utf8Prefix relies on. It can
  // lengthen the text, as one bad byte becomes three, so lengths are cut afterwards.
  const std::string valid = Common::ConvertToUtf8(wide);

  constexpr std::size_t kLimit = kZipMaxNameSize - 1;
  std::string out;
  for (std::string& part : SplitPath(valid)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") part = "_";
    part.resize(Utf8Prefix(part, kMaxEntryNameComponent));
    const std::size_t separator = out.empty() ? 0 : 1;
    if (out.size() + separator + part.size() > kLimit) {
      // Goes on only if at least one byte is left after the separator, which also keeps the
      // unsigned subtraction below from wrapping. A multi-byte character may still not fit; the
      // part is then empty and no bare "/" is added.
      if (out.size() + separator < kLimit) {
        part.resize(Utf8Prefix(part, kLimit - out.size() - separator));
        if (!part.empty()) out += (separator ? "/" : "") + part;
      }
      break;
    }
    out += (separator ? "/" : "") + part;
  }
  return out.empty() ? std::string("_") : out;
}

std::string ApplyPathNamingRules(ReadArchiver& archiver, std::uint64_t slice, bool /*showDeleted*/,
                                 NamingRuleObject& rules, const std::string& zipPath,
                                 const ExcludedPrefixes& prefixes) {
  std::vector<std::string> parts = SplitPath(zipPath);
  for (const NamingRule& rule : rules.rules) {
    if (rule.rule.empty()) continue;
    const std::vector<RuleInstruction> instructions = ParseRuleInstructions(rule.rule);
    // Levels count from 1: in "root/static/S/D" level 4 is "D". The rule text is parsed first, so
    // a malformed rule is reported even when its level is wrong too.
    if (rule.level < 1 || static_cast<std::size_t>(rule.level) > parts.size()) {
      throw MakeStatusError(kErrorRulesDoNotMatchPath, "Substitute rules do not match path", 0,
                            ERROR_LOCATION_AT("ApplyPathNamingRules", 744));
    }
    std::string substitute = BuildSubstitute(archiver, slice, rule, instructions);
    // A value holds no "/", so the number of parts stays the same and the levels of later rules
    // keep their meaning.
    if (!substitute.empty()) parts[static_cast<std::size_t>(rule.level) - 1] = std::move(substitute);
  }
  // Must wait until the loop is done, because it can shorten the list being walked. It is not
  // reached when a rule throws.
  rules.ApplyDeferredCut();
  return SanitizeEntryName(StripExcludedPrefix(parts, prefixes));
}

}  // namespace ArchiveServer
