/*
 * Checks the calls of posix_dir that change the file system by looking at the result on disk with
 * plain POSIX calls. Failures are checked on three levels: the code in LastError, the errno kept
 * in its reason, and the paths recorded with it. Steps within a test build on each other, as
 * entries made, moved or refused by one call are the input of the next, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

class DirModifyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<posix_dir>(temp_.Path()); }
  // Looks at a link itself unless follow is set. A name that cannot be examined gives 0, because
  // the record starts zeroed.
  mode_t ModeOf(const std::string& name, bool follow = false) {
    struct stat st {};
    (follow ? ::stat : ::lstat)((temp_ / name).c_str(), &st);
    return st.st_mode;
  }
  // The errno of the failed system call, kept in the reason nested in the error.
  int PosixReason() { return static_cast<int>(dir_->LastError().GetReason().GetNumberField("code")); }

  TestTempDir temp_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(DirModifyTest, CreateMakesAnEmptyReadWriteFile) {
  // The umask also filters the mode of new files: 0644 passes 022 whole, but a mask of 077 would
  // leave 0600. The old mask is put back after the call.
  const mode_t mask = ::umask(022);
  std::unique_ptr<rio_file> file(dir_->Create(u"new", 0, nullptr));
  ::umask(mask);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ModeOf("new") & 0777, 0644u);
  file->Write("abc", 3);
  // Reading and writing share one position, so without this the read would start after the three
  // bytes.
  file->SeekSet(0);
  char buffer[3];
  file->Read(buffer, 3);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), 3);

  // Creating again cuts the file; explicit rights set the bits of new files.
  file.reset();
  access_rights secret{0, 0600};
  std::unique_ptr<rio_file> again(dir_->Create(u"new", 0, &secret));
  EXPECT_EQ(again->GetSize(), 0);
  std::unique_ptr<rio_file> other(dir_->Create(u"secret", 1, &secret));
  EXPECT_EQ(ModeOf("secret") & 0777, 0600u);
}

TEST_F(DirModifyTest, CreateFailures) {
  EXPECT_EQ(dir_->Create(u"missing/file", 0, nullptr), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);

  // The open failure that has no code of its own becomes "cannot create".
  temp_.Write("plain", "x");
  // A path through a regular file fails with ENOTDIR.
  EXPECT_EQ(dir_->Create(u"plain/file", 0, nullptr), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kCreateError);
  // No reason and the location 711 show that Create put its own error in place of the one from
  // opening.
  EXPECT_EQ(dir_->LastError().GetReason().GetCode(), 0u);
  EXPECT_EQ(dir_->LastError().GetLocation().line, 711u);

  // A file held open for reading with its lock is neither cut nor replaced.
  temp_.Write("held", "keep me");
  std::unique_ptr<ri_file> reader(dir_->OpenI(u"held", 0));
  // The contents must survive although Create asks for truncation, so the lock has to be refused
  // before the file is cut.
  EXPECT_EQ(dir_->Create(u"held", 0, nullptr), nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAccessDenied);
  EXPECT_EQ(ReadWholeFile(temp_ / "held"), "keep me");
}

TEST_F(DirModifyTest, CreateRemoveAndRenameEntries) {
  dir_->CreateDir(u"d", nullptr);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_EQ(ModeOf("d") & S_IFMT, static_cast<mode_t>(S_IFDIR));
  dir_->CreateDir(u"d", nullptr);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAlreadyExists);
  EXPECT_EQ(dir_->LastError().Describe(), u"The file (folder) already exists.");
  EXPECT_EQ(dir_->LastError().GetTextField("path"), temp_ / "d");

  // unlink refuses a directory on Linux with EISDIR, so d is still there for the next steps.
  dir_->Remove(u"d");
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kDeleteError);
  EXPECT_EQ(PosixReason(), EISDIR);

  temp_.Write("d/inner", "x");
  dir_->RemoveDir(u"d");
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kDeleteError);
  EXPECT_EQ(PosixReason(), ENOTEMPTY);

  // Moving the file out also empties d, which lets RemoveDir succeed further down.
  dir_->Rename(u"d/inner", u"moved");
  EXPECT_FALSE(dir_->HasError());
  // /proc is a file system of its own, so rename fails with EXDEV and "moved" stays in place. The
  // absolute name is not joined to the directory's path.
  dir_->Rename(u"moved", u"/proc/moved");
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kRenameError);
  EXPECT_EQ(PosixReason(), EXDEV);
  EXPECT_EQ(dir_->LastError().GetTextField("path1"), temp_ / "moved");
  EXPECT_STREQ(dir_->LastError().GetTextField("path2"), "/proc/moved");

  dir_->Remove(u"moved");
  dir_->RemoveDir(u"d");
  EXPECT_FALSE(dir_->HasError());
  dir_->Remove(u"moved");
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);
}

TEST_F(DirModifyTest, LinksKeepTheirTargetText) {
  temp_.Write("file", "x");
  dir_->CreateSymLink(u"sub_link", u"../target", kFileTypeRegular, 0);
  EXPECT_FALSE(dir_->HasError());
  // readlink adds no terminator; the zeroed array with one byte held back supplies it. The 9 is
  // the length of "../target".
  char target[64] = {};
  EXPECT_EQ(::readlink((temp_ / "sub_link").c_str(), target, sizeof(target) - 1), 9);
  EXPECT_STREQ(target, "../target");

  dir_->CreateHardLink(u"hard", u"file");
  EXPECT_FALSE(dir_->HasError());
  struct stat st {};
  ::stat((temp_ / "file").c_str(), &st);
  EXPECT_EQ(st.st_nlink, 2u);
  dir_->CreateHardLink(u"hard", u"file");
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAlreadyExists);
  EXPECT_EQ(dir_->LastError().GetTextField("path2"), temp_ / "file");
}

TEST_F(DirModifyTest, PermissionsAndOwners) {
  temp_.Write("file", "x");
  dir_->SetUnixPermissions(u"file", 0640);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_EQ(ModeOf("file") & 0777, 0640u);
  access_rights rights{0, 0600};
  dir_->SetAccessRights(u"file", &rights);
  EXPECT_EQ(ModeOf("file") & 0777, 0600u);

  dir_->CreateSymLink(u"link", u"file", 0, 0);
  // The mode of the target must still be 0600 afterwards, not 0777.
  dir_->SetUnixPermissions(u"link", 0777);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_EQ(ModeOf("file") & 0777, 0600u);

  dir_->SetUnixPermissions(u"missing", 0777);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kNotFound);

  // The owner of a link is the link's own.
  dir_->SetUnixOwner(u"link", 12345, 12345);
  // Changing an owner takes privileges, so both outcomes are accepted, depending on who runs the
  // test.
  if (!dir_->HasError()) {
    struct stat st {};
    ::lstat((temp_ / "link").c_str(), &st);
    EXPECT_EQ(st.st_uid, 12345u);
    ::stat((temp_ / "file").c_str(), &st);
    EXPECT_NE(st.st_uid, 12345u);
  } else {
    EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAccessDenied);
  }
}

TEST_F(DirModifyTest, DeviceNodes) {
  // The S_IFREG bit in the mode must give way to the fifo type.
  dir_->CreateDeviceNode(u"fifo", kFileTypeFifo, S_IFREG | 0600, 0, 0);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_TRUE(S_ISFIFO(ModeOf("fifo")));
  // A symbolic link is not a type this call can make, so it is refused before mknod and leaves
  // nothing behind.
  dir_->CreateDeviceNode(u"link", kFileTypeSymLink, 0600, 0, 0);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kCreateError);
  EXPECT_EQ(dir_->LastError().GetReason().GetCode(), 0u);
  EXPECT_NE(::access((temp_ / "link").c_str(), F_OK), 0);
  dir_->CreateDeviceNode(u"fifo", kFileTypeFifo, 0600, 0, 0);
  EXPECT_EQ(dir_->LastError().GetCode(), FileErrors::kAlreadyExists);
}

}  // namespace
