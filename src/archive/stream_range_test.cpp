/*
 * Checks how a cursor walks a list of byte ranges and how a list of covered ranges is built,
 * searched for gaps and clipped. The cursor test plays a script of Room, Position and Consume
 * calls on one cursor, so each step depends on what the earlier ones consumed. The coverage tests
 * compare both the joined list and the gap found in it.
 */
#include "archive/stream_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace ArchiveServer {
namespace {

// The largest position: no limit at all when given to Room, and the value at which RangeEnd stops.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Each step asks for the room below a limit, then consumes some of it.
struct Step {
  std::uint64_t limit;
  std::uint64_t room;
  // Read after Room and before Consume. The limit reaches the cursor through Room, so a range
  // beyond it can be passed over only there.
  std::uint64_t position;
  std::uint64_t consume;
};

struct CursorCase {
  const char* name;
  StreamRanges ranges;
  std::vector<Step> steps;
};

TEST(StreamRangeCursorTest, WalksRangesInOrder) {
  // Ranges are taken in list order, not by offset: with limit 22, {0, 10} is read first, {50, 10}
  // is passed over, and {5, 3} still gives 3 bytes at position 5.
  const CursorCase cases[] = {
      {"whole stream up to the limit", {}, {{100, 100, 0, 60}, {100, 40, 60, 40}, {100, 0, 100, 0}}},
      {"partial use stays in the range, the next starts at its offset",
       {{0, 10}, {20, 5}},
       {{kNoLimit, 10, 0, 4}, {kNoLimit, 6, 4, 6}, {kNoLimit, 5, 20, 5}, {kNoLimit, 0, 25, 0}}},
      {"a limit inside a range cuts it, past-the-limit ranges are skipped",
       {{0, 10}, {50, 10}, {5, 3}},
       {{22, 10, 0, 10}, {22, 3, 5, 3}, {22, 0, 8, 0}}},
      {"empty ranges are skipped", {{0, 0}, {7, 0}, {3, 2}}, {{kNoLimit, 2, 3, 2}, {kNoLimit, 0, 5, 0}}},
      {"an open length runs to the largest position", {{10}}, {{kNoLimit, kNoLimit - 10, 10, 0}}},
      // A range longer than one read's maximum must not be left early.
      {"a range larger than 4 GiB is read to its end",
       {{0, 0x1'0000'0010}, {0x2'0000'0000, 1}},
       {{kNoLimit, 0x1'0000'0010, 0, 0xFFFF'FFFF},
        {kNoLimit, 0x11, 0xFFFF'FFFF, 0x11},
        {kNoLimit, 1, 0x2'0000'0000, 1}}},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRangeCursor cursor(c.ranges);
    for (const Step& step : c.steps) {
      EXPECT_EQ(cursor.Room(step.limit), step.room);
      EXPECT_EQ(cursor.Position(), step.position);
      cursor.Consume(step.consume);
    }
  }
}

TEST(StreamRangeTest, RangeEndSaturates) {
  EXPECT_EQ(RangeEnd({5, 10}), 15u);
  // 5 plus the largest value would wrap to 4, so the end stays at the largest position.
  EXPECT_EQ(RangeEnd({5, kNoLimit}), kNoLimit);
  EXPECT_EQ(RangeEnd({kNoLimit, 1}), kNoLimit);
}

// Ranges added in order give the covered list and its first gap below a size.
TEST(StreamRangeTest, CoveredRangesJoinAndNameTheirFirstGap) {
  struct Case {
    const char* name;
    StreamRanges added;
    StreamRanges covered;
    std::uint64_t size;
    std::optional<StreamRange> gap;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 10, StreamRange{0, 10}},
      {"nothing of nothing", {}, {}, 0, std::nullopt},
      {"whole in one", {{0, 10}}, {{0, 10}}, 10, std::nullopt},
      {"adjacent pieces join", {{0, 4}, {4, 6}}, {{0, 10}}, 10, std::nullopt},
      {"out of order", {{6, 4}, {0, 3}}, {{0, 3}, {6, 4}}, 10, StreamRange{3, 3}},
      {"a hole at the start", {{4, 6}}, {{4, 6}}, 10, StreamRange{0, 4}},
      {"short at the end", {{0, 7}}, {{0, 7}}, 10, StreamRange{7, 3}},
      {"overlaps merge", {{0, 5}, {3, 4}, {9, 1}, {6, 3}}, {{0, 10}}, 10, std::nullopt},
      {"a piece spanning several", {{1, 1}, {3, 1}, {5, 1}, {0, 8}}, {{0, 8}}, 8, std::nullopt},
      {"empty pieces change nothing", {{5, 0}}, {}, 0, std::nullopt},
      {"beyond the size is no gap", {{0, 10}, {20, 5}}, {{0, 10}, {20, 5}}, 10, std::nullopt},
      {"far pieces", {{kNoLimit - 10, 10}}, {{kNoLimit - 10, 10}}, 100, StreamRange{0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRanges covered;
    // In "overlaps merge", {0, 5} and {3, 4} make {0, 7}, {9, 1} stands apart, and {6, 3} then
    // bridges both into {0, 10}.
    for (const StreamRange& range : c.added) AddCoveredRange(covered, range);
    EXPECT_EQ(covered, c.covered);
    EXPECT_EQ(FindFirstGap(covered, c.size), c.gap);
  }
}

TEST(StreamRangeTest, ClippingKeepsWhatLiesBelowTheSize) {
  StreamRanges covered{{0, 4}, {6, 4}, {12, 3}};
  // {6, 4} would end at 10 and is cut to 2 bytes; {12, 3} starts beyond 8 and goes.
  ClipCoveredRanges(covered, 8);
  EXPECT_EQ(covered, (StreamRanges{{0, 4}, {6, 2}}));
  // {6, 2} starts exactly at the size, so nothing of it is left and no empty range stays behind.
  ClipCoveredRanges(covered, 6);
  EXPECT_EQ(covered, (StreamRanges{{0, 4}}));
  ClipCoveredRanges(covered, 0);
  EXPECT_TRUE(covered.empty());
}

}  // namespace
}  // namespace ArchiveServer
