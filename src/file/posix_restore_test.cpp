/*
 * Each test queues chunks in a memory provider, sends a restore request for one name to a
 * posix_dir, and then inspects the entry on disk without following links. The round-trip test gets
 * its chunks from a real backup of entries it makes itself, while the others build the records by
 * hand so that these can be cut short, contradict each other or ask for privileges. Expected
 * results are pinned twice, as the error code and as what is left in the folder, because a failed
 * restore must also remove the entry it made. The provider is shared by all restores of a test, so
 * a test that restores several times resets it before it queues the next chunks.
 */
#include "file/posix_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "file/backup_test_util.h"
#include "file/dir_control_request.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

using namespace BackupStreamKind;

// Whole milliseconds, the unit of the Times chunk; finer digits are cut off. A time of 1234567 s
// and 890000000 ns gives 1234567890.
std::int64_t MtimeMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The "user." attributes of an entry (links not followed).
std::map<std::string, std::string> UserAttributes(const std::string& path) {
  // Stays empty when the entry has no such attributes and also when the list cannot be read:
  // llistxattr then returns -1 and the loop does not run.
  std::map<std::string, std::string> result;
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  // The names lie one after another, each ended by a NUL, so a step is the name's length plus one.
  // For "user.a" and "user.b" the size is 14 and the names start at 0 and 7.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    char value[4096];
    const ssize_t length = ::lgetxattr(path.c_str(), name, value, sizeof value);
    // Built with an explicit length because a value may hold NUL bytes, as "user.binary" does
    // below. An empty value becomes an empty string under its name, so it still differs from an
    // attribute that is absent.
    result[name] = std::string(value, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return result;
}

// Gives each test a fresh temporary folder with two siblings: "target", which is restored into,
// and "outside", which must stay untouched when a name or a planted link tries to leave the
// target.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((temp_ / "target").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((temp_ / "outside").c_str(), 0755), 0);
    // Opened last, when the folder it stands for exists.
    target_ = std::make_unique<posix_dir>(temp_ / "target");
  }

  // Restores `name` from whatever the provider holds at that moment. The default flags ask for no
  // privileges, and without a callback nothing can cancel the restore or answer a question.
  Common::Error Restore(const Common::UChar* name, std::uint32_t flags = 0, BackupCallback* callback = nullptr) {
    DirRestoreRequest request;
    request.context = {&provider_, callback, flags};
    request.name = name;
    target_->IOCTL(&request);
    // The outcome is read from the directory object, where the request leaves its error.
    return target_->LastError();
  }
  std::string Target(const std::string& name) { return temp_ / ("target/" + name); }
  bool Exists(const std::string& path) {
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is missing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  struct stat Lstat(const std::string& path) {
    // Zeroed first, so that a missing entry shows mode 0 and fails the type and permission checks
    // instead of comparing stray memory.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
  // Support depends on the file system under the temporary folder, so it is found out by setting
  // an attribute on a throwaway file.
  bool UserXattrsSupported() {
    const std::string probe = temp_.Write("probe", "");
    const bool ok = ::lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    // The reason is stored before the unlink below, which may change errno.
    if (!ok) skipReason_ = std::string("no user extended attributes on the temporary folder: ") + std::strerror(errno);
    ::unlink(probe.c_str());
    return ok;
  }

  TestTempDir temp_;
  std::unique_ptr<posix_dir> target_;
  MemoryBackupProvider provider_;
  std::string skipReason_;
};

// Entries of every kind are backed up and recreated exactly.
TEST_F(RestoreTest, BackupAndRestoreRoundTripPerEntryKind) {
  if (!UserXattrsSupported()) GTEST_SKIP() << skipReason_;
  ASSERT_EQ(::mkdir((temp_ / "source").c_str(), 0755), 0);
  posix_dir source(temp_ / "source");
  // Making a character device takes root, so that kind is passed over for other users while the
  // rest still run.
  const bool root = ::geteuid() == 0;
  std::string pattern;
  // Since 7 and 256 share no factor, the bytes run through all 256 values before they repeat. NUL
  // and line end bytes are therefore among the content, and a copy that treats it as text would
  // show.
  for (int i = 0; i < 40000; ++i) pattern.push_back(static_cast<char>(i * 7));

  struct Kind {
    const char16_t* name;
    std::function<void(const std::string&)> make;
    bool hasTimes;  // directories carry no times, links keep their own
    bool needsRoot;
  };
  // Used for the file and directory kinds only, because Linux refuses "user." attributes on links,
  // FIFOs and devices. The binary value starts with a NUL, so its length of 3 has to be passed
  // along unharmed by backup and restore.
  auto setAttributes = [](const std::string& path) {
    ::lsetxattr(path.c_str(), "user.one", "1", 1, 0);
    ::lsetxattr(path.c_str(), "user.binary", "\0\1\2", 3, 0);
  };
  const Kind kinds[] = {
      {u"file",
       [&](const std::string& p) {
         // The temporary stream is closed at the end of this statement, so the content is written
         // before the mode and the times are set.
         std::ofstream(p, std::ios::binary) << pattern;
         ::chmod(p.c_str(), 0640);
         setAttributes(p);
       },
       true, false},
      {u"empty",
       [&](const std::string& p) {
         std::ofstream(p, std::ios::binary).flush();
         setAttributes(p);
       },
       true, false},
      {u"dir",
       [&](const std::string& p) {
         ::mkdir(p.c_str(), 0750);
         setAttributes(p);
       },
       false, false},
      {u"link", [](const std::string& p) { ::symlink("../some where/target", p.c_str()); }, false, false},
      {u"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0604); }, true, false},
      {u"chardev", [](const std::string& p) { ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }, true, true},
  };
  for (const Kind& kind : kinds) {
    // Narrowing unit by unit is enough because the names in the table are plain ASCII.
    const std::string name(kind.name, kind.name + std::char_traits<char16_t>::length(kind.name));
    SCOPED_TRACE(name);
    if (kind.needsRoot && !root) continue;
    const std::string from = temp_ / ("source/" + name);
    kind.make(from);
    if (kind.hasTimes) {
      // Access time first, then modification time: 1234567 s and 890000 µs, which is the
      // 1234567890 ms expected below. They are set after the content is written, since writing
      // would move the modification time.
      const struct timeval times[2] = {{100, 0}, {1234567, 890000}};
      ASSERT_EQ(::utimes(from.c_str(), times), 0);
    }
    // Drops the streams and chunks of the previous kind, which would otherwise mix with this one.
    provider_.Reset();
    DirBackupRequest backup;
    backup.context.provider = &provider_;
    backup.name = kind.name;
    source.IOCTL(&backup);
    ASSERT_FALSE(source.HasError()) << source.LastError().GetCode();
    // Has to come between backup and restore: it makes what the backup recorded available as the
    // chunks that the restore reads.
    provider_.StreamsToChunks();
    ASSERT_TRUE(Restore(kind.name, BackupFlags::RestorePrivileged).IsSuccess()) << Restore(kind.name).GetCode();

    const std::string to = Target(name);
    const struct stat a = Lstat(from);
    const struct stat b = Lstat(to);
    EXPECT_EQ(a.st_mode, b.st_mode);
    // For a link the size is the length of its text, so this compares links as well.
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_rdev, b.st_rdev);
    EXPECT_EQ(a.st_uid, b.st_uid);
    if (kind.hasTimes) {
      EXPECT_EQ(MtimeMs(b), 1234567890);
    }
    EXPECT_EQ(UserAttributes(from), UserAttributes(to));
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(ReadWholeFile(from), ReadWholeFile(to));
    }
    if (S_ISLNK(a.st_mode)) {
      char link[256] = {};
      // readlink adds no NUL. The zeroed buffer with one byte held back supplies it for the string
      // comparison.
      ASSERT_GT(::readlink(to.c_str(), link, sizeof link - 1), 0);
      EXPECT_STREQ(link, "../some where/target");
    }
  }
}

