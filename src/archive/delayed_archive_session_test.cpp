/*
 * Runs delayed sessions against real archives made by the fixture's location and watches them from
 * outside. CountingLocation tells when and how often the archive is opened, and TraceRecorder
 * shows the log lines. Most tests write with one delayed session and read back with a second one
 * over the same location, because a committed session refuses further work. Failure paths are
 * checked by error code and, where callers may see it, by exact text.
 */
#include "archive/delayed_archive_session.h"

#include <gtest/gtest.h>

#include "archive/archive_session_test_util.h"
#include "archive/forwarding_location_test_util.h"
#include "archive/read_archiver.h"
#include "http/archive_trace_test_util.h"

namespace ArchiveServer {
namespace {

using Testing::TraceRecorder;

// Counts the opens of a location.
class CountingLocation final : public Testing::ForwardingLocation {
 public:
  using ForwardingLocation::ForwardingLocation;
  // Counts before forwarding, so an open that throws is counted too; the missing archive test
  // needs that to see its two attempts.
  std::shared_ptr<ArchiveSession> Open(const Common::UString& name, const Common::UString& folder,
                                       int writeFlag) override {
    ++opens;
    return inner_->Open(name, folder, writeFlag);
  }
  int opens = 0;
};

class DelayedArchiveSessionTest : public Testing::SessionTest {
 protected:
  // Each call makes a new, unopened session over the shared location_, so what one session commits
  // can be read through the next.
  std::shared_ptr<ArchiveSession> Delayed(int mode, const Common::UString& name = u"a") {
    return CreateDelayedArchiveSession(name, u"", mode, location_, tracer_, writer_);
  }
  int CountLines(TraceRecorder& recorder, const std::string& text) {
    int count = 0;
    // Adds the result of the comparison, 0 or 1, so a line holding the text twice still counts
    // once.
    for (const auto& line : recorder.Lines()) count += line.text.find(text) != std::string::npos;
    return count;
  }

