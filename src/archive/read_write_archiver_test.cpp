/*
 * Checks copying items into a backup and the archiver's backup operations against an archive that
 * is written and then read back. In-memory readers are the input: they go to CopyItem or to an
 * archiver's operations, the backup is committed, and a new reader on the same location shows what
 * was stored. The fixture gives each archiver and reader a session of its own, so what one leaves
 * to the next passes through the archive, and Close(true) has to come before a reader is expected
 * to see the data. Other checks ask the archiver itself, for written ranges, its modified state,
 * trace lines and errors.
 */
#include "archive/read_write_archiver.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <random>

#include "archive/archive_session_test_util.h"
#include "archive/delayed_archive_session.h"
#include "concurrency/string_buffer_test_util.h"
#include "http/archive_trace_test_util.h"

namespace ArchiveServer {
namespace {

using Testing::TraceRecorder;
using namespace std::string_literals;

// A reader over properties and streams held in memory; it records the sizes
// asked of its streams.
class MemoryReader final : public DataReader {
 public:
  MemoryReader(Json::Value properties, std::map<std::uint8_t, std::string> streams)
      : properties_(std::move(properties)), streams_(std::move(streams)) {}

  void ReadProperties(Json::Value& properties) override { properties = properties_; }
  const Json::Value* HeldProperties() override { return holds ? &properties_ : nullptr; }
  std::vector<std::uint8_t> GetStreamIds() override {
    std::vector<std::uint8_t> ids;
    for (const auto& [id, data] : streams_) ids.push_back(id);
    // Ids in `missing` are listed like real streams but have no data behind them, so opening one
    // gives null.
    for (std::uint8_t id : missing) ids.push_back(id);
    return ids;
  }
  StreamRanges GetStreamRanges(std::uint8_t) override { return {}; }
  std::pair<std::uint64_t, std::uint64_t> GetMemoryUsage() override { return {0, 0}; }
  // The stream keeps references to the map entry and to `reads`, so the reader has to outlive the
  // stream.
  std::unique_ptr<InputStream> GetReadStream(std::uint8_t id, const StreamRanges&) override {
    auto found = streams_.find(id);
    if (found == streams_.end()) return nullptr;
    return std::make_unique<Stream>(found->second, reads);
  }

  std::vector<std::uint8_t> missing;
  std::vector<std::uint64_t> reads;  // the sizes handed out
  bool holds = false;                // hands out its properties without a copy

 private:
  class Stream final : public InputStream {
   public:
    Stream(const std::string& data, std::vector<std::uint64_t>& reads) : data_(data), reads_(reads) {}
    // At the end offset_ equals the size, where substr gives an empty string instead of throwing.
    // The last call therefore returns an empty buffer, not null, and records a 0 in `reads`.
    std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t maxSize) override {
      const std::string piece = data_.substr(offset_, maxSize);
      offset_ += piece.size();
      reads_.push_back(piece.size());
      return std::make_unique<AppBackup::Testing::StringBuffer>(piece);
    }
    std::uint64_t GetSize() override { return data_.size(); }

   private:
    const std::string& data_;
    std::vector<std::uint64_t>& reads_;
    std::size_t offset_ = 0;
  };

  Json::Value properties_;
  std::map<std::uint8_t, std::string> streams_;
};

Json::Value Object(const char* key, int value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

// The fixed seed gives the same bytes in each run, so a failure can be repeated.
std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

class ReadWriteArchiverTest : public Testing::SessionTest {
 protected:
  // Each call makes a new session on archive "a". Without a location it takes location_ as it is
  // at that moment, which matters where a test replaces it.
  std::shared_ptr<ReadWriteArchiver> Archiver(std::unique_ptr<BackupActions> policy,
                                              std::shared_ptr<ArchiveLocation> location = nullptr) {
    if (!location) location = location_;
    return CreateReadWriteArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForWriting, location, tracer_, writer_),
                                   std::move(policy), scheme_, tracer_);
  }
  std::shared_ptr<ReadArchiver> Reader(std::shared_ptr<ArchiveLocation> location = nullptr) {
    if (!location) location = location_;
    return CreateReadArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForReading, location, tracer_, writer_),
                              writer_);
  }
  static std::shared_ptr<MemoryReader> Data(Json::Value properties, std::map<std::uint8_t, std::string> streams = {}) {
    return std::make_shared<MemoryReader>(std::move(properties), std::move(streams));
  }
  // The keys of the children of the path in the last backup.
  static std::vector<std::string> Children(ReadArchiver& archiver, const Common::UString& path) {
    // The keys are whole item paths: the child of "a" comes back as "a/b", not "b".
    std::vector<std::string> keys;
    auto reader = archiver.CreateItemsReader(path, kItemsReaderChildren, PageOffset{}, kNoSliceId, -1, false, false);
    for (; reader->IsValid(); reader->MoveNext()) keys.push_back(Common::ConvertToUtf8(reader->GetItemPath()));
    return keys;
  }

  std::shared_ptr<ArchiveLocation> location_ = MakeLocation();
};

