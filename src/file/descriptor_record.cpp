/*
 * Closes owned descriptors and gives reserved numbers back. A record closes under its own lock,
 * and its destructor then releases the number by a request on the control descriptor. The hint has
 * a separate process-wide lock and moves only after a successful request.
 */
#include "file/descriptor_record.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <mutex>

#include "common/safe_close.h"

namespace {

constexpr unsigned long kReleaseNumberRequest = 0xAC00;

// No control device is opened in this system: -2.
int g_controlDescriptor = -2;
int g_lowestFreeHint = 1;

Common::Mutex& ReservedNumberLock() {
  static Common::Mutex lock;
  return lock;
}

struct ReleaseRequest {
  std::int32_t number;
  std::int32_t padding;
  std::uint64_t zero1;
  std::uint64_t zero2;
};
static_assert(sizeof(ReleaseRequest) == 24);

}  // namespace

DescriptorRecord::DescriptorRecord(std::string name, int descriptor, int reservedNumber)
    : name_(std::move(name)),
      flags_(descriptor >= 0 ? kOpen : 0),
      descriptor_(descriptor),
      reservedNumber_(reservedNumber) {}

DescriptorRecord::~DescriptorRecord() {
  Close();
  if (reservedNumber_ != -1) ReleaseReservedNumber(reservedNumber_);
}

bool DescriptorRecord::Close() {
  Common::MutexLock guard(lock_);
  if (descriptor_ == -1) return true;
  const int result = SafeClose(descriptor_);
  // Cleared even when SafeClose fails, so the number, which may by then belong to another file, is
  // never closed twice; a later Close answers true.
  descriptor_ = -1;
  flags_ &= ~kOpen;
  return result == 0;
}

std::map<int, std::unique_ptr<DescriptorRecordSet>>& DescriptorRecordSets() {
  static std::map<int, std::unique_ptr<DescriptorRecordSet>> sets;
  return sets;
}

void ReleaseReservedNumber(int number) {
  if (number == -1) return;
  Common::MutexLock guard(ReservedNumberLock());
  ReleaseRequest request{number, 0, 0, 0};
  // On descriptor -2 the request fails with EBADF, so the hint keeps its initial 1.
  if (::ioctl(g_controlDescriptor, kReleaseNumberRequest, &request) != 0) return;
  if (number < g_lowestFreeHint || g_lowestFreeHint == -1) g_lowestFreeHint = number;
}

int LowestFreeDescriptorHint() {
  Common::MutexLock guard(ReservedNumberLock());
  return g_lowestFreeHint;
}
