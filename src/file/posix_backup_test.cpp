/*
 * Backs up real entries of a temporary folder into an in-memory provider and checks which streams
 * appear, in what order and with which bytes. The fixture sends a backup request to the directory
 * object, and the provider keeps the streams it handed out for inspection. Extended attributes,
 * inode flags and device nodes depend on the file system or on privileges, so tests adapt their
 * expectations or skip. The provider gathers streams across backups, so a test that runs several
 * clears it before looking up a stream again.
 */
#include "file/posix_backup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "file/backup_test_util.h"
#include "file/backup_writer.h"
#include "file/dir_control_request.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

using ::testing::ElementsAre;
using namespace BackupStreamKind;

class BackupWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<posix_dir>(temp_.Path()); }

  // Backs up `name` (null: the directory) through the BKUP request.
  Common::Error Backup(const Common::UChar* name, std::uint32_t flags = 0, BackupCallback* callback = nullptr) {
    DirBackupRequest request;
    request.context = {&provider_, callback, flags};
    request.name = name;
    dir_->IOCTL(&request);
    // LastError leaves the error on the directory. A later request in the same test still runs and
    // sets its own result, which the failure test relies on.
    return dir_->LastError();
  }
  std::uint32_t U32(const std::string& bytes, std::size_t at) {
    return BackupRecords::Load32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
  }
  // Sets a user attribute, or says why the file system has none.
  bool SetUserAttribute(const std::string& path, const char* name, const std::string& value) {
    if (::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
    skipReason_ = std::string("no user extended attributes on the temporary folder: ") + std::strerror(errno);
    return false;
  }

  TestTempDir temp_;
  std::unique_ptr<posix_dir> dir_;
  MemoryBackupProvider provider_;
  std::string skipReason_;
};