// Metadata arrives around the content in mixed order, and each part must still end up on the file.
TEST_F(RestoreTest, ChunksOfARegularFile) {
  // Without the directory bit 0x10 this creates nothing, so the file is made by the Data chunk
  // that follows.
  provider_.Add(Attributes, LeBytes<std::uint32_t>(0));
  provider_.Add(Data, "hello");
  // Two 64-bit values, modification time and then creation time, with 0 for the latter.
  provider_.Add(Times, LeBytes<std::int64_t>(1600000000123) + LeBytes<std::int64_t>(0));
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0100604, 0, 0));
  provider_.Add(InodeFlags, LeBytes<std::uint32_t>(0x10));  // accepted, no effect
  // Kinds the processor does not know are passed over without an error, whether below or above the
  // known ones.
  provider_.Add(0, "ignored");
  provider_.Add(200, "ignored");
  TestBackupCallback callback;
  ASSERT_TRUE(Restore(u"f", 0, &callback).IsSuccess());
  // Taken before the content is read, as reading may move the access time that is compared below.
  const struct stat st = Lstat(Target("f"));
  EXPECT_EQ(ReadWholeFile(Target("f")), "hello");
  // The exact mode, file type included, whatever the umask of the test run is.
  EXPECT_EQ(st.st_mode, 0100604u);
  EXPECT_EQ(MtimeMs(st), 1600000000123);
  // The chunk has no access time; the restore is expected to give it the modification time instead
  // of leaving the time of the write.
  EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(st.st_uid, ::geteuid());  // owners are left alone unless asked for
  // One report of 5 bytes: progress counts content only, and "hello" is copied in a single piece.
  EXPECT_EQ(callback.progress, std::vector<std::uint64_t>{5});

  // SkipTimes ignores the Times chunk.
  provider_.Reset();
  provider_.Add(Data, "x");
  provider_.Add(Times, LeBytes<std::int64_t>(1000) + LeBytes<std::int64_t>(0));
  ASSERT_TRUE(Restore(u"g", BackupFlags::SkipTimes).IsSuccess());
  EXPECT_NE(MtimeMs(Lstat(Target("g"))), 1000);

  // No chunk at all: an empty regular file.
  provider_.Reset();
  ASSERT_TRUE(Restore(u"empty").IsSuccess());
  EXPECT_TRUE(S_ISREG(Lstat(Target("empty")).st_mode));
  EXPECT_EQ(Lstat(Target("empty")).st_size, 0);

  // A Data chunk for an entry restored as a directory is ignored.
  provider_.Reset();
  // 0x10 is the directory bit, so this chunk makes the directory before the Data chunk is seen.
  provider_.Add(Attributes, LeBytes<std::uint32_t>(0x10));
  provider_.Add(Data, "ignored");
  ASSERT_TRUE(Restore(u"d").IsSuccess());
  EXPECT_TRUE(S_ISDIR(Lstat(Target("d")).st_mode));
}

