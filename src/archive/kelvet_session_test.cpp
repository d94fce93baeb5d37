#include "archive/kelvet_session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "archive/archive_session_test_util.h"
#include "archive/delayed_archive_session.h"
#include "archive/read_archiver.h"
#include "http/archive_trace_test_util.h"

namespace ArchiveServer {
namespace {

using Testing::TraceRecorder;

class KelvetSessionTest : public Testing::SessionTest {};

TEST_F(KelvetSessionTest, AnArchiveWithoutSlicesAnswersNoneAndLeavesTheRecordsAlone) {
  auto session = MakeSession();
  session->OpenArchive(0);
  SliceInfo last;
  last.id = 77;
  EXPECT_FALSE(session->FindLastSlice(last));
  EXPECT_FALSE(session->FindOpenedSlice(last));
  EXPECT_EQ(last.id, 77u);
  const SliceList list = session->ListSlices(SliceQuery{});
  EXPECT_TRUE(list.items.empty());
  EXPECT_EQ(list.next, 0u);
  EXPECT_EQ(session->GetArchiveId(), u"a");
}

TEST_F(KelvetSessionTest, MetadataRoundTripsUnderTheEngineKeys) {
  auto session = MakeSession();
  const struct {
    MetaId id;
    int key;
    const char16_t* value;
  } cases[] = {{MetaId::DeviceId, 10, u"device-1"},
               {MetaId::ArchiveType, 0, u"mobile"},
               {MetaId::DeviceType, 12, u"3"},
               {MetaId::Version, 5, u"2.1"},
               {MetaId::DisplayName, 1, u"Phone \u00e9"}};
  EXPECT_EQ(session->GetMeta(MetaId::DisplayName), u"");
  for (const auto& c : cases) session->SetMeta(c.id, c.value);
  for (const auto& c : cases) EXPECT_EQ(session->GetMeta(c.id), c.value);
  session.reset();

  // Another handle reads the same values under the engine's own keys.
  auto archive = api_->CreateArchive();
  ASSERT_EQ(archive->Open(*directory_, "a.orkx", AR_MODE_READONLY), 0);
  for (const auto& c : cases) {
    ASSERT_NE(archive->GetMeta(c.key), nullptr);
    EXPECT_EQ(Common::ConvertFromUtf8(archive->GetMeta(c.key)), c.value);
  }
  const Common::Error error = Caught([&] { MakeSession()->GetMeta(static_cast<MetaId>(5)); });
  EXPECT_EQ(error.GetCode(), kErrorNotSupported);
  EXPECT_EQ(Text(error), "Unexpected meta ID");
}

TEST_F(KelvetSessionTest, ReadingFallsBackToReadOnlyWhileAnotherWriterHoldsTheArchive) {
  {
    auto first = MakeSession();
    CommitBackup(*first, kInheritanceBackup);
    first->SetMeta(MetaId::DisplayName, u"name");
  }
  auto writer = api_->CreateArchive();
  ASSERT_EQ(writer->Open(*directory_, "a.orkx", AR_MODE_APPEND), 0);

  // Needing to write: refused, and the session keeps no handle.
  auto forWriting = MakeSession();
  const Common::Error refused = Caught([&] { forWriting->OpenArchive(0); });
  EXPECT_EQ(Text(refused), "Failed to open readonly archive for write.");
  EXPECT_EQ(GetErrorStatus(refused), AR_ERR_LOCKED);
  EXPECT_STREQ(refused.GetTextField("Item"), "a.orkx");

  auto reading = MakeSession();
  reading->OpenArchive(AR_MODE_READONLY);
  EXPECT_EQ(reading->GetMeta(MetaId::DisplayName), u"name");
  SliceInfo last;
  ASSERT_TRUE(reading->FindLastSlice(last));
  EXPECT_TRUE(last.committed);
  EXPECT_EQ(reading->ListSlices(SliceQuery{}).items.size(), 1u);
  auto items = reading->CreateItemsReader(u"", kItemsReaderChildren, PageOffset{}, last.id, -1, false, false);
  ASSERT_TRUE(items->IsValid());
  EXPECT_EQ(items->GetItemPath(), u".version");

  // Once the other writer is gone the refused session opens for writing.
  writer.reset();
  forWriting->OpenArchive(0);
  forWriting->SetMeta(MetaId::DisplayName, u"other");
}

TEST_F(KelvetSessionTest, SlicesListInPagesAndInBothOrders) {
  auto session = MakeSession();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(CommitBackup(*session, kDifferentialBackup));

  SliceList page = session->ListSlices(SliceQuery{0, 2, false});
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].id, ids[0]);
  EXPECT_EQ(page.items[1].id, ids[1]);
  EXPECT_EQ(page.next, ids[2]);
  EXPECT_TRUE(page.items[0].committed);
  EXPECT_GT(page.items[0].creationTime, 1500000000u);  // seconds, not milliseconds
  EXPECT_LT(page.items[0].creationTime, 100000000000u);