TEST_F(ReadWriteArchiverTest, CopyItemReadsAMebibyteAtATime) {
  auto session = MakeSession();
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  // 2621440 bytes: two full pieces of 1048576, a rest of 524288, and one more read that finds the
  // end and is recorded as 0.
  const std::string data = RandomBytes(2 * 1048576 + 524288);
  auto reader = Data(Json::Value(), {{0, data}});
  auto child = root->AddItem(u"big");
  CopyItem(*reader, *child);
  EXPECT_EQ(reader->reads, (std::vector<std::uint64_t>{1048576, 1048576, 524288, 0}));
  child->Complete();

  // Nothing at all for a reader without properties and streams: no stream is made.
  auto empty = Data(Json::Value());
  auto plain = root->AddItem(u"plain");
  CopyItem(*empty, *plain);
  plain->Complete();
  // The child writers are released before the root writer, and all of them before the commit.
  child.reset();
  plain.reset();
  root.reset();
  session->Commit();
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));
  auto items = session->CreateItemsReader(u"plain", kItemsReaderSingle, PageOffset{}, last.id, -1, false, false);
  // The properties stream is listed among the ids as well, so an empty list shows that neither it
  // nor a data stream was made.
  EXPECT_TRUE(items->CreateReader()->GetStreamIds().empty());

  auto missing = Data(Json::Value());
  // Stream 7 is announced but opens as null; CopyItem has to report that with the stream's id
  // instead of storing an item that lacks it.
  missing->missing = {7};
  auto writer = session->CreateItemWriter(kDifferentialBackup, scheme_)->AddItem(u"m");
  const Common::Error error = Caught([&] { CopyItem(*missing, *writer); });
  EXPECT_EQ(error.GetCode(), kErrorItemQuery);
  EXPECT_EQ(Text(error), "Failed to read blob from stream 7.");
}

// Properties reach the item the same whether the reader holds them or reads
// them; null ones make no properties stream.
TEST_F(ReadWriteArchiverTest, CopyItemWritesHeldAndReadPropertiesAlike) {
  Json::Value object;
  object["name"] = "Anna";
  object["size"] = 3;
  const struct {
    const char16_t* path;
    bool holds;
    Json::Value properties;
  } cases[] = {{u"read", false, object}, {u"held", true, object}, {u"held-null", true, Json::Value()}};
  auto session = MakeSession();
  auto root = session->CreateItemWriter(kInheritanceBackup, scheme_);
  for (const auto& c : cases) {
    auto reader = Data(c.properties);
    // With `holds` set the properties are available by pointer from HeldProperties; otherwise that
    // gives null and ReadProperties has to supply a copy.
    reader->holds = c.holds;
    auto child = root->AddItem(c.path);
    CopyItem(*reader, *child);
    child->Complete();
  }
  root.reset();
  session->Commit();
  SliceInfo last;
  ASSERT_TRUE(session->FindLastSlice(last));
  for (const auto& c : cases) {
    auto items = session->CreateItemsReader(c.path, kItemsReaderSingle, PageOffset{}, last.id, -1, false, false);
    ASSERT_TRUE(items->IsValid()) << Common::ConvertToUtf8(c.path);
    const std::shared_ptr<DataReader> data = items->CreateReader();
    // Null properties are checked through the missing stream; there is nothing to compare, so the
    // case ends here.
    if (c.properties.isNull()) {
      EXPECT_TRUE(data->GetStreamIds().empty());
      continue;
    }
    Json::Value stored;
    data->ReadProperties(stored);
    EXPECT_EQ(stored, c.properties) << Common::ConvertToUtf8(c.path);
  }
}

