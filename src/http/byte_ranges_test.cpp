/*
 * Tests range values from header text to the pair of first byte and length, mostly against an
 * entity of 1000 bytes. Parsing, resolving and validity are checked apart, because a value can
 * give an object and resolve successfully and still not be valid. The last test calls the methods
 * in the wrong order on purpose and looks for the reported assertions.
 */
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/optional.h"
#include "http/archive_trace_test_util.h"

namespace Http {
namespace {

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(ByteRangesTest, ResolvedAgainstAnEntityOf1000Bytes) {
  const struct {
    const char* header;
    bool valid;
    std::uint64_t first;
    std::uint64_t length;
  } cases[] = {
      {"bytes=0-99", true, 0, 100},
      {"bytes=500-", true, 500, 500},
      {"bytes=-200", true, 800, 200},
      {"bytes=0-0", true, 0, 1},
      {"bytes=999-", true, 999, 1},
      {"bytes=999-999", true, 999, 1},
      {"pages=0-9", true, 0, 10},
      {"bytes= 5 - 9 ", true, 5, 5},
      // Ends past the entity are cut to it.
      {"bytes=0-1000", true, 0, 1000},
      {"bytes=-1001", true, 0, 1000},
      {"bytes=990-18446744073709551615", true, 990, 10},
      {"bytes=-18446744073709551615", true, 0, 1000},
      // Not valid: malformed, empty, reversed, several, or starting at or past the end.
      {"bytes=-0", false, 0, 0},
      {"bytes=5-3", false, 0, 0},
      {"bytes=0-1,x", false, 0, 0},
      {"bytes=0-1,5-9", false, 0, 0},
      {"bytes=-", false, 0, 0},
      {"bytes=1-2-3", false, 0, 0},
      {"bytes=", false, 0, 0},
      {"bytes=a-5", false, 0, 0},
      {"bytes=0-99999999999999999999", false, 0, 0},
      {"bytes=1000-1100", false, 0, 0},
      {"bytes=1000-", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::shared_ptr<ByteRanges> ranges = ParseByteRanges(c.header);
    ASSERT_TRUE(ranges) << c.header;
    // The answer is not compared here, since several ranges or none also resolve to true; validity
    // is what the table lists.
    ranges->Resolve(1000);
    EXPECT_EQ(ranges->IsValid(), c.valid) << c.header;
    // Asking validity again keeps a failed case from calling GetRanges on an invalid object, which
    // would report an assertion or throw.
    if (c.valid && ranges->IsValid()) {
      EXPECT_EQ(ranges->GetRanges(), (Pairs{{c.first, c.length}})) << c.header;
    }
  }
}

TEST(ByteRangesTest, ValuesThatGiveNoObject) {
  // Splitting at "=" gives one part for "0-99" and three for the last two values; exactly two are
  // required.
  for (const char* header : {"", "0-99", "bytes=0-1=2", "=="}) EXPECT_FALSE(ParseByteRanges(header)) << header;
}

TEST(ByteRangesTest, SeveralRangesResolveButAreNotValid) {
  const auto ranges = ParseByteRanges("bytes=0-1,5-9");
  EXPECT_TRUE(ranges->Resolve(1000));
  EXPECT_FALSE(ranges->IsValid());
  // The bad second range empties the whole list, so there is nothing left that could fail to
  // resolve.
  const auto empty = ParseByteRanges("bytes=0-1,x");
  EXPECT_TRUE(empty->Resolve(1000));
  EXPECT_FALSE(empty->IsValid());
}

TEST(ByteRangesTest, EmptyEntityServesNoRange) {
  // An open range, a closed one and a suffix take different paths through the resolving code, and
  // each must refuse size 0.
  for (const char* header : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
    const auto ranges = ParseByteRanges(header);
    EXPECT_FALSE(ranges->Resolve(0)) << header;
    EXPECT_FALSE(ranges->IsValid()) << header;
  }
}

TEST(ByteRangesTest, OnlyTheFirstResolveCounts) {
  const auto ranges = ParseByteRanges("bytes=100-");
  EXPECT_FALSE(ranges->Resolve(50));
  // The range would fit 1000 bytes, but the refusal for 50 stands.
  EXPECT_FALSE(ranges->Resolve(1000));
  EXPECT_FALSE(ranges->IsValid());

  const auto fits = ParseByteRanges("bytes=10-");
  EXPECT_TRUE(fits->Resolve(100));
  // Byte 10 lies past an entity of 5, so true can only be the answer kept from size 100; the
  // length stays 100 - 10 = 90.
  EXPECT_TRUE(fits->Resolve(5));
  EXPECT_EQ(fits->GetRanges(), (Pairs{{10, 90}}));
}

TEST(ByteRangesTest, MisuseIsReported) {
  ArchiveServer::Testing::TraceRecorder recorder;
  const auto ranges = ParseByteRanges("bytes=-5");
  EXPECT_FALSE(ranges->IsValid());
  EXPECT_TRUE(recorder.HasAssertion("Ranges is not resolved."));
  try {
    (void)ranges->GetRanges();
    // "-5" has a length but gets its first byte from Resolve, so reading the pair must throw after
    // the assertion is reported.
    ADD_FAILURE() << "an unresolved suffix has no first byte";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Core::kErrorOptionalNull);
  }
  EXPECT_TRUE(recorder.HasAssertion("Ranges is not valid."));
}

}  // namespace
}  // namespace Http
