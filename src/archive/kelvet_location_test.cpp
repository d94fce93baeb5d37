/*
 * Runs a local archive location against real files in a temporary folder and checks the results on
 * disk, in the returned errors and in the recorded trace. The tests get the location from
 * MakeLocation or CreateLocalKelvetLocation and drive it through the ArchiveLocation interface.
 * Several of them depend on when a session is let go, because its engine handle keeps the archive
 * file locked until it closes. The last suite repeats one test under several umasks and compares
 * exact permission bits.
 */
#include "archive/kelvet_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive/archive_session_test_util.h"
#include "http/archive_trace_test_util.h"
#include "platform/kelvet/file_modes_test_util.h"

namespace ArchiveServer {
namespace {

namespace fs = std::filesystem;
using Testing::TraceRecorder;

class KelvetLocationTest : public Testing::SessionTest {
 protected:
  // The stream is a temporary, so the file is written and closed before the call returns. One byte
  // is enough content, because the listing test only needs names.
  void Touch(const std::string& name) { std::ofstream(Root() + "/" + name) << "x"; }
  // Every entry below the temporary folder.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) out.push_back(entry.path().string());
    // Directory iteration has no defined order; without the sort two snapshots of the same tree
    // could compare unequal.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KelvetLocationTest, ListsOnlyArchiveFiles) {
  Touch("a.orkx");
  Touch("b.txt");
  // The name contains .orkx but does not end in it, so it must stay out of the listing just like
  // b.txt.
  Touch("c.orkx.~migrating");
  auto location = MakeLocation();
  std::vector<Common::UString> names;
  location->ListArchives(u"", names);
  EXPECT_EQ(names, std::vector<Common::UString>{u"a"});
  // Names compare byte for byte.
  EXPECT_TRUE(location->ArchiveExists(u"", u"a"));
  EXPECT_FALSE(location->ArchiveExists(u"", u"A"));
  // The file b.txt does exist; what is missing is b.orkx, the name an archive b would have.
  EXPECT_FALSE(location->ArchiveExists(u"", u"b"));
}

TEST_F(KelvetLocationTest, OpensShareOneSessionWhileItIsHeld) {
  auto location = MakeLocation();
  auto first = location->Open(u"a", u"", kOpenForWriting);
  // The write flag takes no part in the sharing: a reading open joins the session that was opened
  // for writing.
  auto second = location->Open(u"a", u"", kOpenForReading);
  EXPECT_EQ(first, second);
  auto other = location->Open(u"b", u"", kOpenForWriting);
  EXPECT_NE(other, first);
  // The folder is part of an archive's identity, so a in folder f is a different archive from a in
  // the root. The folder is missing beforehand, and the writing open creates it.
  auto inFolder = location->Open(u"a", u"f", kOpenForWriting);
  EXPECT_NE(inFolder, first);
  EXPECT_TRUE(fs::exists(Root() + "/f/a.orkx"));
  std::vector<Common::UString> names;
  location->ListArchives(u"f", names);
  EXPECT_EQ(names, std::vector<Common::UString>{u"a"});

  // Once every holder let go, the next open makes a new session that can
  // write: the first one's engine handle is closed.
  const ArchiveSession* old = first.get();
  first.reset();
  // The location's table holds a weak reference, so this second reset drops the last owner and
  // destroys the session.
  second.reset();
  auto again = location->Open(u"a", u"", kOpenForWriting);
  // The new session's address is not compared with the old one, since the allocator may hand out
  // the same memory again.
  EXPECT_NE(again.get(), nullptr);
  again->SetMeta(MetaId::DisplayName, u"x");
  (void)old;
}

TEST_F(KelvetLocationTest, ReadingAMissingArchiveFailsAndWritingCreatesIt) {
  auto location = MakeLocation();
  const Common::Error error = Caught([&] { location->Open(u"a", u"", kOpenForReading); });
  EXPECT_EQ(error.GetCode(), kErrorArchiveNotFound);
  EXPECT_EQ(Text(error), "Archive file not found");
  // The refused read must leave nothing behind; a stray file here would make the archive look
  // present to the next caller.
  EXPECT_FALSE(fs::exists(Root() + "/a.orkx"));
  auto session = location->Open(u"a", u"", kOpenForWriting);
  EXPECT_TRUE(fs::exists(Root() + "/a.orkx"));
  EXPECT_EQ(session->GetArchiveId(), u"a");
}

TEST_F(KelvetLocationTest, DeletingAMissingArchiveIsTracedNotAnError) {
  TraceRecorder recorder;
  auto location = MakeLocation();
  location->DeleteArchive(u"", u"gone");
  bool traced = false;
  for (const auto& line : recorder.Lines(kArchiveTraceFacility)) {
    // The caller passes the bare name gone, while the trace names the file with its extension.
    traced |= line.text.find("Cannot delete archive 'gone.orkx' because it does not exist.") != std::string::npos;
  }
  EXPECT_TRUE(traced);

  // Dropping the session at once closes its handle. Were it still held, the delete below would
  // fail as it does for archive b further down.
  location->Open(u"a", u"", kOpenForWriting).reset();
  ASSERT_TRUE(location->ArchiveExists(u"", u"a"));
  location->DeleteArchive(u"", u"a");
  EXPECT_FALSE(location->ArchiveExists(u"", u"a"));

  // A failure keeps the engine's error as the reason.
  auto held = location->Open(u"b", u"", kOpenForWriting);
  const Common::Error error = Caught([&] { location->DeleteArchive(u"", u"b"); });
  EXPECT_EQ(Text(error), "Failed to delete archive 'b.orkx'.");
  // The outer error repeats the code of its reason, but the engine status has to be read from the
  // reason itself.
  EXPECT_EQ(error.GetReason().GetCode(), error.GetCode());
  EXPECT_EQ(GetErrorStatus(error.GetReason()), AR_ERR_LOCKED);
}

TEST_F(KelvetLocationTest, NamesThatAreNotOnePathComponentAreRefusedBeforeAnyFileIsTouched) {
  auto location = MakeLocation();
  const std::vector<std::string> before = Tree();
  // The explicit length of 3 keeps the zero character inside the name; built from the bare
  // literal, the string would end after the a.
  const Common::UString names[] = {u"../x", u"x/y",       u".",           u"..", u"", Common::UString(u"a\0b", 3),
                                   u"a\\b", u"tab\there", u"x.~migrating"};
  for (const Common::UString& name : names) {
    SCOPED_TRACE(Common::ConvertToUtf8(name));
    EXPECT_EQ(Caught([&] { location->Open(name, u"", kOpenForWriting); }).GetCode(), kErrorInvalidData);
    EXPECT_EQ(Caught([&] { location->DeleteArchive(u"", name); }).GetCode(), kErrorInvalidData);
    EXPECT_EQ(Caught([&] { location->ArchiveExists(u"", name); }).GetCode(), kErrorInvalidData);
    // An empty folder stands for the location's root and is valid, so it is left out of the folder
    // checks, as is the migrating suffix.
    if (!name.empty() && name != u"x.~migrating") {
      // As a folder too.
      EXPECT_EQ(Caught([&] { location->Open(u"a", name, kOpenForWriting); }).GetCode(), kErrorInvalidData);
      std::vector<Common::UString> listed;
      EXPECT_EQ(Caught([&] { location->ListArchives(name, listed); }).GetCode(), kErrorInvalidData);
    }
  }
  // One comparison after the loop covers every name: a file or folder created by one of the
  // refused calls would appear as an extra path.
  EXPECT_EQ(Tree(), before);
}

TEST_F(KelvetLocationTest, LinksOutOfTheLocationAreNotFollowed) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  {
    // A real archive outside the location, reached through links inside it.
    auto location = CreateLocalKelvetLocation(api_, Common::ConvertFromUtf8(outside), AR_MODE_APPEND, scheme_, tracer_);
    // The session is a temporary and ends with this statement, so the archive is closed before it
    // is reached through the links.
    location->Open(u"t", u"", kOpenForWriting)->SetMeta(MetaId::DisplayName, u"outside");
  }
  fs::create_directory_symlink(outside, Root() + "/f");
  // One link replaces a folder and the other an archive file. Both lead to a real archive, so the
  // refusals below cannot come from a missing target.
  fs::create_symlink(outside + "/t.orkx", Root() + "/t.orkx");
  auto location = MakeLocation();
  EXPECT_EQ(Caught([&] { location->Open(u"t", u"", kOpenForReading); }).GetCode(), kErrorInvalidData);
  EXPECT_EQ(Caught([&] { location->Open(u"t", u"f", kOpenForReading); }).GetCode(), kErrorInvalidData);
}

TEST_F(KelvetLocationTest, AReopenWaitsForTheDestructionWithoutHoldingTheLocation) {
  TraceRecorder recorder;
  auto location = MakeLocation();
  auto session = location->Open(u"a", u"", kOpenForWriting);
  const std::uint64_t slice = CommitBackup(*session, kInheritanceBackup);
  // The reader is an owner of the engine handle beside the session, which is what holds up the
  // close.
  auto reader = session->CreateItemsReader(u"", kItemsReaderChildren, PageOffset{}, slice, -1, false, false);

  // The dropping thread's destructor waits for the reader this thread holds.
  std::thread dropper([&] { session.reset(); });
  // The session's destructor traces this warning before it starts to wait, so finding the line
  // proves that the dropping thread has reached the destructor.
  auto destroying = [&] {
    for (const auto& line : recorder.Lines(kArchiveTraceFacility)) {
      if (line.text.find("Deleting kelvet session") != std::string::npos) return true;
    }
    return false;
  };
  while (!destroying()) std::this_thread::yield();

  // A reopen of the archive waits for that destruction ...
  std::atomic<bool> reopened{false};
  // A plain pointer will do because it is read after the opener is joined; the flag is read while
  // that thread may still run and so is atomic.
  std::shared_ptr<ArchiveSession> again;
  std::thread opener([&] {
    again = location->Open(u"a", u"", kOpenForWriting);
    reopened = true;
  });
  // ... while the location still opens other archives.
  auto other = location->Open(u"b", u"", kOpenForWriting);
  EXPECT_NE(other, nullptr);
  EXPECT_FALSE(reopened.load());
  // This lets go of the handle's last owner: the handle closes, the destructor's wait ends, and
  // the opener can then make its new session.
  reader.reset();
  dropper.join();
  opener.join();
  ASSERT_NE(again, nullptr);
  // The new session writes: the old engine handle was closed first.
  again->SetMeta(MetaId::DisplayName, u"reopened");
}

class KelvetLocationModesTest : public KelvetLocationTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(KelvetLocationModesTest, ArchiveFoldersAndFilesAreTheServerAccountsAlone) {
  // The umask acts at the moment a file or folder is created, so it has to be in place before the
  // location makes its first folder.
  KelvetTest::UmaskScope umask(GetParam());
  const std::string archives = dir_.Path() + "/archives";
  {
    // The archive root and the user's folder are both missing.
    auto location =
        CreateLocalKelvetLocation(api_, Common::ConvertFromUtf8(archives + "/alice"), AR_MODE_APPEND, scheme_, tracer_);
    auto session = location->Open(u"a", u"", kOpenForWriting);
    CommitBackup(*session, kInheritanceBackup, 2);
    location->Open(u"b", u"f", kOpenForWriting)->SetMeta(MetaId::DisplayName, u"in a folder");
  }
  // Whole maps are compared, so an unexpected extra file fails the test as much as a wrong mode
  // does. The data, journal and lock files are still there after the sessions have closed.
  const std::map<std::string, mode_t> expected = {{".", 0700},
                                                  {"alice", 0700},
                                                  {"alice/a.orkx", 0600},
                                                  {"alice/a.orkx-data", 0600},
                                                  {"alice/a.orkx-journal", 0600},
                                                  {"alice/a.orkx.lock", 0600},
                                                  {"alice/f", 0700},
                                                  {"alice/f/b.orkx", 0600},
                                                  {"alice/f/b.orkx-data", 0600},
                                                  {"alice/f/b.orkx-journal", 0600},
                                                  {"alice/f/b.orkx.lock", 0600}};
  std::map<std::string, mode_t> modes = KelvetTest::ModesBelow(archives);
  struct stat st {};
  ASSERT_EQ(::stat(archives.c_str(), &st), 0);
  // The root's own mode is added under a dot. The mask drops the file type bits and keeps the
  // permissions: a directory's 040700 becomes 0700.
  modes["."] = st.st_mode & 07777;
  EXPECT_EQ(modes, expected);
}

INSTANTIATE_TEST_SUITE_P(Umasks, KelvetLocationModesTest, KelvetTest::TestedUmasks(), KelvetTest::UmaskTestName);

}  // namespace
}  // namespace ArchiveServer