TEST_F(ReadWriteArchiverTest, PoliciesRefuseWhatTheirBackupCannotHold) {
  // One archiver serves all three refusals and is then committed, so a refusal must leave it
  // usable.
  auto inheritance = Archiver(CreateInheritanceBackupActions());
  const struct {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { inheritance->Update(u"x", Data(Object("a", 1)), true); },
       "Update operation is not supported in inheritance backup scheme."},
      {[&] { inheritance->Delete(u"x"); }, "Delete operation is not supported in inheritance backup scheme."},
      {[&] {
         // DeleteStream takes its stream ids from the reader; the data behind them is left empty.
         inheritance->DeleteStream(u"x", Data(Json::Value(), {{0, ""}}));
       },
       "Delete stream operation is not supported in inheritance backup scheme."},
  };
  for (const auto& c : cases) {
    const Common::Error error = Caught(c.call);
    EXPECT_EQ(error.GetCode(), kErrorNotSupported);
    EXPECT_EQ(Text(error), c.text);
  }
  inheritance->Close(true);
  auto reader = Reader();
  // The refused calls left no "x" behind, while the backup itself was committed with its
  // ".version" item.
  EXPECT_EQ(Children(*reader, u""), std::vector<std::string>{".version"});

  auto differential = Archiver(CreateDifferentialBackupActions());
  const Common::Error error = Caught([&] { differential->Link(u"x", kNoSliceId); });
  EXPECT_EQ(error.GetCode(), kErrorNotSupported);
  EXPECT_EQ(Text(error), "Link operation is not supported in differential backup scheme.");
}

