// Feeds any bytes to the restore as a sequence of chunks and restores one
// entry into a private temporary folder, which is emptied after each input.
// Input: one byte of flags, then chunks of [kind u8][length u16 LE][bytes];
// a last chunk that is cut short keeps what there is.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file/backup_context.h"
#include "file/dir_control_request.h"
#include "file/posix_dir.h"

namespace {

class FuzzProvider : public BackupStreamProvider {
 public:
  FuzzProvider(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::unique_ptr<BackupOutputStream> CreateStream(std::int32_t) override { return nullptr; }

  std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) override {
    if (at_ + 3 > size_) return nullptr;
    kind = data_[at_];
    std::size_t length = data_[at_ + 1] | static_cast<std::size_t>(data_[at_ + 2]) << 8;
    at_ += 3;
    if (length > size_ - at_) length = size_ - at_;
    auto chunk = std::make_unique<buf_ifile<unsigned char>>(data_ + at_, static_cast<std::int64_t>(length));
    at_ += length;
    return chunk;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Cancels after a number of checks chosen by the input, and answers
// questions with what the input says.
class FuzzCallback : public BackupCallback {
 public:
  FuzzCallback(int cancelAfter, int answer) : cancelAfter_(cancelAfter), answer_(answer) {}
  void Progress(std::uint64_t) override {}
  bool IsCancelled() override { return ++checks_ > cancelAfter_; }
  int Ask(const Common::Error&, const Common::UChar*) override { return answer_; }

 private:
  int cancelAfter_;
  int answer_;
  int checks_ = 0;
};

std::string& Folder() {
  static std::string folder;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown entry types raise a safe assertion; its report is not wanted here.
  ::setenv("VELTORA_SAFE_ASSERT", "off", 1);
  std::string pattern = (std::filesystem::temp_directory_path() / "veltora_restore_fuzz_XXXXXX").string();
  if (::mkdtemp(pattern.data())) Folder() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (Folder().empty() || size == 0) return 0;
  const std::uint8_t control = data[0];
  FuzzProvider provider(data + 1, size - 1);
  // Device nodes and owners are never asked for: the fuzzer may run as root.
  const std::uint32_t flags = control & (BackupFlags::SkipTimes | BackupFlags::SkipData | BackupFlags::DataOnly);
  FuzzCallback callback(control >> 4, control & 1 ? kBackupAnswerSkip : kBackupAnswerFail);
  posix_dir dir(Folder());
  DirRestoreRequest request;
  request.context = {&provider, (control & 0x80) ? &callback : nullptr, flags};
  request.name = u"entry";
  dir.IOCTL(&request);
  std::error_code ignored;
  std::filesystem::remove_all(Folder() + "/entry", ignored);
  return 0;
}