  std::shared_ptr<CountingLocation> location_ = std::make_shared<CountingLocation>(MakeLocation());
};

TEST_F(DelayedArchiveSessionTest, OpensOnTheFirstOperationThatNeedsTheArchive) {
  TraceRecorder recorder;
  auto session = Delayed(kOpenForWriting);
  EXPECT_EQ(session->GetArchiveId(), u"a");
  // Noop reaches the real session just when it is already open, hence the count of 0 below.
  session->Noop();
  EXPECT_EQ(location_->opens, 0);
  EXPECT_EQ(session->GetMeta(MetaId::DisplayName), u"");
  // The second call must reuse the session opened by the first, which keeps the count at 1.
  EXPECT_EQ(session->GetMeta(MetaId::DisplayName), u"");
  EXPECT_EQ(location_->opens, 1);
  EXPECT_EQ(CountLines(recorder, "Opening archive session..."), 1);
  EXPECT_EQ(CountLines(recorder, "DelayedArchiveSession @"), 2);  // Created. and Opening
  session.reset();
  EXPECT_EQ(CountLines(recorder, "Destroyed."), 1);
}

TEST_F(DelayedArchiveSessionTest, TheLastBackupOfAnEmptyArchiveIsTheInvalidReader) {
  auto session = Delayed(kOpenForWriting);
  // Setting a name makes the archive exist without giving it a backup. The lookup for kNoSliceId
  // then finds none, where a missing archive would have failed at the open.
  session->SetMeta(MetaId::DisplayName, u"n");
  auto reader = session->CreateItemsReader(u"", kItemsReaderChildren, PageOffset{}, kNoSliceId, -1, false, false);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->IsValid());
  const Common::Error error = Caught([&] { reader->MoveNext(); });
  EXPECT_EQ(error.GetCode(), kErrorNoBackups);
  EXPECT_EQ(Text(error), "There is no backups in archive. ");
  // This text lacks the period and space that MoveNext's has, so the two comparisons are not
  // interchangeable.
  EXPECT_EQ(Text(Caught([&] { reader->GetItemPath(); })), "There is no backups in archive");
  const Common::Error offset = Caught([&] {
    PageOffset out;
    reader->GetPageOffset(out);
  });
  EXPECT_EQ(offset.GetCode(), kErrorNotSupported);
}

TEST_F(DelayedArchiveSessionTest, AMissingArchiveHasNoLastSliceButFailsOtherOperations) {
  TraceRecorder recorder;
  auto session = Delayed(kOpenForReading, u"missing");
  SliceInfo last;
  // The open fails inside FindLastSlice, which turns just that error into false; GetMeta below
  // lets the same error through.
  EXPECT_FALSE(session->FindLastSlice(last));
  EXPECT_EQ(CountLines(recorder, "Unable to get last slice."), 1);
  EXPECT_EQ(Caught([&] { session->GetMeta(MetaId::DeviceId); }).GetCode(), kErrorArchiveNotFound);
  // Failed opens are not kept: each call tries again.
  EXPECT_EQ(location_->opens, 2);
}

TEST_F(DelayedArchiveSessionTest, ACommittedSessionIsClosedForGood) {
  auto session = Delayed(kOpenForWriting);
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  PutItem(*root, u"x", "{}");
  root.reset();
  session->Commit();
  const Common::Error error = Caught([&] { session->ListSlices(SliceQuery{}); });
  EXPECT_EQ(error.GetCode(), kErrorSessionClosed);
  EXPECT_EQ(Text(error), "Backup session is already closed.");
  session->Commit();  // does nothing
  // Neither Noop nor GetArchiveId asks for the real session, so both still work where ListSlices
  // throws.
  session->Noop();
  EXPECT_EQ(session->GetArchiveId(), u"a");

  // Closing belongs to the one session object, not to the archive: a new session over the same
  // location opens it again.
  auto reading = Delayed(kOpenForReading);
  SliceInfo last;
  ASSERT_TRUE(reading->FindLastSlice(last));
  EXPECT_TRUE(last.committed);
}

TEST_F(DelayedArchiveSessionTest, AFailedCommitCanBeRetried) {
  // A location whose session fails its first commit (as on a full disk).
  class FailingOnce final : public ArchiveSession {
   public:
    explicit FailingOnce(std::shared_ptr<ArchiveSession> inner) : inner_(std::move(inner)) {}
    Common::UString GetArchiveId() override { return inner_->GetArchiveId(); }
    std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t id) override { return inner_->GetScheme(id); }
    std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& p, std::uint32_t k, const PageOffset& o,
                                                   std::uint64_t s, std::int32_t d, bool a, bool b) override {
      return inner_->CreateItemsReader(p, k, o, s, d, a, b);
    }
    std::shared_ptr<ItemWriter> CreateItemWriter(int t, const std::shared_ptr<ArchiveScheme>& s) override {
      return inner_->CreateItemWriter(t, s);
    }
    std::shared_ptr<ItemWriter> CreateItemWriter(int t, const std::shared_ptr<ArchiveScheme>& s,
                                                 std::uint64_t c) override {
      return inner_->CreateItemWriter(t, s, c);
    }
    SliceList ListSlices(const SliceQuery& q) override { return inner_->ListSlices(q); }
    bool FindLastSlice(SliceInfo& i) override { return inner_->FindLastSlice(i); }
    bool FindOpenedSlice(SliceInfo& i) override { return inner_->FindOpenedSlice(i); }
    void RemoveSlice(std::uint32_t id) override { inner_->RemoveSlice(id); }
    Common::UString GetMeta(MetaId id) override { return inner_->GetMeta(id); }
    void SetMeta(MetaId id, const Common::UString& v) override { inner_->SetMeta(id, v); }
    bool GetEncryptionAlgorithm() override { return inner_->GetEncryptionAlgorithm(); }
    void SetEncryptionAlgorithm(const std::string& i, const Common::UString& p) override {
      inner_->SetEncryptionAlgorithm(i, p);
    }
    bool UseEncryptionPassword(const std::string& i, const Common::UString& p) override {
      return inner_->UseEncryptionPassword(i, p);
    }
    void SetEncryptionPassword(const std::string& i, const Common::UString& p) override {
      inner_->SetEncryptionPassword(i, p);
    }
    void Noop() override {}
    // Goes through the timed overload so that both forms of commit share one failure count.
    void Commit() override { Commit(0); }
    void Commit(std::uint64_t t) override {
      // failures_ starts at 1: the first commit sees 1, throws and leaves 0; the second sees 0 and
      // goes on to the real session.
      if (failures_-- > 0) Common::ThrowError(MakeStatusError(kErrorQuotaExceeded, "disk full", 0, ERROR_LOCATION));
      inner_->Commit(t);
    }