// Win32 backup data: data stream, sparse blocks with holes, skipped streams.
TEST_F(RestoreTest, Win32DataWithSparseBlocks) {
  // "abcd" fills offsets 0 to 3, the gap 4 to 9 reads as six zero bytes, and "xyz" takes 10 to 12:
  // 13 bytes in all. The length is spelled out because the expected text holds NULs.
  provider_.Add(Win32Data, Win32Stream(1, "abcd") + SparseBlock(10, "xyz"));
  ASSERT_TRUE(Restore(u"small").IsSuccess());
  EXPECT_EQ(ReadWholeFile(Target("small")), std::string("abcd\0\0\0\0\0\0xyz", 13));

  // An empty final block extends the file by one written zero byte; named
  // and unknown streams are skipped.
  provider_.Reset();
  // The first stream has the same id as the real data and differs by its name alone, which is what
  // makes it skipped. The two blocks end at 13 and 20, so 7 zero bytes follow "xyz".
  provider_.Add(Win32Data, Win32Stream(1, "named", std::string("n\0m\0", 4)) + Win32Stream(1, "abcd") +
                               Win32Stream(4, "other stream") + SparseBlock(10, "xyz") + SparseBlock(20, ""));
  ASSERT_TRUE(Restore(u"extended").IsSuccess());
  EXPECT_EQ(ReadWholeFile(Target("extended")), std::string("abcd\0\0\0\0\0\0xyz", 13) + std::string(7, '\0'));

  // Large holes stay holes where the file system keeps them.
  const std::int64_t mib = 1 << 20;
  provider_.Reset();
  // The data is a few bytes at 0 and at 8 MiB, and the empty block at 16 MiB sets the size. That
  // leaves two long gaps which should take no disk space.
  provider_.Add(Win32Data, Win32Stream(1, "head") + SparseBlock(8 * mib, "middle") + SparseBlock(16 * mib, ""));
  ASSERT_TRUE(Restore(u"sparse").IsSuccess());
  const std::string content = ReadWholeFile(Target("sparse"));
  ASSERT_EQ(content.size(), static_cast<std::size_t>(16 * mib));
  EXPECT_EQ(content.substr(0, 4), "head");
  EXPECT_EQ(content.substr(8 * mib, 6), "middle");
  // Nothing but zeros between "head" and "middle", so the gap was neither filled with stray data
  // nor shortened.
  EXPECT_EQ(content.find_first_not_of('\0', 4), static_cast<std::size_t>(8 * mib));
  EXPECT_EQ(content.find_first_not_of('\0', 8 * mib + 6), std::string::npos);
  const int fd = ::open(Target("sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The first hole at or after offset 0. A file without holes answers with its end, here 16 MiB,
  // because the end of a file counts as a hole.
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::close(fd);
  if (hole == 16 * mib) {
    std::printf("the temporary folder's file system reports no holes; content compared only\n");
  } else {
    EXPECT_LT(hole, 8 * mib);
    // st_blocks counts units of 512 bytes. Under 2 MiB allocated for a 16 MiB file shows that the
    // gaps were skipped and not written as zeros.
    EXPECT_LT(Lstat(Target("sparse")).st_blocks * 512, 2 * mib);
  }

  // Blocks that go backwards are refused and the file removed.
  provider_.Reset();
  // The first block ends at 13, so a second one at 5 would go back over written data. By then the
  // file exists and has content, which makes the removal below worth checking.
  provider_.Add(Win32Data, SparseBlock(10, "abc") + SparseBlock(5, "d"));
  EXPECT_EQ(Restore(u"backwards").GetCode(), FileErrors::kCorrupted);
  EXPECT_FALSE(Exists(Target("backwards")));
}

// Streams cut short or with malformed headers give their error, never a
// crash, and leave no file behind.
TEST_F(RestoreTest, TruncatedAndCorruptChunks) {
  // Eight bytes of 0xFF, the largest length a stream header can state.
  const std::string maxU64 = LeBytes<std::uint64_t>(~std::uint64_t{0});
  // One damaged chunk list and the error it must give; `what` names the case in the failure
  // output.
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::string>> chunks;
    std::uint32_t code;
  };
  // Input that ends too early gives kEndOfFile, while a complete value that cannot be right gives
  // kCorrupted. A device or link record without its tail is corrupt, but a link record that states
  // size 30 and brings three bytes of tail is cut short. A stated length of 2^64 - 1 is corrupt
  // for a data stream, as it passes the largest file offset, whereas for a skipped stream it just
  // runs out of bytes. Several cases put a valid Data chunk first, so that a file exists which has
  // to be removed again.
  const Case cases[] = {
      {"attributes cut", {{Attributes, "ab"}}, FileErrors::kEndOfFile},
      {"times cut", {{Data, "abc"}, {Times, "0123456789"}}, FileErrors::kEndOfFile},
      {"unix info cut", {{UnixInfo, UnixInfoBytes(0, 0644).substr(0, 12)}}, FileErrors::kEndOfFile},
      {"device without numbers", {{UnixInfo, UnixInfoBytes(1, 020644)}}, FileErrors::kCorrupted},
      {"link without text", {{UnixInfo, UnixInfoBytes(5, 0120777)}}, FileErrors::kCorrupted},
      {"huge unix info",
       {{UnixInfo, LeBytes<std::uint32_t>(0xFFFFFFFF) + UnixInfoBytes(0, 0644).substr(4)}},
       FileErrors::kCorrupted},
      {"link text cut",
       {{UnixInfo, LeBytes<std::uint32_t>(30) + UnixInfoBytes(5, 0120777).substr(4) + "\3\0a"}},
       FileErrors::kEndOfFile},
      {"win32 header cut", {{Win32Data, Win32Stream(1, "abcd").substr(0, 7)}}, FileErrors::kEndOfFile},
      {"sparse block without offset", {{Win32Data, Win32Stream(9, "abcd")}}, FileErrors::kCorrupted},
      {"sparse data cut", {{Win32Data, SparseBlock(0, std::string(100, 'x')).substr(0, 40)}}, FileErrors::kEndOfFile},
      {"data stream beyond any offset",
       {{Win32Data, LeBytes<std::uint32_t>(1) + LeBytes<std::uint32_t>(0) + maxU64 + LeBytes<std::uint32_t>(0)}},
       FileErrors::kCorrupted},
      {"sparse offset beyond any offset",
       {{Win32Data, SparseBlock(~std::uint64_t{0} - 2, "abc")}},
       FileErrors::kCorrupted},
      {"skipped stream cut",
       {{Win32Data, LeBytes<std::uint32_t>(7) + LeBytes<std::uint32_t>(0) + maxU64 + LeBytes<std::uint32_t>(9)}},
       FileErrors::kEndOfFile},
      {"security before the entry", {{Security, "sd"}}, FileErrors::kNotSupported},
      {"attribute header cut", {{Data, "x"}, {ExtendedAttributes, "12345"}}, FileErrors::kEndOfFile},
      {"attribute value too large",
       {{Data, "x"}, {ExtendedAttributes, LeBytes<std::uint16_t>(7) + LeBytes<std::uint64_t>(1ull << 40) + "user.a"}},
       FileErrors::kCorrupted},
      {"attribute name cut",
       {{Data, "x"}, {ExtendedAttributes, XattrBytes("user.abc", "v").substr(0, 14)}},
       FileErrors::kEndOfFile},
      {"file becomes a directory", {{Data, "x"}, {Attributes, LeBytes<std::uint32_t>(0x10)}}, FileErrors::kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.Reset();
    // Replaces the whole list, as the cases keep their chunks ready made.
    provider_.chunks = c.chunks;
    EXPECT_EQ(Restore(u"entry").GetCode(), c.code);
    // Also what keeps the cases independent: they share one name, and each has to start without an
    // entry.
    EXPECT_FALSE(Exists(Target("entry")));
  }

  // A directory made by a failed restore stays.
  provider_.Reset();
  provider_.Add(Attributes, LeBytes<std::uint32_t>(0x10));
  // A record for a regular file contradicts the directory made by the chunk before it, hence
  // kCorrupted.
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0644));
  EXPECT_EQ(Restore(u"dir").GetCode(), FileErrors::kCorrupted);
  EXPECT_TRUE(S_ISDIR(Lstat(Target("dir")).st_mode));
}