  page = session->ListSlices(SliceQuery{page.next, 2, false});
  EXPECT_EQ(page.items.front().id, ids[2]);

  EXPECT_EQ(session->ListSlices(SliceQuery{0, 0, false}).items.size(), 5u);
  EXPECT_EQ(session->ListSlices(SliceQuery{0, 0, false}).next, 0u);
  // Descending from 0 starts at the newest slice.
  page = session->ListSlices(SliceQuery{0, 2, true});
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].id, ids[4]);
  EXPECT_EQ(page.next, ids[2]);
}

TEST_F(KelvetSessionTest, BackupsBeingWrittenShowByTheirType) {
  auto session = MakeSession();
  const std::uint64_t committed = CommitBackup(*session, kInheritanceBackup);

  // An inheritance backup being written: not listed, the committed one is last.
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  SliceInfo last, opened;
  ASSERT_TRUE(session->FindLastSlice(last));
  EXPECT_EQ(last.id, committed);
  EXPECT_TRUE(last.committed);
  ASSERT_TRUE(session->FindOpenedSlice(opened));
  EXPECT_NE(opened.id, committed);
  EXPECT_FALSE(opened.committed);
  EXPECT_EQ(session->ListSlices(SliceQuery{}).items.size(), 1u);
  root.reset();
  session->Commit();

  // A differential backup being written: listed and last, not committed.
  root = session->CreateItemWriter(kDifferentialBackup, scheme_);
  ASSERT_TRUE(session->FindLastSlice(last));
  EXPECT_FALSE(last.committed);
  const SliceList list = session->ListSlices(SliceQuery{});
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items.back().id, last.id);
  EXPECT_FALSE(list.items.back().committed);
}

TEST_F(KelvetSessionTest, AnAbandonedInheritanceBackupIsRemovedWithoutBeingCommitted) {
  auto session = MakeSession();
  const std::uint64_t committed = CommitBackup(*session, kInheritanceBackup);
  auto abandoned = session->CreateItemWriter(kInheritanceBackup, scheme_);
  PutItem(*abandoned, u"partial", "{}");
  abandoned.reset();
  SliceInfo opened;
  ASSERT_TRUE(session->FindOpenedSlice(opened));

  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  SliceInfo now;
  ASSERT_TRUE(session->FindOpenedSlice(now));
  EXPECT_NE(now.id, opened.id);
  root.reset();
  session->Commit();
  for (const SliceInfo& slice : session->ListSlices(SliceQuery{}).items) EXPECT_NE(slice.id, opened.id);
  // The new full backup refers to the committed one, not to the abandoned one.
  auto items = session->CreateItemsReader(u"partial", kItemsReaderSingle, PageOffset{}, now.id, -1, false, false);
  EXPECT_FALSE(items->IsValid());
  EXPECT_EQ(session->ListSlices(SliceQuery{}).items.front().id, committed);
}

