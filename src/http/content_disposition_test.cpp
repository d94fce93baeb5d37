#include "http/content_disposition.h"

#include <gtest/gtest.h>

#include <string>

namespace Http {
namespace {

TEST(ContentDispositionPiecesTest, ControlsGoQuotesAreEscapedAndOnlyAttrCharsStayUnencoded) {
  const struct {
    std::string in;
    const char* clean;
    const char* quoted;
    const char* ext;
  } cases[] = {
      {"plain.txt", "plain.txt", "plain.txt", "UTF-8''plain.txt"},
      {std::string("a\r\nb\0c\x7F\x1F.txt", 12), "abc.txt", "abc.txt", "UTF-8''abc.txt"},
      {"say \"hi\"\\", "say \"hi\"\\", "say \\\"hi\\\"\\\\", "UTF-8''say%20%22hi%22%5C"},
      {"!#$&+-.^_`|~", "!#$&+-.^_`|~", "!#$&+-.^_`|~", "UTF-8''!#$&+-.^_`|~"},
      {"%'()*,/:;<=>?@[]{}", "%'()*,/:;<=>?@[]{}", "%'()*,/:;<=>?@[]{}",
       "UTF-8''%25%27%28%29%2A%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5D%7B%7D"},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen", "J\xC3\xBCrgen", "UTF-8''J%C3%BCrgen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string clean = WithoutControlCharacters(c.in);
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(EscapeQuoted(clean), c.quoted);
    EXPECT_EQ(EncodeExtValue(clean), c.ext);
  }
}

}  // namespace
}  // namespace Http
