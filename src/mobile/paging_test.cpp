/*
 * Checks the paging functions from both ends: query text to list fields, key to link and back to
 * key, and list fields to link text. The requests are made from real URLs, so percent-decoding
 * takes part in the results. Damaged cursors must give the empty key or the key of their readable
 * part, with no exception.
 */
#include "mobile/paging.h"

#include <gtest/gtest.h>

#include <string>

#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Testing::MakeRequest;

// Covers the number reading at its edges: "010" is decimal 10 and not octal, " +7x" stops at the
// x, "abc" gives 0, and 4294967298 is 2^32 + 2, of which 32 bits leave 2. The text is kept as sent
// beside the number, since the next link repeats the text.
TEST(ListQueryTest, LimitOrderAndCursorAreTakenFromTheQuery) {
  const struct {
    const char* query;
    std::int32_t limit;
    const char* limitText;
    const char* orderBy;
    const char* after;
  } cases[] = {
      {"", -1, "", "", ""},
      // Without a limit the cursor is not read.
      {"?after=abc&order_by=date", -1, "", "date", ""},
      {"?limit=&after=abc", -1, "", "", ""},
      {"?limit=2&after=abc", 2, "2", "", "abc"},
      {"?limit=010", 10, "010", "", ""},
      {"?limit=%20%2B7x", 7, " +7x", "", ""},
      {"?limit=-3", -3, "-3", "", ""},
      {"?limit=-1&after=x", -1, "-1", "", "x"},
      {"?limit=abc", 0, "abc", "", ""},
      {"?limit=4294967298", 2, "4294967298", "", ""},
      {"?limit=5&order_by=a%28desc%29%2Cb&after=x%2By%3D", 5, "5", "a(desc),b", "x+y="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto request = MakeRequest(std::string("/backups/a/data/mobile/contacts/") + c.query);
    const ListQuery list = ReadListQuery(request->GetUri().GetQueryFields());
    EXPECT_EQ(list.limit, c.limit);
    EXPECT_EQ(list.limitText, c.limitText);
    EXPECT_EQ(list.orderBy, c.orderBy);
    EXPECT_EQ(list.after, c.after);
  }
}

// The full round trip: key to cursor, cursor to link, link to request, request to "after" text,
// and back to the key. The keys hold what could break one of these steps, such as query
// separators, quotes, a line feed, a NUL and bytes that are not UTF-8.
TEST(PageCursorTest, AnyKeyComesBackThroughTheNextLink) {
  EXPECT_EQ(EncodePageCursor("k"), "eyJuYW1lIjoiayJ9Cg==");
  const std::string keys[] = {
      "k",
      "calendars/A/calendars/C1/events/E2",
      "a+b&c=d/e?f#g%41",
      "quote\" back\\slash\nline",
      std::string("nul\0inside", 10),
      "J\xC3\xBCrgen \xE2\x82\xAC",
      "\xFF\xFE not UTF-8",
      std::string(2000, 'x') + "/end",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 40));
    const std::string link = BuildNextPageLink(PageOffset{-1, key}, "2", "", false, false);
    ASSERT_TRUE(link.starts_with("?limit=2&after=")) << link;
    // The search starts behind the 6 characters of "after=". A bare plus, slash or equals sign
    // there would mean that the Base64 text was not percent-encoded.
    EXPECT_EQ(link.find_first_of("+/=", link.find("after=") + 6), std::string::npos) << link;
    auto request = MakeRequest("/backups/a/data/mobile/contacts/" + link);
    const ListQuery list = ReadListQuery(request->GetUri().GetQueryFields());
    const PageOffset offset = DecodePageCursor(list.after);
    EXPECT_EQ(offset.index, -1);
    EXPECT_EQ(offset.key, key);
  }
}

// Builds the deep nesting below: "W1tb" is "[[[" in Base64 and "XV1d" is "]]]", so 400 of each
// open and close 1200 arrays.
std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Every row ends with either the key or the empty key. In the "k2" row the decoded text has a line
// feed after its first comment too, so the key is found only if the text is cut at the last one.
TEST(PageCursorTest, AFaultyCursorStartsWhereItsReadablePartLeads) {
  const struct {
    std::string after;
    const char* key;
  } cases[] = {
      {"", ""},
      {"eyJuYW1lIjoiayJ9Cg==", "k"},
      {" eyJuYW1l\tIjoiayJ9\r\nCg== ", "k"},
      // The groups before a fault stay.
      {"eyJuYW1lIjoiayJ9Cg==@@", "k"},
      {"eyJuYW1lIjoiayJ9Cg==eyJu", "k"},
      // Padding is required: the last group is lost, and with it the line feed.
      {"eyJuYW1lIjoiayJ9Cg", ""},
      {"eyJuYW1lIjoiayJ9", ""},
      {"eyJuYW1lIjoiayJ9AAo=", ""},                        // a NUL before the line feed
      {"Ly8gYwp7Im5hbWUiIDogImsyIiAvKiB4ICovfQo=", "k2"},  // comments are allowed
      {"WzFdCg==", ""},                                    // [1]
      {"eyJuYW1lIjo1fQo=", ""},                            // {"name":5}
      {"!!!!", ""},
      {"\xC3\xA9\xC3\xA9", ""},
      {std::string(2000, '@'), ""},
      {std::string(2000, 'A'), ""},
      {std::string(1999, 'Q') + "=", ""},
      // 1 200 nested arrays, beyond the JSON reader's depth limit
      {Repeated("W1tb", 400) + Repeated("XV1d", 400) + "Cg==", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.substr(0, 40));
    const PageOffset offset = DecodePageCursor(c.after);
    EXPECT_EQ(offset.index, -1);
    EXPECT_EQ(offset.key, c.key);
  }
}

// The order of the fields is fixed, so links are compared as whole text. The first row has every
// other field set and still gives no link, since an empty key means that no item follows. An
// ampersand in a limit or an order must come out as %26, or it would start a new field.
TEST(NextPageLinkTest, TheLinkRepeatsTheListFieldsInOrder) {
  const std::string k = "after=eyJuYW1lIjoiayJ9Cg%3D%3D";
  const struct {
    std::string key;
    const char* limitText;
    const char* orderBy;
    bool showDeleted;
    bool showChanges;
    std::string link;
  } cases[] = {
      {"", "2", "date", true, true, ""},
      {"k", "2", "", false, false, "?limit=2&" + k},
      {"k", "010", "", false, false, "?limit=010&" + k},
      {"k", "10", "date(desc),x y", true, true,
       "?limit=10&" + k + "&order_by=date%28desc%29%2Cx%20y&show_deleted=true&show_changes=true"},
      {"k", "10", "a&b=c", true, false, "?limit=10&" + k + "&order_by=a%26b%3Dc&show_deleted=true"},
      {"k", "1&x=y", "", false, true, "?limit=1%26x%3Dy&" + k + "&show_changes=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(BuildNextPageLink(PageOffset{-1, c.key}, c.limitText, c.orderBy, c.showDeleted, c.showChanges), c.link);
  }
}

}  // namespace
}  // namespace ArchiveServer::Handlers