// Written ranges are kept by path and stream id: a truncation clips them,
// deleting a stream forgets it, deleting an item forgets it and the items
// below it, not a sibling whose name starts alike.
TEST_F(ReadWriteArchiverTest, WrittenRangesFollowTruncationsAndDeletions) {
  auto archiver = Archiver(CreateDifferentialBackupActions());
  // "a" has two streams to tell ids apart, "a/b" lies below it, and "ab" shares only the first
  // letters of its path.
  const std::vector<std::pair<const char16_t*, std::uint8_t>> streams = {
      {u"a", 0}, {u"a", 1}, {u"a/b", 0}, {u"ab", 0}, {u"c", 0}};
  for (const auto& [path, id] : streams) {
    archiver->Put(path, Data(Object("v", 1), {{id, "0123456789"}}), false);
    // Ranges are offset and length: these two cover bytes 0 to 3 and 6 to 9 and leave 4 and 5
    // open.
    archiver->NoteWrittenRange(path, id, {0, 4});
    archiver->NoteWrittenRange(path, id, {6, 4});
  }
  archiver->NoteWrittenRange(u"a", 0, {4, 2});  // joins the two
  // A size of 7 leaves {0, 4} alone and cuts {6, 4} down to {6, 1}, since only byte 6 is still
  // inside the stream.
  archiver->SetStreamSize(u"c", 0, 7);
  // Only stream 1 is named by the reader, so the ranges of stream 0 of "a" must stay.
  archiver->DeleteStream(u"a", Data(Json::Value(), {{1, ""}}));
  archiver->Delete(u"a/b");
  const struct {
    const char16_t* path;
    std::uint8_t id;
    std::optional<StreamRanges> ranges;
  } cases[] = {
      {u"a", 0, StreamRanges{{0, 10}}},
      {u"a", 1, std::nullopt},
      {u"a", 2, std::nullopt},
      {u"a/b", 0, std::nullopt},
      {u"ab", 0, StreamRanges{{0, 4}, {6, 4}}},
      {u"c", 0, StreamRanges{{0, 4}, {6, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiver->GetWrittenRanges(c.path, c.id), c.ranges) << Common::ConvertToUtf8(c.path) << "#" << int{c.id};
  }
  // "ab" must survive this: a path counts as below "a" only when a "/" follows, not when its text
  // merely starts with "a".
  archiver->Delete(u"a");
  EXPECT_EQ(archiver->GetWrittenRanges(u"a", 0), std::nullopt);
  EXPECT_NE(archiver->GetWrittenRanges(u"ab", 0), std::nullopt);
}

TEST_F(ReadWriteArchiverTest, APutWithoutPropertiesKeepsTheStoredOnes) {
  auto archiver = Archiver(CreateDifferentialBackupActions());
  archiver->Put(u"x", Data(Object("kept", 1), {{0, "first"}}), false);
  // The null properties mean "leave them as they are", not "clear them"; the call only adds stream
  // 1 to the item that the first Put left incomplete.
  archiver->Put(u"x", Data(Json::Value(), {{1, "second"}}), true);
  archiver->Close(true);
  auto reader = Reader();
  auto items = reader->CreateItemsReader(u"x", kItemsReaderSingle, PageOffset{}, kNoSliceId, -1, false, false);
  ASSERT_TRUE(items->IsValid());
  auto data = items->CreateReader();
  Json::Value properties;
  data->ReadProperties(properties);
  EXPECT_EQ(properties, Object("kept", 1));
  // Stream 0 of the first Put, stream 1 of the second and the kept properties stream all belong to
  // one item.
  EXPECT_EQ(data->GetStreamIds(), (std::vector<std::uint8_t>{0, 1, kPropertiesStreamId}));
}

TEST_F(ReadWriteArchiverTest, DifferentialDeletesAndInheritanceLinks) {
  auto first = Archiver(CreateInheritanceBackupActions());
  first->Put(u"a", Data(Object("v", 1)), true);
  first->Put(u"a/b", Data(Object("v", 2)), true);
  // "a/b/c" is the item linked later; its properties and stream 0 are what the link has to lead
  // back to.
  first->Put(u"a/b/c", Data(Object("v", 3), {{0, "c0"}, {3, "c3"}}), true);
  first->Put(u"d", Data(Object("v", 4)), true);
  first->Close(true);

  // An inheritance backup that only links a/b/c: a/b is added and a/b/c refers
  // to the previous backup.
  auto second = Archiver(CreateInheritanceBackupActions());
  second->Link(u"a/b/c", kNoSliceId);
  second->Close(true);
  auto reader = Reader();
  // The full slice holds only what it added: not a, nor d.
  EXPECT_EQ(Children(*reader, u""), std::vector<std::string>{".version"});
  // "a/b" is found under "a" although "a" itself is not among the root's children in this slice.
  EXPECT_EQ(Children(*reader, u"a"), std::vector<std::string>{"a/b"});
  EXPECT_EQ(Children(*reader, u"a/b"), std::vector<std::string>{"a/b/c"});
  auto c = reader->CreateItemsReader(u"a/b/c", kItemsReaderSingle, PageOffset{}, kNoSliceId, -1, false, false);
  // The second backup was given no data for this item, so both values can only come from the first
  // one through the link.
  EXPECT_EQ(ReadItem(*c), std::make_pair(std::string("{\"v\":3}"), std::string("c0")));

  // A differential backup over it: a deletion and emptied streams.
  auto third = Archiver(CreateDifferentialBackupActions());
  third->Delete(u"a/b");
  EXPECT_TRUE(third->IsModified());
  // The item lies below the "a/b" just deleted. Emptying its streams must not bring "a/b" back
  // among the children of "a".
  third->DeleteStream(u"a/b/c", Data(Json::Value(), {{0, ""}, {3, ""}}));
  third->Close(true);
  reader = Reader();
  EXPECT_EQ(Children(*reader, u"a"), std::vector<std::string>{});
}

TEST_F(ReadWriteArchiverTest, TheBackupStartsOnceOnTheFirstOperation) {
  // The recorder is in place before the archiver exists, so the first start is among its lines.
  TraceRecorder recorder;
  auto archiver = Archiver(CreateDifferentialBackupActions());
  EXPECT_FALSE(archiver->IsModified());
  // Counts over the whole test so far: a later value of 2 means one start since the value of 1.
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : recorder.Lines(kArchiveTraceFacility)) n += line.text.find(text) != std::string::npos;
    return n;
  };
  // A DeleteStream, here with no stream ids at all, must not make the archiver count as modified.
  archiver->DeleteStream(u"x", Data(Json::Value()));
  EXPECT_FALSE(archiver->IsModified());
  archiver->Put(u"x", Data(Object("a", 1)), true);
  archiver->Put(u"y", Data(Object("a", 2)), true);
  EXPECT_TRUE(archiver->IsModified());
  EXPECT_EQ(count("ReadWriteArchiverImpl::EnsureBackupStarted entered."), 1);
  // Three operations ran up to here, yet the start was entered and left once; the later ones reuse
  // the slice and root writer.
  EXPECT_EQ(count("ReadWriteArchiverImpl::EnsureBackupStarted exited."), 1);

  SliceInfo first;
  ASSERT_TRUE(archiver->FindOpenedSlice(first));
  // Without commit the slice stays open; the next operation starts again.
  archiver->Close(false);
  EXPECT_EQ(count("ReadWriteArchiverImpl::Close called withCommit=0."), 1);
  // Closing without commit does not reset the modified state, which covers the time since the
  // archiver was created.
  EXPECT_TRUE(archiver->IsModified());
  archiver->Put(u"z", Data(Object("a", 3)), true);
  EXPECT_EQ(count("ReadWriteArchiverImpl::EnsureBackupStarted entered."), 2);
  archiver->Close(true);
  // After a commit nothing is started again: the operation fails, unlike the Put that followed
  // Close(false).
  const Common::Error error = Caught([&] { archiver->Put(u"w", Data(Object("a", 4)), true); });
  EXPECT_EQ(error.GetCode(), kErrorSessionClosed);
  EXPECT_EQ(Text(error), "Backup session is already closed.");
}

