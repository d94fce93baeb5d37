/*
 * Runs records on real descriptors of /dev/null and asks fcntl whether a number is still open. The
 * hint tests rely on there being no control device, so releases must leave it at 1.
 */
#include "file/descriptor_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "common/safe_close.h"

namespace {

TEST(DescriptorRecordTest, ClosesOnceAndAnswersAgainWithoutACall) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  DescriptorRecord record("null", fd);
  EXPECT_EQ(record.Flags() & DescriptorRecord::kOpen, DescriptorRecord::kOpen);
  EXPECT_TRUE(record.Close());
  EXPECT_EQ(record.Descriptor(), -1);
  EXPECT_EQ(record.Flags() & DescriptorRecord::kOpen, 0u);
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  // A descriptor number reused by someone else is not touched again.
  const int other = ::open("/dev/null", O_RDONLY);
  // open returns the lowest free number, normally the one just closed, so a second real close
  // would hit `other`.
  EXPECT_TRUE(record.Close());
  EXPECT_NE(::fcntl(other, F_GETFD), -1);
  SafeClose(other);
}

TEST(DescriptorRecordTest, SetsCloseTheirRecordsWhenDestroyed) {
  const int a = ::open("/dev/null", O_RDONLY), b = ::open("/dev/null", O_RDONLY);
  auto set = std::make_unique<DescriptorRecordSet>();
  set->first = std::make_unique<DescriptorRecord>("a", a, 7);
  set->second = std::make_unique<DescriptorRecord>("b", b);
  set->buffer = std::make_unique<DescriptorRecordSet::Buffer>();
  set->buffer->data.reset(new unsigned char[8]);
  DescriptorRecordSets()[1] = std::move(set);
  // Erasing destroys the set at once, without waiting for exit.
  DescriptorRecordSets().erase(1);
  EXPECT_EQ(::fcntl(a, F_GETFD), -1);
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);
  // Without a control device the reserved number changes nothing.
  EXPECT_EQ(LowestFreeDescriptorHint(), 1);
}

TEST(DescriptorRecordTest, ReleasingWithoutControlDeviceKeepsTheHint) {
  ReleaseReservedNumber(-1);
  // 0 is below the hint and would lower it if the failed request counted; -1 returns before any
  // request.
  ReleaseReservedNumber(0);
  ReleaseReservedNumber(5);
  EXPECT_EQ(LowestFreeDescriptorHint(), 1);
}

}  // namespace
