/*
 * Writes a real archive under each umask that TestedUmasks() supplies, then checks the modes found
 * below the test folder: 0700 for folders, 0600 for files. Both tests start from WriteArchive,
 * which closes the archive before modes are read. The second loosens the modes and writes again,
 * so files that already exist are covered as well as new ones.
 */
#include "platform/kelvet/file_modes_test_util.h"
#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class PrivateFilesTest : public EngineTest, public ::testing::WithParamInterface<mode_t> {
 protected:
  // Creates "users/alice/a.orkx" (the folders are missing), commits a backup
  // with a chunk in the data file, and closes the archive.
  void WriteArchive() {
    remote_dir* folder = nullptr;
    ASSERT_EQ(remote_ar_io_open_local_dir(process_, (dir_.Path() + "/users/alice").c_str(), &folder), 0);
    {
      ArchiveHandle h(process_);
      ASSERT_EQ(remote_archive_open(h, folder, "a.orkx", AR_MODE_APPEND), 0);
      CreateSlice(h, AR_SLICE_FULL);
      Put(h, "k", std::string(100000, 'x'));
      Commit(h);
      ASSERT_EQ(remote_archive_close(h), 0);
    }
    remote_dir_put(folder);
  }

  void ExpectPrivate() {
    const std::map<std::string, mode_t> modes = ModesBelow(dir_.Path());
    for (const char* name : {"users", "users/alice"}) {
      ASSERT_TRUE(modes.count(name)) << name;
      EXPECT_EQ(modes.at(name), 0700u) << name;
    }
    for (const char* name : {"a.orkx", "a.orkx-data", "a.orkx-journal", "a.orkx.lock"}) {
      const std::string path = std::string("users/alice/") + name;
      ASSERT_TRUE(modes.count(path)) << path;
      EXPECT_EQ(modes.at(path), 0600u) << path;
    }
    // Two folders and four files make six, so a stray entry that the loops above do not name fails
    // here.
    EXPECT_EQ(modes.size(), 6u);
  }
};

TEST_P(PrivateFilesTest, ArchiveFoldersAndFilesAreTheOwnersAlone) {
  UmaskScope umask(GetParam());
  WriteArchive();
  ExpectPrivate();
}

TEST_P(PrivateFilesTest, FilesLeftReadableByOthersArePrivateOnceWritten) {
  UmaskScope umask(GetParam());
  WriteArchive();
  for (const auto& [path, mode] : ModesBelow(dir_.Path())) {
    // Adds read for group and others: 0600 becomes 0644 and 0700 becomes 0744.
    ASSERT_EQ(::chmod((dir_.Path() + "/" + path).c_str(), mode | 0044), 0) << path;
  }
  WriteArchive();
  const std::map<std::string, mode_t> modes = ModesBelow(dir_.Path());
  // CreatePrivateFolders returns early for a folder that exists, so the 0744 set above stays.
  EXPECT_EQ(modes.at("users/alice"), 0744u) << "an existing folder keeps its mode";
  for (const char* name : {"a.orkx", "a.orkx-data", "a.orkx-journal", "a.orkx.lock"}) {
    EXPECT_EQ(modes.at(std::string("users/alice/") + name), 0600u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFilesTest, TestedUmasks(), UmaskTestName);

}  // namespace
