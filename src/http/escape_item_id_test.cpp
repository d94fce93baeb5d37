/*
 * Checks EscapeItemId at its edges: the empty id and a plain file name come back unchanged, while
 * one id for each kind of escape must turn into a stable "~" name of fixed length.
 */
#include "http/escape_item_id.h"

#include <gtest/gtest.h>

namespace Http {
namespace {

TEST(EscapeItemIdTest, PlainIdsStayAndOthersBecomeDigests) {
  EXPECT_EQ(EscapeItemId(""), "");
  EXPECT_EQ(EscapeItemId("IMG_0001.JPG"), "IMG_0001.JPG");
  // The explicit lengths keep the 0 bytes, at the end and in the middle, which a plain literal
  // would cut off.
  const std::string escaped[] = {
      "a b", "~abc", "a/b", "caf\xc3\xa9", "a:b", "a\\b", std::string("ab\0", 3), std::string("a\0b", 3)};
  for (const std::string& id : escaped) {
    const std::string out = EscapeItemId(id);
    // "~", 20 characters for the first 15 digest bytes and 2 for the last byte make 23.
    ASSERT_EQ(out.size(), 23u) << id;
    EXPECT_EQ(out[0], '~');
    EXPECT_EQ(out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1),
              std::string::npos);
    EXPECT_EQ(EscapeItemId(id), out) << "the digest is stable";
  }
  EXPECT_NE(EscapeItemId("a b"), EscapeItemId("a  b"));
}

}  // namespace
}  // namespace Http
