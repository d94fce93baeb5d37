/*
 * Checks the type names and the wording of the type error, whose misspelt "recieved" is part of
 * the expected text.
 */
#include "http/json_type_error.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace Http {
namespace {

TEST(JsonTypeErrorTest, NamesTheExpectedAndTheReceivedType) {
  // The actual type comes first: 4 and 7 must read "Expected object, recieved string", so swapped
  // arguments would show.
  const Common::Error error = MakeJsonTypeError(ERROR_LOCATION, 4, 7);  // a string where an object belongs
  EXPECT_EQ(error.GetCode(), 0x2A00016u);
  EXPECT_EQ(Common::ConvertToUtf8(error.Describe()), "Invalid json type. Expected object, recieved string");
}

TEST(JsonTypeErrorTest, NamesEveryType) {
  const char* expected[] = {"null", "int", "uint", "real", "string", "boolean", "array", "object"};
  for (int type = 0; type < 8; ++type) EXPECT_STREQ(GetJsonTypeName(type), expected[type]);
  // The nearest numbers outside the table on either side.
  EXPECT_STREQ(GetJsonTypeName(8), "undefined");
  EXPECT_STREQ(GetJsonTypeName(-1), "undefined");
}

}  // namespace
}  // namespace Http