TEST_F(ReadWriteArchiverTest, AFailedStartIsTriedAgainByTheNextOperation) {
  // The archive is held read-only by a writer elsewhere: starting fails.
  auto holder = api_->CreateArchive();
  // Holds the file of archive "a" open for appending, so the archiver cannot open it for writing.
  ASSERT_EQ(holder->Open(*directory_, "a.orkx", AR_MODE_APPEND), 0);
  auto archiver = Archiver(CreateDifferentialBackupActions());
  EXPECT_EQ(GetErrorStatus(Caught([&] { archiver->Put(u"x", Data(Object("a", 1)), true); })), AR_ERR_LOCKED);
  // Releases the lock. The same archiver is used on, which shows that the failed start left no
  // half-made state that blocks a second try.
  holder.reset();
  archiver->Put(u"x", Data(Object("a", 1)), true);
  archiver->Close(true);
  EXPECT_EQ(Children(*Reader(), u""), (std::vector<std::string>{".version", "x"}));
}

TEST_F(ReadWriteArchiverTest, ACommittedBackupReadsBackByteExactAfterEverythingWasClosed) {
  // The 17 extra bytes make the last piece a short one: three reads of a mebibyte, then 17 bytes.
  const std::string big = RandomBytes(3 * 1048576 + 17);
  // The s suffix keeps the text behind the zero byte, 13 characters in all; a plain literal would
  // end after "tiny ".
  const std::string small = "tiny \0 binary"s;
  {
    auto archiver = Archiver(CreateInheritanceBackupActions());
    archiver->SetMeta(MetaId::DisplayName, u"phone");
    archiver->Put(u"photos", Data(Object("n", 1)), true);
    archiver->Put(u"photos/P1", Data(Object("id", 1), {{0, big}, {4, small}}), true);
    archiver->Close(true);
  }
  // Dropped from the user to the used: the location, then the directory, then the engine
  // interface, with the archiver already gone at the end of the block above.
  location_.reset();
  directory_.reset();
  api_.reset();

  // A new engine process, a new location, a new session.
  vqn_process* process = nullptr;
  ASSERT_EQ(vqn_process_alloc(&process), 0);
  api_ = Kelvet::Remote::Api::Create(Kelvet::CreateErrorFactory(), process);
  // Reader() falls back to location_, which was reset above, so it has to be set again before the
  // next call.
  location_ = MakeLocation();
  auto reader = Reader();
  EXPECT_EQ(reader->GetMeta(MetaId::DisplayName), u"phone");
  auto items = reader->CreateItemsReader(u"photos/P1", kItemsReaderSingle, PageOffset{}, kNoSliceId, -1, false, false);
  ASSERT_TRUE(items->IsValid());
  auto data = items->CreateReader();
  auto readStream = [&](std::uint8_t id) {
    std::string out;
    auto in = data->GetReadStream(id, {});
    // Stops at null as well as at an empty buffer, since a stream may mark its end with an empty
    // one.
    while (auto buffer = in->Read(1 << 20)) {
      if (buffer->GetDataSize() == 0) break;
      out.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
    }
    return out;
  };
  // Compared by == so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(readStream(0) == big);
  EXPECT_EQ(readStream(4), small);
  // The item readers are let go before the archive is opened for writing again.
  items.reset();
  data.reset();

  // A differential backup over it shows the whole view.
  auto differential = Archiver(CreateDifferentialBackupActions());
  differential->Put(u"photos/P2", Data(Object("id", 2)), true);
  differential->Close(true);
  reader = Reader();
  // P1 comes from the first backup and P2 from the differential one: the reader merges both slices
  // into one view.
  EXPECT_EQ(Children(*reader, u"photos"), (std::vector<std::string>{"photos/P1", "photos/P2"}));
  SliceList slices = reader->ListSlices(SliceQuery{});
  ASSERT_EQ(slices.items.size(), 2u);
}

}  // namespace
}  // namespace ArchiveServer