TEST_F(KelvetSessionTest, AnInheritanceBackupRemovesAnAbandonedDifferentialBackup) {
  auto session = MakeSession();
  const std::uint64_t committed = CommitBackup(*session, kInheritanceBackup);
  auto differential = session->CreateItemWriter(kDifferentialBackup, scheme_);
  PutItem(*differential, u"partial", "{}");
  differential.reset();
  SliceInfo open;
  ASSERT_TRUE(session->FindOpenedSlice(open));

  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  SliceInfo now;
  ASSERT_TRUE(session->FindOpenedSlice(now));
  root.reset();
  session->Commit();
  // Only the two backups the client committed are listed: the abandoned
  // one is gone, not committed with the new one.
  EXPECT_NE(now.id, open.id);
  const SliceList list = session->ListSlices(SliceQuery{});
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].id, committed);
  EXPECT_EQ(list.items[1].id, now.id);
  EXPECT_TRUE(list.items[1].committed);

  const Common::Error error = Caught([&] { session->CreateItemWriter(7, scheme_); });
  EXPECT_EQ(error.GetCode(), kErrorNotSupported);
  EXPECT_EQ(Text(error), "Invalid inheritance type '7' for opened slice");
}

TEST_F(KelvetSessionTest, ItemsReadersByKind) {
  auto session = MakeSession();
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  PutItem(*root, u"a", "{}");
  PutItem(*root, u"a/b", "{}");
  PutItem(*root, u"a/b/c", "{\"x\":1}", "data");
  root.reset();
  session->Commit();
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));

  auto children = session->CreateItemsReader(u"a/b", kItemsReaderChildren, PageOffset{}, last.id, -1, false, false);
  ASSERT_TRUE(children->IsValid());
  EXPECT_EQ(children->GetItemPath(), u"a/b/c");
  EXPECT_EQ(ReadItem(*children), std::make_pair(std::string("{\"x\":1}"), std::string("data")));
  auto single = session->CreateItemsReader(u"a/b", kItemsReaderSingle, PageOffset{}, last.id, -1, false, false);
  ASSERT_TRUE(single->IsValid());
  EXPECT_EQ(single->GetItemPath(), u"a/b");
  // The new backup's scheme is read from its ".version" item.
  EXPECT_EQ(session->GetScheme(last.id)->GetVersion(), 2u);

  TraceRecorder recorder;
  EXPECT_EQ(session->CreateItemsReader(u"a", 3, PageOffset{}, last.id, -1, false, false), nullptr);
  EXPECT_TRUE(recorder.HasAssertion("false"));
}

// A page size only sizes the listing's first fetch: the reader still walks
// every child and resumes where the page ended.
TEST_F(KelvetSessionTest, APageSizeHintNeverShortensAChildrenListing) {
  auto session = MakeSession();
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  const std::vector<std::u16string> names = {u"p/1", u"p/2", u"p/3", u"p/4", u"p/5"};
  for (const auto& name : names) PutItem(*root, name, "{}");
  root.reset();
  session->Commit();
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));

  for (std::uint32_t pageSize : {0u, 1u, 2u, 5u, 100u}) {
    SCOPED_TRACE(pageSize);
    PageOffset offset;
    offset.pageSize = pageSize;
    auto reader = session->CreateItemsReader(u"p", kItemsReaderChildren, offset, last.id, -1, false, false);
    std::vector<std::u16string> listed;
    PageOffset resume;
    for (; reader->IsValid(); reader->MoveNext()) {
      listed.push_back(reader->GetItemPath());
      if (listed.size() == 2) {
        reader->MoveNext();
        reader->GetPageOffset(resume);
        break;
      }
    }
    resume.pageSize = pageSize;
    for (reader = session->CreateItemsReader(u"p", kItemsReaderChildren, resume, last.id, -1, false, false);
         reader->IsValid(); reader->MoveNext()) {
      listed.push_back(reader->GetItemPath());
    }
    EXPECT_EQ(listed, names);
  }
}

