// Paging of collection listings on the data route. A list request carries
// "limit" (page size), "order_by" (an index of the collection's items) and
// "after" (the cursor of the page to read); the answer of a page that is
// followed by more items offers a next-page link that repeats them.
//
// The cursor names the listing key of the next unread item: the compact JSON
// {"name": key} and a line feed, in standard Base64. Cursors of any length are
// read and written. Stateless functions that may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "archive/items_reader.h"
#include "http/uri.h"

namespace ArchiveServer::Handlers {

// The list fields of a request as the list readers keep them.
struct ListQuery {
  // -1: no paging. Read like strtol from the "limit" text (blanks and a sign
  // allowed, reading stops at the first non-digit, no digits give 0) and cut
  // to 32 bits; -1 when the text is absent or empty.
  std::int32_t limit = -1;
  std::string limitText;
  std::string orderBy;
  // Read only when "limit" is present and not empty.
  std::string after;
};

ListQuery ReadListQuery(const Http::UriQuery& query);

// The cursor text of `key` in Base64.
std::string EncodePageCursor(const std::string& key);
// The resume position an "after" value names: index -1 and the key. Never
// fails: the Base64 groups before a fault are kept, the text ends at its first
// NUL, a text without line feed or whose JSON gives no text "name" gives the
// empty key (the listing starts at its first item).
PageOffset DecodePageCursor(const std::string& after);

// The query that replaces the request's own to read the next page; empty when
// the cursor's key is empty (no item follows). "?limit=", "&after=" and the
// cursor, then "&order_by=" when `orderBy` is not empty, "&show_deleted=true"
// and "&show_changes=true" when set. Every value is percent-encoded (all bytes
// but A-Z, a-z, 0-9 and "-._~"), so a limit written in digits comes back as
// sent.
std::string BuildNextPageLink(const PageOffset& cursor, const std::string& limitText, const std::string& orderBy,
                              bool showDeleted, bool showChanges);

}  // namespace ArchiveServer::Handlers
