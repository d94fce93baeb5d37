// The names of ZIP entries. The blob iterators give each blob a ZIP folder
// path and the naming rules collected while walking the download scheme;
// each rule replaces one component of that path with a text built from an
// item's JSON and constants. The rejoined path loses its first matching
// excluded prefix and is then made safe to extract: no entry name can leave
// the folder it is extracted into.
//
// Rule syntax: instructions separated by ",": "field:<member>" (the text of
// the item's member), "id" (the item's "id" made path-safe), "const:<text>"
// and "kind" (".mp4" for an item whose "kind" is 2, else ".jpg").
//
// Stateless functions on the caller's thread; errors are thrown as
// Common::Error: 0x2A00015 for a malformed rule, 0x2A0004C for a rule that
// names a component the path does not have, and the archive's errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/excluded_prefixes.h"
#include "download/naming_rule.h"

namespace Json {
class Value;
}

namespace ArchiveServer {

class ReadArchiver;

inline constexpr std::uint32_t kErrorBadNamingRule = 0x2A00015;
inline constexpr std::uint32_t kErrorRulesDoNotMatchPath = 0x2A0004C;
// Components of entry names are cut to this many bytes.
inline constexpr std::size_t kMaxEntryNameComponent = 255;

struct RuleInstruction {
  enum Type : std::int32_t { kField = 1, kId = 2, kConst = 3, kKind = 4 };
  std::int32_t type = 0;
  // The member name of a field, the text of a constant; empty otherwise.
  std::string value;

  friend bool operator==(const RuleInstruction&, const RuleInstruction&) = default;
};

// The instructions of a rule text. Empty instructions between commas yield
// nothing; an empty text raises "rule can not be empty", text that is no
// keyword where an instruction starts raises "comma expected in rule".
std::vector<RuleInstruction> ParseRuleInstructions(const std::string& text);

// The path cut at every "/"; empty parts are kept (k slashes give k + 1 parts).
std::vector<std::string> SplitPath(const std::string& path);

// The properties of the item at `itemPath` in the slice (deleted items
// included); null when the slice has no such item.
Json::Value ReadItemJson(ReadArchiver& archiver, std::uint64_t slice, const std::string& itemPath);

// The parts joined by "/" with empty parts left out, without the first of
// `prefixes` (in list order) that the joined text starts with.
std::string StripExcludedPrefix(const std::vector<std::string>& parts, const ExcludedPrefixes& prefixes);

// A text substituted into a path component: "/" and "\" become "_", C0
// controls and DEL are dropped, and a value of "." or ".." becomes "_".
std::string SanitizeSubstitutedValue(const std::string& value);

// An entry name that stays inside the folder it is extracted into: "\"
// becomes "_", C0 controls and DEL are dropped, invalid UTF-8 becomes U+FFFD,
// empty and "." components are dropped, ".." becomes "_", each component is
// cut to kMaxEntryNameComponent bytes and the whole name to
// kZipMaxNameSize - 1 bytes (room for a folder's "/"), at character
// boundaries. A name with no component left becomes "_". Names without any
// of these stay byte-identical.
std::string SanitizeEntryName(const std::string& name);

// The entry name of a blob with ZIP folder path `zipPath`: applies the
// rules of `rules` in order (a rule with an empty text is skipped; an empty
// substituted text leaves the component as it was), carries out the list's
// deferred cut, strips the excluded prefix and sanitizes the result.
// `showDeleted` is not used: item JSON is read with deleted items included.
std::string ApplyPathNamingRules(ReadArchiver& archiver, std::uint64_t slice, bool showDeleted, NamingRuleObject& rules,
                                 const std::string& zipPath, const ExcludedPrefixes& prefixes);

}  // namespace ArchiveServer