TEST_F(BackupWriterTest, RegularFileGivesEveryStreamInOrder) {
  const std::string path = temp_.Write("data", std::string(40000, 'q'));
  if (!SetUserAttribute(path, "user.colour", "blue")) GTEST_SKIP() << skipReason_;
  // The first pair is the access time, the second the modification time: 1234567 s and 890000 µs
  // make the 1234567890 ms expected in the Times stream.
  const struct timeval times[2] = {{1000, 0}, {1234567, 890000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  struct stat st {};
  ::lstat(path.c_str(), &st);

  TestBackupCallback callback;
  ASSERT_TRUE(Backup(u"data", 0, &callback).IsSuccess());
  std::vector<std::int32_t> kinds = provider_.Kinds();
  // Inode flags are written only when the file system reports some.
  int flags = 0;
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A file system without this request counts as reporting no flags, the same rule the backup
  // follows.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  ::close(fd);
  if (flags != 0) {
    ASSERT_EQ(kinds.back(), InodeFlags);
    EXPECT_EQ(provider_.Find(InodeFlags)->Bytes(), LeBytes<std::uint32_t>(flags));
    // Removed so that the order check below holds on file systems with and without inode flags.
    kinds.pop_back();
  }
  EXPECT_THAT(kinds, ElementsAre(Attributes, Data, Times, UnixInfo, ExtendedAttributes));

  EXPECT_EQ(provider_.Find(Attributes)->Bytes(), LeBytes<std::uint32_t>(0));
  const auto& data = provider_.Find(Data)->writes;
  // 40000 bytes are split into blocks of 16384: two full ones and 7232 left. The callback receives
  // running totals, not block sizes.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].size(), 16384u);
  EXPECT_EQ(data[1].size(), 16384u);
  EXPECT_EQ(data[2].size(), 7232u);
  EXPECT_THAT(callback.progress, ElementsAre(16384, 32768, 40000));
  EXPECT_EQ(provider_.Find(Times)->Bytes(), LeBytes<std::int64_t>(1234567890) + LeBytes<std::int64_t>(0));
  EXPECT_EQ(provider_.Find(UnixInfo)->Bytes(), UnixInfoBytes(0, st.st_mode, st.st_uid, st.st_gid));
  const auto& xattrs = provider_.Find(ExtendedAttributes)->writes;
  // Contains, because the system may attach attributes of its own to a new file.
  EXPECT_THAT(xattrs, testing::Contains(XattrBytes("user.colour", "blue")));
}

TEST_F(BackupWriterTest, DirectoryItselfHasNoDataAndNoTimes) {
  if (!SetUserAttribute(temp_.Path(), "user.tag", "dir")) GTEST_SKIP() << skipReason_;
  struct stat st {};
  ::lstat(temp_.Path().c_str(), &st);
  ASSERT_TRUE(Backup(nullptr).IsSuccess());
  std::vector<std::int32_t> kinds = provider_.Kinds();
  // Inode flags come last when present, so checking the final stream is enough.
  if (kinds.back() == InodeFlags) kinds.pop_back();
  EXPECT_THAT(kinds, ElementsAre(Attributes, UnixInfo, ExtendedAttributes));
  EXPECT_EQ(provider_.Find(Attributes)->Bytes(), LeBytes<std::uint32_t>(0x10));
  EXPECT_EQ(provider_.Find(UnixInfo)->Bytes(), UnixInfoBytes(128, st.st_mode, st.st_uid, st.st_gid));
  EXPECT_THAT(provider_.Find(ExtendedAttributes)->writes, testing::Contains(XattrBytes("user.tag", "dir")));
}

TEST_F(BackupWriterTest, SymbolicLinkRecordsItsTarget) {
  ASSERT_EQ(::symlink("abc", (temp_ / "link").c_str()), 0);
  ASSERT_TRUE(Backup(u"link").IsSuccess());
  EXPECT_EQ(provider_.Find(Data), nullptr);
  const std::string record = provider_.Find(UnixInfo)->Bytes();
  // 20 fixed bytes, a 2-byte length of 3, three 2-byte characters and a 2-byte terminator make 30,
  // which the record also stores as its first field.
  ASSERT_EQ(record.size(), 30u);
  EXPECT_EQ(U32(record, 0), 30u);
  EXPECT_EQ(U32(record, 4), 5u);
  // The length 8 is given explicitly because the text contains zero bytes and would otherwise end
  // after "a".
  EXPECT_EQ(record.substr(20), LeBytes<std::uint16_t>(3) + std::string("a\0b\0c\0\0\0", 8));
}

TEST_F(BackupWriterTest, DataOnlyWritesDataAndAttributesOnly) {
  const std::string path = temp_.Write("data", "hello");
  const bool haveXattr = SetUserAttribute(path, "user.a", "1");
  ASSERT_TRUE(Backup(u"data", BackupFlags::DataOnly).IsSuccess());
  std::vector<std::int32_t> kinds = provider_.Kinds();
  if (kinds.back() == InodeFlags) kinds.pop_back();
  // DataOnly drops Attributes, Times and UnixInfo. The extended attributes stream stays, as it is
  // written after the common streams without a look at the flags.
  EXPECT_THAT(kinds, ElementsAre(Data, ExtendedAttributes));
  EXPECT_EQ(provider_.Find(Data)->Bytes(), "hello");
  // Without attribute support the stream still exists but has no writes.
  EXPECT_EQ(provider_.Find(ExtendedAttributes)->writes.size(), haveXattr ? 1u : 0u);

  // SkipData: an empty file has its Data stream created, a skipped one not.
  provider_.streams.clear();
  temp_.Write("empty", "");
  ASSERT_TRUE(Backup(u"empty").IsSuccess());
  ASSERT_NE(provider_.Find(Data), nullptr);
  EXPECT_TRUE(provider_.Find(Data)->writes.empty());
  provider_.streams.clear();
  ASSERT_TRUE(Backup(u"data", BackupFlags::SkipData).IsSuccess());
  EXPECT_EQ(provider_.Find(Data), nullptr);
}

TEST_F(BackupWriterTest, ProviderAnsweringNullEndsTheCommonStreamsQuietly) {
  temp_.Write("data", "hello");
  // A null stream with no error set stops the common streams without failing, so the extended
  // attributes still follow.
  provider_.nullForKind = Attributes;
  ASSERT_TRUE(Backup(u"data").IsSuccess());
  std::vector<std::int32_t> kinds = provider_.Kinds();
  if (kinds.back() == InodeFlags) kinds.pop_back();
  EXPECT_THAT(kinds, ElementsAre(ExtendedAttributes));

  // With an error set before the null answer, that error is the result.
  provider_.streams.clear();
  provider_.nullForKind = Data;
  // Records an error before answering null, which the plain provider's nullForKind does not do for
  // the case above.
  struct NullWithError : MemoryBackupProvider {
    std::unique_ptr<BackupOutputStream> CreateStream(std::int32_t kind) override {
      if (kind == Data) {
        SetLastError(Common::Error(0x40001, u"gone", ERROR_LOCATION));
        return nullptr;
      }
      return MemoryBackupProvider::CreateStream(kind);
    }
  } failing;
  DirBackupRequest request;
  request.context.provider = &failing;
  request.name = u"data";
  dir_->IOCTL(&request);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kBackupError);
  EXPECT_EQ(dir_->LastError().GetReason().GetCode(), 0x40001u);
  // The backup takes the error from the provider and hands it on as the reason, so the provider
  // ends up without one.
  EXPECT_FALSE(failing.HasError());
}

TEST_F(BackupWriterTest, FailuresAreWrappedWithPathAndName) {
  temp_.Write("data", "hello");
  provider_.failWriteKind = Data;
  const Common::Error error = Backup(u"data");
  EXPECT_EQ(error.GetCode(), FileErrors::kBackupError);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrors::kWriteError);
  EXPECT_EQ(Common::UString(error.GetWideTextField("path")), dir_->GetFullPath());
  EXPECT_EQ(Common::UString(error.GetWideTextField("name")), u"data");

  // Matches no stream kind, so writes succeed again and the cancellation is the sole cause of
  // failure.
  provider_.failWriteKind = -1;
  TestBackupCallback cancelling;
  cancelling.cancelAfter = 0;
  EXPECT_EQ(Backup(u"data", 0, &cancelling).GetReason().GetCode(), FileErrors::kCanceled);

  // A missing entry is reported as the directory reports it, unwrapped.
  EXPECT_EQ(Backup(u"missing").GetCode(), FileErrors::kNotFound);
  // No provider.
  BackupContext none;
  EXPECT_EQ(CommonBackupFile(*dir_, u"data", none).GetReason().GetCode(), FileErrors::kWriteError);
  // With no directory there is nothing to open, so this is reported directly and not as a reason.
  EXPECT_EQ(CommonBackupFile(nullptr, nullptr, none).GetCode(), FileErrors::kOpenError);
}

TEST_F(BackupWriterTest, DevicesAndFifosCarryTheirNumbers) {
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(Backup(u"fifo").IsSuccess());
  EXPECT_EQ(provider_.Find(Data), nullptr);
  // The fixed part alone; a FIFO has neither a link target nor device numbers.
  EXPECT_EQ(provider_.Find(UnixInfo)->Bytes().size(), 20u);
  // The FIFO checks above have already run by this point, so only the device part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "creating a device node needs root";
  ASSERT_EQ(::mknod((temp_ / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  provider_.streams.clear();
  ASSERT_TRUE(Backup(u"dev").IsSuccess());
  const std::string record = provider_.Find(UnixInfo)->Bytes();
  // A device adds two 4-byte numbers to the 20 fixed bytes: major 1 at offset 20 and minor 3 at
  // offset 24, as given to makedev.
  ASSERT_EQ(record.size(), 28u);
  EXPECT_EQ(U32(record, 4), 1u);
  EXPECT_EQ(U32(record, 20), 1u);
  EXPECT_EQ(U32(record, 24), 3u);
}

}  // namespace