TEST_F(RestoreTest, CancellationAndProviderFailureRemoveTheEntry) {
  TestBackupCallback callback;
  callback.cancelAfter = 1;  // cancelled at the check before the second chunk
  // Creates the file already, so the cancellation has an entry to remove.
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0644));
  provider_.Add(Data, "never");
  EXPECT_EQ(Restore(u"f", 0, &callback).GetCode(), FileErrors::kCanceled);
  EXPECT_FALSE(Exists(Target("f")));

  // A provider that fails says so before answering null: the restore fails.
  provider_.Reset();
  provider_.Add(Data, "first half");
  // A null chunk alone means the end of the list; this error is what tells a broken archive from a
  // complete one. The data before it was restored without trouble, yet the file must go.
  provider_.failAtEnd = Common::Error(0x40001, u"archive read failed", ERROR_LOCATION);
  EXPECT_EQ(Restore(u"g").GetCode(), 0x40001u);
  EXPECT_FALSE(Exists(Target("g")));
}

// A failure while applying metadata is put to the callback: "fail" fails the
// restore and removes the entry, "skip" (or no callback) keeps the entry.
TEST_F(RestoreTest, MetadataFailureAsksTheCallback) {
  // The descriptor refuses a time before 1970 with a fraction of a second.
  auto chunks = [this] {
    // Queued anew for each of the three restores below, which differ only in the callback.
    provider_.Reset();
    provider_.Add(Data, "content");
    // -1500 ms is one and a half seconds before 1970.
    provider_.Add(Times, LeBytes<std::int64_t>(-1500) + LeBytes<std::int64_t>(0));
  };
  chunks();
  TestBackupCallback failing;
  failing.answer = kBackupAnswerFail;
  // The caller gets the error of the failed step itself, while the question to the callback
  // carries kSecurityWriteError.
  EXPECT_EQ(Restore(u"a", 0, &failing).GetCode(), FileErrors::kWriteError);
  EXPECT_EQ(failing.questions, std::vector<std::uint32_t>{FileErrors::kSecurityWriteError});
  EXPECT_FALSE(Exists(Target("a")));

  chunks();
  TestBackupCallback skipping;
  skipping.answer = kBackupAnswerSkip;
  EXPECT_TRUE(Restore(u"b", 0, &skipping).IsSuccess());
  // The content was written before the times were tried, so it is complete although they were
  // refused.
  EXPECT_EQ(ReadWholeFile(Target("b")), "content");

  chunks();
  EXPECT_TRUE(Restore(u"c").IsSuccess());
  EXPECT_EQ(ReadWholeFile(Target("c")), "content");
}

