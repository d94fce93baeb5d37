// Descriptor records: objects that own a file descriptor and possibly a
// reserved descriptor number. Sets of records live in a process-wide table
// that is emptied at exit, which closes their descriptors through SafeClose
// and hands their reserved numbers back to the control device.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"

class DescriptorRecord {
 public:
  static constexpr unsigned kOpen = 2;

  // Takes ownership of `descriptor` (-1 for none) and `reservedNumber`.
  DescriptorRecord(std::string name, int descriptor, int reservedNumber = -1);
  DescriptorRecord(const DescriptorRecord&) = delete;
  DescriptorRecord& operator=(const DescriptorRecord&) = delete;
  // Closes, then releases the reserved number.
  ~DescriptorRecord();

  // True when the record is or becomes closed without error; a closed record
  // answers at once.
  bool Close();

  const std::string& Name() const { return name_; }
  unsigned Flags() const { return flags_; }
  int Descriptor() const { return descriptor_; }

 private:
  std::string name_;
  unsigned flags_;
  Common::Mutex lock_;
  int descriptor_;
  int reservedNumber_;
};

// A pair of records and the buffers that go with them; members are released
// in reverse order: the pointer cell, the buffer, the byte array, the mutex,
// the second record, then the first.
struct DescriptorRecordSet {
  struct Buffer {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
  };

  std::unique_ptr<DescriptorRecord> first;
  std::unique_ptr<DescriptorRecord> second;
  Common::Mutex mutex;
  std::unique_ptr<unsigned char[]> bytes;
  std::unique_ptr<Buffer> buffer;
  std::unique_ptr<std::unique_ptr<unsigned char[]>> cell;
};

// The process-wide table of sets, destroyed at exit.
std::map<int, std::unique_ptr<DescriptorRecordSet>>& DescriptorRecordSets();

// Hands a reserved descriptor number back to the control device (request
// 0xAC00); -1 does nothing, a failed request changes nothing.
void ReleaseReservedNumber(int number);
// The lowest-free hint kept from released numbers (initially 1; -1 none).
int LowestFreeDescriptorHint();