TEST_F(KelvetSessionTest, AnEncryptedArchiveChecksPasswordsAndKeepsMetadataReadable) {
  TraceRecorder recorder;
  const Common::UString secret = u"s3cret-Pa55";
  {
    auto session = MakeSession();
    session->SetEncryptionAlgorithm("pid", secret);
    session->SetMeta(MetaId::DisplayName, u"locked archive");
    auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
    PutItem(*root, u"x", "{\"a\":2}", "payload");
    root.reset();
    session->Commit();
  }
  auto session = MakeSession();
  EXPECT_TRUE(session->GetEncryptionAlgorithm());
  EXPECT_EQ(session->GetMeta(MetaId::DisplayName), u"locked archive");
  EXPECT_FALSE(session->UseEncryptionPassword("pid", u"wrong"));
  EXPECT_FALSE(session->UseEncryptionPassword("unknown-id", secret));
  EXPECT_TRUE(session->UseEncryptionPassword("pid", secret));
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));
  auto items = session->CreateItemsReader(u"x", kItemsReaderSingle, PageOffset{}, last.id, -1, false, false);
  EXPECT_EQ(ReadItem(*items), std::make_pair(std::string("{\"a\":2}"), std::string("payload")));
  // The password never shows in a trace line.
  for (const auto& line : recorder.Lines()) EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
}

TEST_F(KelvetSessionTest, ASessionDroppedWhileItsReaderLivesWarnsAndDoesNotHang) {
  TraceRecorder recorder;
  auto session = MakeSession(std::chrono::milliseconds(50));
  CommitBackup(*session, kInheritanceBackup);
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));
  auto reader = session->CreateItemsReader(u"", kItemsReaderChildren, PageOffset{}, last.id, -1, false, false);
  std::shared_ptr<KelvetStatistics> statistics = session->GetStatistics();
  EXPECT_EQ(statistics->childrenItemsReaders.load(), 1u);

  // This thread holds the reader: dropping the session must not wait for it.
  session.reset();
  bool warned = false;
  for (const auto& line : recorder.Lines(kArchiveTraceFacility)) {
    if (line.text.find("Deleting kelvet session while there are references to archive. Statistics: {ItemWriters: 0, "
                       "ItemReaders: {Single: 0, Children: 1}, Streams: {Output: 0, Input: 0}, DataReaders: 0}.") !=
        std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(recorder.HasAssertion("Archive.use_count() <= 1"));
  // The reader still works; the archive closes when it goes.
  ASSERT_TRUE(reader->IsValid());
  EXPECT_EQ(reader->GetItemPath(), u".version");
  reader.reset();
  auto writer = api_->CreateArchive();
  EXPECT_EQ(writer->Open(*directory_, "a.orkx", AR_MODE_APPEND), 0);
}

TEST_F(KelvetSessionTest, ADestroyedSessionWaitsForAReaderReleasedOnAnotherThread) {
  auto session = MakeSession();
  const std::uint64_t slice = CommitBackup(*session, kInheritanceBackup);
  auto reader = session->CreateItemsReader(u"", kItemsReaderChildren, PageOffset{}, slice, -1, false, false);
  std::atomic<bool> released{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    reader.reset();
  });
  session.reset();
  EXPECT_TRUE(released.load());
  other.join();
  // The writer lock is free again: the handle was closed before the destructor returned.
  auto writer = api_->CreateArchive();
  EXPECT_EQ(writer->Open(*directory_, "a.orkx", AR_MODE_APPEND), 0);
}

TEST_F(KelvetSessionTest, CommitWithoutAnOpenBackupCommitsWhatWasFinished) {
  auto session = MakeSession();
  session->OpenArchive(0);
  session->Commit();  // nothing open: not an error
  auto root = session->CreateItemWriter(kDifferentialBackup, scheme_);
  root.reset();
  session->Commit(1700000000);
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));
  EXPECT_TRUE(last.committed);
  EXPECT_EQ(last.commitTime, 1700000000u);
}

// A committed backup written with the scheme of `version`; gives its number.
std::uint64_t CommitWithScheme(ArchiveSession& session, int type, std::uint32_t version) {
  session.CreateItemWriter(type, Testing::SessionTest::MakeScheme(version)).reset();
  SliceInfo opened;
  EXPECT_TRUE(session.FindOpenedSlice(opened));
  session.Commit();
  return opened.id;
}