TEST_F(RestoreTest, OnlyUserAttributesAreSet) {
  if (!UserXattrsSupported()) GTEST_SKIP() << skipReason_;
  provider_.Add(Data, "x");
  // All four records are in one chunk, with the foreign ones between two "user." ones. The last is
  // found only if the skipped values are read to their exact end.
  provider_.Add(ExtendedAttributes, XattrBytes("user.keep", "1") + XattrBytes("trusted.no", "2") +
                                        XattrBytes("security.selinux", "3") + XattrBytes("user.empty", ""));
  ASSERT_TRUE(Restore(u"f").IsSuccess());
  const std::map<std::string, std::string> expected{{"user.keep", "1"}, {"user.empty", ""}};
  // The attribute with an empty value is set too, not dropped.
  EXPECT_EQ(UserAttributes(Target("f")), expected);
  char value[8];
  // UserAttributes lists "user." names alone, so this one needs a check of its own.
  EXPECT_LT(::lgetxattr(Target("f").c_str(), "trusted.no", value, sizeof value), 0);

  // A refused user attribute (on a FIFO) fails the restore and removes it.
  provider_.Reset();
  // Type 3 makes a FIFO, on which Linux allows no "user." attributes.
  provider_.Add(UnixInfo, UnixInfoBytes(3, 010644));
  provider_.Add(ExtendedAttributes, XattrBytes("user.keep", "1"));
  // This fails although there is no callback: the skip answer covers only the metadata applied
  // after the last chunk, not an error while a chunk is processed.
  EXPECT_TRUE(Restore(u"fifo").IsFailure());
  EXPECT_FALSE(Exists(Target("fifo")));
}