   private:
    std::shared_ptr<ArchiveSession> inner_;
    int failures_ = 1;
  };
  class Location final : public Testing::ForwardingLocation {
   public:
    using ForwardingLocation::ForwardingLocation;
    std::shared_ptr<ArchiveSession> Open(const Common::UString& n, const Common::UString& f, int w) override {
      // Each open gets a new wrapper with its own failure count. The retry can succeed only if the
      // delayed session kept the wrapper it had, since a reopened one would fail once more.
      return std::make_shared<FailingOnce>(inner_->Open(n, f, w));
    }
  };

  // Built directly because Delayed would use the counting location_ instead of the failing one.
  auto session = CreateDelayedArchiveSession(u"a", u"", kOpenForWriting, std::make_shared<Location>(MakeLocation()),
                                             tracer_, writer_);
  auto root = session->CreateItemWriter(kDifferentialBackup, scheme_);
  PutItem(*root, u"x", "{}");
  root.reset();
  EXPECT_EQ(Caught([&] { session->Commit(); }).GetCode(), kErrorQuotaExceeded);
  // Still usable: the backup is there, and the commit goes through now.
  SliceInfo opened;
  // An operation that needs the archive works here, which shows that the failed commit did not set
  // closed_. The id it returns is compared with the committed backup's below.
  ASSERT_TRUE(session->FindOpenedSlice(opened));
  session->Commit();
  EXPECT_EQ(Caught([&] { session->FindOpenedSlice(opened); }).GetCode(), kErrorSessionClosed);
  // Reads through location_, not the failing location, so the test depends on both MakeLocation
  // calls reaching the same archives.
  auto reading = Delayed(kOpenForReading);
  SliceInfo last;
  ASSERT_TRUE(reading->FindLastSlice(last));
  EXPECT_EQ(last.id, opened.id);
  EXPECT_TRUE(last.committed);
}

TEST_F(DelayedArchiveSessionTest, AReaderKeepsTheArchiveOpenAfterTheSessionIsGone) {
  {
    // The writing session is committed and destroyed at the end of this block, so the reader below
    // cannot be leaning on it.
    auto writing = Delayed(kOpenForWriting);
    auto root = writing->CreateItemWriter(kInheritanceBackup, scheme_);
    PutItem(*root, u"x", "{\"v\":1}", "bytes");
    root.reset();
    writing->Commit();
  }
  auto archiver = CreateReadArchiver(Delayed(kOpenForReading), writer_);
  // kNoSliceId makes the delayed session look up the last backup and open the item in it, giving a
  // reader that holds the real session through its deleter.
  auto reader = archiver->CreateItemsReader(u"x", kItemsReaderSingle, PageOffset{}, kNoSliceId, -1, false, false);
  // Drops the archiver while the reader is still unread; without the session held in the reader's
  // deleter, ReadItem below would have no open archive behind it.
  archiver.reset();
  ASSERT_TRUE(reader->IsValid());
  EXPECT_EQ(ReadItem(*reader), std::make_pair(std::string("{\"v\":1}"), std::string("bytes")));
  // The archive is still held by the reader: a new open shares that session.
  auto again = location_->Open(u"a", u"", kOpenForReading);
  // The reader's end releases its own hold on the session, and the call below shows that `again`
  // can still use the archive.
  reader.reset();
  EXPECT_EQ(again->GetMeta(MetaId::DisplayName), u"");
}

TEST_F(DelayedArchiveSessionTest, AReadArchiverOpensNothingUntilUsed) {
  TraceRecorder recorder;
  auto archiver = CreateReadArchiver(Delayed(kOpenForReading, u"missing"), writer_);
  // The name of a missing archive can be asked for because the delayed session answers it without
  // opening.
  EXPECT_EQ(archiver->GetArchiveId(), u"missing");
  SliceInfo last;
  // The archiver passes on the delayed session's answer, so a missing archive again reads as
  // having no last backup, while the two calls below report kErrorArchiveNotFound.
  EXPECT_FALSE(archiver->FindLastSlice(last));
  EXPECT_EQ(Caught([&] { archiver->ListSlices(SliceQuery{}); }).GetCode(), kErrorArchiveNotFound);
  EXPECT_EQ(Caught([&] { archiver->GetMeta(MetaId::DeviceId); }).GetCode(), kErrorArchiveNotFound);
  archiver.reset();
  EXPECT_EQ(CountLines(recorder, "ReadArchiver @"), 2);
  EXPECT_EQ(CountLines(recorder, "Created."), 2);  // the archiver and its delayed session
}

}  // namespace
}  // namespace ArchiveServer