constexpr std::uint64_t kNewest = 1000;  // above every slice: the view of the newest one

// A slice's scheme is read once and then kept; whatever changes what a slice
// number shows (or what the handle may read) makes the session read it again,
// so that it answers what a new session answers.
TEST_F(KelvetSessionTest, KeptSchemesFollowEveryChangeOfTheirSlices) {
  const std::string password = "pw";
  const struct Case {
    const char* name;
    // Writes the archive; gives the slice to ask for.
    std::function<std::uint64_t(std::shared_ptr<ArchiveSession>&)> prepare;
    std::function<void(std::shared_ptr<ArchiveSession>&)> change;
    std::uint32_t before, after;  // scheme versions; 0: the scheme cannot be read
  } cases[] = {
      {"a newer backup committed",
       [](std::shared_ptr<ArchiveSession>& s) {
         CommitWithScheme(*s, kInheritanceBackup, 3);
         return kNewest;
       },
       [](std::shared_ptr<ArchiveSession>& s) { CommitWithScheme(*s, kInheritanceBackup, 5); },
       3, 5},
      {"a differential backup committed",
       [](std::shared_ptr<ArchiveSession>& s) {
         CommitWithScheme(*s, kInheritanceBackup, 3);
         return kNewest;
       },
       [](std::shared_ptr<ArchiveSession>& s) { CommitWithScheme(*s, kDifferentialBackup, 6); },
       3, 6},
      {"the backup deleted",
       [](std::shared_ptr<ArchiveSession>& s) {
         CommitWithScheme(*s, kInheritanceBackup, 3);
         return CommitWithScheme(*s, kInheritanceBackup, 5);
       },
       [](std::shared_ptr<ArchiveSession>& s) {
         SliceInfo last;
         ASSERT_TRUE(s->FindLastSlice(last));
         s->RemoveSlice(static_cast<std::uint32_t>(last.id));
       },
       5, 3},
      {"the archive deleted and made again under its name",
       [](std::shared_ptr<ArchiveSession>& s) { return CommitWithScheme(*s, kInheritanceBackup, 3); },
       [this](std::shared_ptr<ArchiveSession>& s) {
         s.reset();
         auto location = MakeLocation();
         location->DeleteArchive(u"", u"a");
         s = location->Open(u"a", u"", kOpenForWriting);
         CommitWithScheme(*s, kInheritanceBackup, 7);
       },
       3, 7},
      {"a password given to a locked archive",
       [this, password](std::shared_ptr<ArchiveSession>& s) {
         s->SetEncryptionAlgorithm("pid", Common::ConvertFromUtf8(password));
         const std::uint64_t slice = CommitWithScheme(*s, kInheritanceBackup, 4);
         s.reset();
         s = MakeLocation()->Open(u"a", u"", kOpenForWriting);  // locked
         return slice;
       },
       [password](std::shared_ptr<ArchiveSession>& s) {
         EXPECT_TRUE(s->UseEncryptionPassword("pid", Common::ConvertFromUtf8(password)));
       },
       0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Root());
    std::filesystem::create_directories(Root());
    std::shared_ptr<ArchiveSession> session = MakeLocation()->Open(u"a", u"", kOpenForWriting);
    const std::uint64_t slice = c.prepare(session);
    if (c.before == 0) {
      EXPECT_EQ(GetErrorStatus(Caught([&] { session->GetScheme(slice); })), AR_ERR_ENCRYPTED);
    } else {
      const std::shared_ptr<ArchiveScheme> first = session->GetScheme(slice);
      EXPECT_EQ(first->GetVersion(), c.before);
      EXPECT_EQ(session->GetScheme(slice), first) << "read again, not kept";
    }
    c.change(session);
    const std::shared_ptr<ArchiveScheme> after = session->GetScheme(slice);
    EXPECT_EQ(after->GetVersion(), c.after);
    EXPECT_EQ(session->GetScheme(slice), after) << "read again, not kept";
  }
}