// Owners and device nodes only when asked for and privileged; without that,
// the set-user-ID and set-group-ID bits are dropped.
TEST_F(RestoreTest, OwnersAndDevicesNeedPrivilege) {
  // Mode 04755 has the set-user-ID bit, and 1234 and 5678 are the owner and group.
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0104755, 1234, 5678));
  ASSERT_TRUE(Restore(u"plain").IsSuccess());
  // The permission bits arrive in full and only the set-user-ID bit is gone. This holds for root
  // as well, since the flag was not passed.
  EXPECT_EQ(Lstat(Target("plain")).st_mode, 0100755u);
  EXPECT_EQ(Lstat(Target("plain")).st_uid, ::geteuid());

  provider_.Reset();
  provider_.Add(UnixInfo, DeviceInfoBytes(1, 020600, 1, 3));
  EXPECT_EQ(Restore(u"dev").GetCode(), FileErrors::kAccessDenied);
  EXPECT_FALSE(Exists(Target("dev")));

  // An unknown mode changes nothing.
  provider_.Reset();
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0xFFFFFFFF));
  // With a fixed mask of 022 the new file comes out as 0644 whatever mask the test was started
  // with. The old mask is put back right after the restore.
  const mode_t mask = ::umask(022);
  EXPECT_TRUE(Restore(u"unknown").IsSuccess());
  ::umask(mask);
  EXPECT_EQ(Lstat(Target("unknown")).st_mode, 0100644u);

  // Placed here so that the checks above, which need no privilege, run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "owners and device nodes need root";
  provider_.Reset();
  provider_.Add(UnixInfo, UnixInfoBytes(0, 0104755, 1234, 5678));
  ASSERT_TRUE(Restore(u"owned", BackupFlags::RestorePrivileged).IsSuccess());
  // Changing the owner clears the set-user-ID bit on Linux, so finding it here shows that the mode
  // was set after the owner.
  EXPECT_EQ(Lstat(Target("owned")).st_mode, 0104755u);
  EXPECT_EQ(Lstat(Target("owned")).st_uid, 1234u);
  EXPECT_EQ(Lstat(Target("owned")).st_gid, 5678u);

  provider_.Reset();
  provider_.Add(UnixInfo, DeviceInfoBytes(1, 020600, 1, 3));
  ASSERT_TRUE(Restore(u"dev", BackupFlags::RestorePrivileged).IsSuccess());
  EXPECT_TRUE(S_ISCHR(Lstat(Target("dev")).st_mode));
  // Major 1 and minor 3 from the record's tail arrive in that order.
  EXPECT_EQ(Lstat(Target("dev")).st_rdev, makedev(1, 3));
}

