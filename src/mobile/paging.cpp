/*
 * Turns the query of a list request into paging fields, and a listing key into a cursor and back.
 * A request's "after" text goes from ReadListQuery through the caller to DecodePageCursor; the way
 * out is BuildNextPageLink, which has EncodePageCursor make the cursor.
 */
#include "mobile/paging.h"

#include <json/json.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/text_parse.h"
#include "http/json_text.h"
#include "http/request_handler_utils.h"
#include "http/request_utils.h"

namespace ArchiveServer::Handlers {

namespace {

// Shared by encoder and decoder; after a change, cursors already handed out decode to the empty
// key.
constexpr char kNameMember[] = "name";

}  // namespace

ListQuery ReadListQuery(const Http::UriQuery& query) {
  ListQuery list;
  list.limitText = Http::GetQueryParameter(query, "limit");
  list.orderBy = Http::GetQueryParameter(query, "order_by");
  if (!list.limitText.empty()) {
    // Stays 0 when the text has no digits. The cast below keeps the low 32 bits, so 4294967298
    // becomes 2.
    std::int64_t limit = 0;
    Common::ParseInt64(list.limitText.c_str(), limit);
    list.limit = static_cast<std::int32_t>(limit);
    list.after = Http::GetQueryParameter(query, "after");
  }
  return list;
}

std::string EncodePageCursor(const std::string& key) {
  Json::Value cursor(Json::objectValue);
  cursor[kNameMember] = key;
  // Keys are copied byte for byte, so that any key comes back unchanged.
  const std::string text = Http::WriteCompactJson(cursor);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // Four characters for each started group of three bytes: key "k" gives 13 bytes of text, so (13
  // + 2) / 3 * 4 = 20.
  std::vector<Common::UChar> encoded((text.size() + 2) / 3 * 4);
  const Common::UChar* end =
      Common::EncodeBase64(encoded.data(), bytes, bytes + text.size(), Common::kBase64Alphabet, true);
  const Common::UChar* begin = encoded.data();
  std::string base64;
  base64.reserve(static_cast<std::size_t>(end - begin));
  for (const Common::UChar* p = begin; p != end; ++p) base64 += static_cast<char>(*p);
  return base64;
}

PageOffset DecodePageCursor(const std::string& after) {
  PageOffset offset;
  // Zero-filled and one byte longer than any decoded text, so that the text
  // always ends at a NUL; a decoding fault leaves the groups before it.
  std::vector<std::uint8_t> decoded((after.size() + 3) / 4 * 3 + 1, 0);
  (void)Common::DecodeBase64(decoded.data(), after.data(), after.data() + after.size(), Common::kBase64DecodeTable,
                             true);
  // Built from a C string, so the text stops at the first NUL.
  const std::string text(reinterpret_cast<const char*>(decoded.data()));
  // The last line feed counts, as the JSON may itself span lines.
  const std::size_t lineEnd = text.rfind('\n');
  if (lineEnd == std::string::npos) return offset;
  Json::Value cursor;
  (void)Http::ParseJson(std::string_view(text.data(), lineEnd + 1), cursor);
  // The object test comes first because JsonCpp throws when a member of an array or a number is
  // asked for.
  if (cursor.isObject() && cursor[kNameMember].isString()) offset.key = cursor[kNameMember].asString();
  return offset;
}

std::string BuildNextPageLink(const PageOffset& cursor, const std::string& limitText, const std::string& orderBy,
                              bool showDeleted, bool showChanges) {
  if (cursor.key.empty()) return std::string();
  std::string link = "?limit=" + Http::PercentEncode(limitText, true) +
                     "&after=" + Http::PercentEncode(EncodePageCursor(cursor.key), true);
  if (!orderBy.empty()) link += "&order_by=" + Http::PercentEncode(orderBy, true);
  if (showDeleted) link += "&show_deleted=true";
  if (showChanges) link += "&show_changes=true";
  return link;
}

}  // namespace ArchiveServer::Handlers