// A read-only handle reads a scheme again once the writer of another handle
// has committed: it may have added or removed backups meanwhile.
TEST_F(KelvetSessionTest, AReadOnlyHandleReadsEverySchemeAgain) {
  auto writer = MakeSession();
  CommitWithScheme(*writer, kInheritanceBackup, 3);
  auto reading = MakeSession();
  reading->OpenArchive(AR_MODE_READONLY);  // the writer holds the file: read-only
  EXPECT_EQ(reading->GetScheme(kNewest)->GetVersion(), 3u);
  CommitWithScheme(*writer, kInheritanceBackup, 5);
  EXPECT_EQ(reading->GetScheme(kNewest)->GetVersion(), 5u);
}

// A read-only handle keeps a slice's scheme while no other handle commits, and
// reads it again once one did: the writer may have added or removed backups,
// and a removed backup's number shows the view of the backups below it.
TEST_F(KelvetSessionTest, AReadOnlyHandleKeepsASchemeUntilAnotherHandleCommits) {
  const struct Case {
    const char* name;
    bool newest;  // ask for the view of the newest backup, else for the second one
    std::function<void(ArchiveSession& writer, std::uint64_t second)> change;
    std::uint32_t after;
  } cases[] = {
      {"a newer backup committed", true,
       [](ArchiveSession& writer, std::uint64_t) { CommitWithScheme(writer, kInheritanceBackup, 6); }, 6},
      {"the backup removed", false,
       [](ArchiveSession& writer, std::uint64_t second) { writer.RemoveSlice(static_cast<std::uint32_t>(second)); },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Root());
    std::filesystem::create_directories(Root());
    auto writer = MakeSession();
    CommitWithScheme(*writer, kInheritanceBackup, 3);
    const std::uint64_t second = CommitWithScheme(*writer, kInheritanceBackup, 5);
    auto reading = MakeSession();
    reading->OpenArchive(AR_MODE_READONLY);  // the writer holds the file: read-only
    const std::uint64_t slice = c.newest ? kNewest : second;
    const std::shared_ptr<ArchiveScheme> first = reading->GetScheme(slice);
    EXPECT_EQ(first->GetVersion(), 5u);
    EXPECT_EQ(reading->GetScheme(slice), first) << "read again, not kept";
    c.change(*writer, second);
    const std::shared_ptr<ArchiveScheme> after = reading->GetScheme(slice);
    EXPECT_EQ(after->GetVersion(), c.after);
    EXPECT_EQ(reading->GetScheme(slice), after) << "read again, not kept";
  }
}