// Names from outside never reach beyond the target folder.
TEST_F(RestoreTest, NamesAndPlantedLinksCannotLeaveTheTarget) {
  const Common::UChar* refused[] = {u"../x", u"/etc/x", u"a/../x", u"", u".", u"..", u"x/", u"./x", u"sub//x"};
  // The folder must exist, or "sub//x" would be refused for a missing folder and not for its empty
  // component.
  ASSERT_EQ(::mkdir((temp_ / "target/sub").c_str(), 0755), 0);
  for (const Common::UChar* name : refused) {
    provider_.Reset();
    provider_.Add(Data, "evil");
    EXPECT_EQ(Restore(name).GetCode(), FileErrors::kOpenError);
  }
  // Where "../x" would have landed.
  EXPECT_FALSE(Exists(temp_ / "x"));

  // A planted link on the way.
  ASSERT_EQ(::symlink("../outside", Target("linkdir").c_str()), 0);
  provider_.Reset();
  provider_.Add(Data, "evil");
  // The link leads to a real folder, so the open would succeed if links on the way were followed.
  EXPECT_EQ(Restore(u"linkdir/x").GetCode(), FileErrors::kOpenError);
  EXPECT_FALSE(Exists(temp_ / "outside/x"));

  // A planted link in the entry's place is neither followed nor cut.
  temp_.Write("outside/file", "keep");
  ASSERT_EQ(::symlink("../outside/file", Target("x").c_str()), 0);
  provider_.Reset();
  provider_.Add(Data, "evil");
  EXPECT_TRUE(Restore(u"x").IsFailure());
  EXPECT_EQ(ReadWholeFile(temp_ / "outside/file"), "keep");
  // The failed restore did not create this link, so it must not remove it either.
  EXPECT_TRUE(S_ISLNK(Lstat(Target("x")).st_mode));

  // A planted hard link is replaced, not cut.
  temp_.Write("outside/hard", "keep");
  // Both names share one inode, and cutting the file in the target would empty the one outside as
  // well.
  ASSERT_EQ(::link((temp_ / "outside/hard").c_str(), Target("h").c_str()), 0);
  provider_.Reset();
  provider_.Add(Data, "new");
  ASSERT_TRUE(Restore(u"h").IsSuccess());
  // The name now stands for a new file, and the old inode keeps its content under the other name.
  EXPECT_EQ(ReadWholeFile(Target("h")), "new");
  EXPECT_EQ(ReadWholeFile(temp_ / "outside/hard"), "keep");

  // A real folder on the way is fine; an existing plain file is cut and reused.
  provider_.Reset();
  provider_.Add(Data, "inside");
  ASSERT_TRUE(Restore(u"sub/y").IsSuccess());
  EXPECT_EQ(ReadWholeFile(Target("sub/y")), "inside");
  provider_.Reset();
  // Shorter than "inside" on purpose: without cutting the old file first, the result would still
  // read "inside".
  provider_.Add(Data, "in");
  ASSERT_TRUE(Restore(u"sub/y").IsSuccess());
  EXPECT_EQ(ReadWholeFile(Target("sub/y")), "in");

  // A directory restored over a planted link to a directory outside leaves
  // the outside directory without the attribute.
  ASSERT_EQ(::symlink("../outside", Target("d").c_str()), 0);
  provider_.Reset();
  provider_.Add(Attributes, LeBytes<std::uint32_t>(0x10));
  provider_.Add(ExtendedAttributes, XattrBytes("user.planted", "1"));
  // Mode 0777 differs from the 0755 of the outside folder, so a mode set through the link would
  // show below. The outcome of the restore is left open; only the outside folder counts.
  provider_.Add(UnixInfo, UnixInfoBytes(128, 040777));
  (void)Restore(u"d");
  EXPECT_TRUE(UserAttributes(temp_ / "outside").empty());
  EXPECT_EQ(Lstat(temp_ / "outside").st_mode & 07777, 0755u);
}

}  // namespace
