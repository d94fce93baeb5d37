/*
 * Chooses the index that serves a requested order and builds the paths under which an item is
 * entered in its collection's indexes. For a request, the text is split into fields, which are
 * compared with one declared index after another until one agrees. For an item, member values go
 * through ToTimeStamp into a key, which is put under a folder that takes the place of the
 * collection's own. The keys keep their digits at fixed places, so comparing them as text compares
 * the instants.
 */
#include "archive/indexing_utils.h"

#include <json/value.h>

#include "archive/archive_scheme.h"
#include "common/date_time.h"
#include "common/safe_assert.h"
#include "common/utf8.h"

namespace ArchiveServer {

namespace {

constexpr char kToTimeStamp[] = "ToTimeStamp";

// Nothing is rejected here: a piece without a parenthesis keeps the field's defaults, ascending
// and no conversion.
IndexField ParseOrderByPiece(const std::string& piece) {
  IndexField field;
  const std::size_t open = piece.find('(');
  if (open == std::string::npos) {
    field.Name = piece;
    return field;
  }
  field.Name = piece.substr(0, open);
  const std::size_t last = piece.size() - 1;  // taken as the closing parenthesis
  // The text between `from` and the last character; empty when they meet.
  auto between = [&](std::size_t from) { return from < last ? piece.substr(from, last - from) : std::string(); };
  // Only the first letters after the parenthesis are compared. For "t(" the position open + 1
  // equals the size, which compare accepts as an empty rest.
  if (piece.compare(open + 1, 3, "asc") == 0 || piece.compare(open + 1, 4, "desc") == 0) {
    field.Ascending = piece[open + 1] == 'a';
    // open + 3 lies inside either word, on the c of asc or the s of desc, so one start serves
    // both.
    const std::size_t semicolon = piece.find(';', open + 3);
    if (semicolon != std::string::npos) field.Conversion = between(semicolon + 1);
  } else {
    field.Ascending = false;
    field.Conversion = between(open + 1);
  }
  return field;
}

// The order of the arguments matters: an empty conversion matches anything only on the requested
// side.
bool FieldsAgree(const IndexField& declared, const IndexField& requested) {
  return declared.Ascending == requested.Ascending && declared.Name == requested.Name &&
         (requested.Conversion.empty() || declared.Conversion == requested.Conversion);
}

// The member `name` of `object` as text; empty when absent or not a scalar.
std::string MemberText(const Json::Value& object, const std::string& name) {
  // jsoncpp's find takes only objects and nulls, so other values are turned away first.
  if (!object.isObject()) return std::string();
  const Json::Value* member = object.find(name.data(), name.data() + name.size());
  // asString throws on arrays and objects; numbers and booleans pass and become text.
  if (member == nullptr || !member->isConvertibleTo(Json::stringValue)) return std::string();
  return member->asString();
}

}  // namespace

std::vector<IndexField> ParseOrderBy(const std::string& orderBy) {
  std::vector<IndexField> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = orderBy.find(',', start);
    // Without a comma the count is npos - start, which substr cuts to the rest of the text.
    fields.push_back(ParseOrderByPiece(orderBy.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

std::shared_ptr<const Index> FindIndex(const IndexingInfo& indexes, const std::string& orderBy) {
  const std::vector<IndexField> requested = ParseOrderBy(orderBy);
  for (const std::shared_ptr<const Index>& index : indexes) {
    if (!index || index->Fields.size() != requested.size()) continue;
    bool agree = true;
    for (std::size_t i = 0; agree && i < requested.size(); ++i) agree = FieldsAgree(index->Fields[i], requested[i]);
    if (agree) return index;
  }
  return nullptr;
}

std::shared_ptr<std::vector<std::string>> MakeIndexItemPaths(const std::string& storagePath, const SchemeItem& item,
                                                             const Json::Value& object) {
  if (!item.Indexes || item.Indexes->empty()) return nullptr;
  const std::size_t lastSlash = storagePath.rfind('/');
  const std::string parent = lastSlash == std::string::npos ? storagePath : storagePath.substr(0, lastSlash);
  const std::string lastSegment = lastSlash == std::string::npos ? storagePath : storagePath.substr(lastSlash + 1);
  if (!parent.empty() && parent.back() == '/') {
    Common::SafeAssertFailed("*storagePath.rbegin() != '/'", __FILE__, __LINE__);
  }
  auto paths = std::make_shared<std::vector<std::string>>();
  for (const std::shared_ptr<const Index>& index : *item.Indexes) {
    std::string key;
    for (const IndexField& field : index->Fields) {
      if (field.Conversion == kToTimeStamp) key += ToTimeStamp(MemberText(object, field.Name), field.Ascending);
    }
    // Two items with the same instant would otherwise share one path; the last segment keeps them
    // apart and orders them.
    if (!index->Unique) key += lastSegment;
    paths->push_back(ReplaceLastSegment(parent, index->Name) + "/" + key);
  }
  return paths;
}

std::string ToTimeStamp(const std::string& value, bool ascending) {
  const Common::TimeFormatISO format(2, 0);
  Common::DateTime parsed(Common::DateTime::kUtc, 1970, 1, 1, 0, 0, 0, 0);
  Common::UString wide;
  Common::TryConvertFromUtf8(wide, value.data(), static_cast<std::ptrdiff_t>(value.size()));
  if (format.Parse(wide, parsed) != 0 || !parsed.IsValid()) {
    parsed = Common::DateTime(Common::DateTime::kUtc, 1970, 1, 1, 0, 0, 0, 0);
  }
  Common::UString formatted;
  // Keys of texts with different offsets compare correctly only in one zone, so the instant goes
  // to UTC before it is formatted.
  format.Format(parsed.ToUtc(), formatted);
  std::string key = Common::ConvertToUtf8(formatted);
  if (!ascending) {
    static constexpr std::size_t kDigitPositions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
    for (std::size_t position : kDigitPositions) {
      // 105 is '0' + '9' (48 + 57), so '2' (50) turns into '7' (55).
      if (position < key.size()) key[position] = static_cast<char>(105 - key[position]);
    }
  }
  // The digit table leaves out these two places, so the complement above does not touch them.
  for (std::size_t position : {std::size_t{13}, std::size_t{16}}) {
    if (position < key.size()) key[position] = '-';
  }
  return key;
}

std::string ReplaceLastSegment(const std::string& path, const std::string& name) {
  if (!path.empty() && path.back() == '/') Common::SafeAssertFailed("*path.rbegin() != '/'", __FILE__, __LINE__);
  const std::size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos) return name;
  return path.substr(0, lastSlash + 1) + name;
}

}  // namespace ArchiveServer