// A handle's content version stays while nothing changes and moves with every
// change of what it reads: a commit or removal by another handle, a write of
// its own (which leaves the engine's data version as it was), a change of its
// own session (a password used). A session not yet open tells none.
TEST_F(KelvetSessionTest, AContentVersionMovesWithEveryChangeOfWhatTheHandleReads) {
  const struct Case {
    const char* name;
    bool readOnly;  // the session that tells is a second, read-only one
    std::function<void(ArchiveSession& writer, ArchiveSession& told, std::uint64_t second)> change;
  } cases[] = {
      {"a backup committed by another handle", true,
       [](ArchiveSession& writer, ArchiveSession&, std::uint64_t) { CommitBackup(writer, kInheritanceBackup); }},
      {"a backup removed by another handle", true,
       [](ArchiveSession& writer, ArchiveSession&, std::uint64_t second) {
         writer.RemoveSlice(static_cast<std::uint32_t>(second));
       }},
      {"a password used by the session", true,
       [](ArchiveSession&, ArchiveSession& told, std::uint64_t) { (void)told.UseEncryptionPassword("p", u"x"); }},
      {"an item written by the handle itself, not committed", false,
       [](ArchiveSession& writer, ArchiveSession&, std::uint64_t) {
         auto root = writer.CreateItemWriter(kInheritanceBackup, MakeScheme(3));
         PutItem(*root, u"more", "{}");
       }},
      {"a backup removed by the handle itself", false,
       [](ArchiveSession& writer, ArchiveSession&, std::uint64_t second) {
         writer.RemoveSlice(static_cast<std::uint32_t>(second));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Root());
    std::filesystem::create_directories(Root());
    auto writer = MakeSession();
    CommitBackup(*writer, kInheritanceBackup);
    const std::uint64_t second = CommitBackup(*writer, kInheritanceBackup);
    std::shared_ptr<KelvetSession> told = writer;
    if (c.readOnly) {
      told = MakeSession();
      EXPECT_FALSE(told->GetContentVersion().known) << "not open yet";
      told->OpenArchive(AR_MODE_READONLY);  // the writer holds the file: read-only
    }
    const ContentVersion before = told->GetContentVersion();
    EXPECT_TRUE(before.known);
    EXPECT_EQ(told->GetContentVersion(), before) << "nothing changed";
    c.change(*writer, *told, second);
    const ContentVersion after = told->GetContentVersion();
    EXPECT_TRUE(after.known);
    EXPECT_FALSE(after == before);
  }
  EXPECT_FALSE(ContentVersion() == ContentVersion()) << "the unknown version equals none";
}

// Whether a connection has a read transaction open on the file now: a probe
// connection's exclusive lock is refused at once while one has.
bool FileIsBeingRead(const std::string& path) {
  sqlite3* probe = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int status = sqlite3_exec(probe, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (status == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(probe);
  EXPECT_TRUE(status == SQLITE_OK || status == SQLITE_BUSY) << status;
  return status == SQLITE_BUSY;
}

// A read archiver's reads under a hold share one snapshot: the file stays read
// from the first read until the hold ends, and not a moment longer. Without a
// hold, or with one taken before the archive was opened (holding never opens
// it), every read ends its own snapshot.
TEST_F(KelvetSessionTest, HeldReadsShareOneSnapshotUntilTheHoldEnds) {
  auto writer = MakeSession();
  const std::uint64_t slice = CommitWithScheme(*writer, kInheritanceBackup, 3);
  const std::string file = Root() + "/a.orkx";
  const std::shared_ptr<ArchiveLocation> location = MakeLocation();
  const auto overSession = [&] {
    auto session = MakeSession();
    session->OpenArchive(AR_MODE_READONLY);  // the writer holds the file: read-only
    return CreateReadArchiver(session, writer_);
  };
  const auto overDelayedSession = [&] {
    return CreateReadArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForReading, location, tracer_, writer_),
                              writer_);
  };
  const struct Case {
    const char* name;
    std::function<std::shared_ptr<ReadArchiver>()> make;
    bool readFirst;  // a read before the hold (opens a delayed session's archive)
    bool hold;
    bool held;
  } cases[] = {
      {"a session's reads, held", overSession, false, true, true},
      {"a session's reads, not held", overSession, false, false, false},
      {"a delayed session's reads, held once it opened the archive", overDelayedSession, true, true, true},
      {"a delayed session's reads, held before it opened the archive", overDelayedSession, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<ReadArchiver> archiver = c.make();
    SliceInfo last;
    if (c.readFirst) {
      EXPECT_TRUE(archiver->FindLastSlice(last));
    }
    ASSERT_FALSE(FileIsBeingRead(file));
    {
      const HeldReads hold = c.hold ? archiver->HoldReads() : HeldReads();
      EXPECT_TRUE(archiver->FindLastSlice(last));
      EXPECT_EQ(last.id, slice);
      EXPECT_EQ(FileIsBeingRead(file), c.held);
      EXPECT_EQ(archiver->GetScheme(slice)->GetVersion(), 3u);
      EXPECT_EQ(archiver->ListSlices(SliceQuery()).items.size(), 1u);
      EXPECT_EQ(FileIsBeingRead(file), c.held);
    }
    EXPECT_FALSE(FileIsBeingRead(file)) << "the hold ended";
  }
}

}  // namespace
}  // namespace ArchiveServer
