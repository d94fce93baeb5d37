/*
 * Writes objects through the mapping into an archive and reads them back through an archiver and
 * the resource functions. The fixture fixes the scheme version, 3 by default and 1 in
 * VersionOneTest, and opens the same archive "a" on one location for each writer and reader. The
 * tests therefore close a backup with Close(true) before a Reader or the next Archiver looks at
 * it. HoldWatchingArchiver wraps a reader to show how a listing groups its reads, and
 * ExpectJsonDataAsGetJson compares two ways of reading one object.
 */
#include "archive/object_mapping.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "archive/archive_session_test_util.h"
#include "archive/archived_objects.h"
#include "archive/chunked_stream.h"
#include "archive/delayed_archive_session.h"
#include "archive/memory_data_reader_test_util.h"
#include "archive/resource_links.h"
#include "archive/scheme_storage.h"
#include "http/escape_item_id.h"

namespace ArchiveServer::Scheme {
namespace {

using Http::Hypermedia::Link;

// A text that does not parse is reported with its content, but the function still returns, so the
// calling test goes on with whatever the value then holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

// Sets the data only, as a request would: links and embedded objects of the resource are what the
// mapping has to add.
Resource Object(const std::string& json) {
  Resource resource;
  resource.data = Parse(json);
  return resource;
}

std::string ReadAll(InputStream& stream) {
  std::string out;
  // Reads 4 bytes at a time, so that longer data takes several reads and the stream has to keep
  // its position. Both a null and an empty buffer end the loop.
  while (auto buffer = stream.Read(4)) {
    if (buffer->GetDataSize() == 0) break;
    out.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
  }
  return out;
}

class ObjectMappingTest : public Testing::SessionTest {
 protected:
  explicit ObjectMappingTest(std::uint32_t version = 3) {
    // Loads just the one version under its name, "v3" for 3, and takes it from the resulting map.
    // Both steps use the same number, so they cannot drift apart.
    scheme_ = FindArchiveScheme(LoadArchiveSchemes({"v" + std::to_string(version)}), version);
    location_ = MakeLocation();
  }

  // Each call makes a new archiver with a session of its own, but on the shared location and the
  // same archive name. That is how a test makes several backups of one archive, one after the
  // other. With inheritance the backup does not build on the previous one, and an item of that one
  // has to be referred to with kBackupLink.
  std::shared_ptr<ReadWriteArchiver> Archiver(bool inheritance = false) {
    return CreateReadWriteArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForWriting, location_, tracer_, writer_),
                                   inheritance ? CreateInheritanceBackupActions() : CreateDifferentialBackupActions(),
                                   scheme_, tracer_);
  }
  std::shared_ptr<ReadArchiver> Reader() {
    return CreateReadArchiver(CreateDelayedArchiveSession(u"a", u"", kOpenForReading, location_, tracer_, writer_),
                              writer_);
  }
  // The keys below a storage path in a slice of the archiver.
  static std::vector<std::string> Children(ReadArchiver& archiver, const std::string& path,
                                           std::uint64_t slice = kNoSliceId) {
    std::vector<std::string> keys;
    auto reader = archiver.CreateItemsReader(Common::ConvertFromUtf8(path), kItemsReaderChildren, PageOffset{}, slice,
                                             -1, false, false);
    // The keys are full storage paths, not ids, and come in the order in which the reader walks
    // them.
    for (; reader->IsValid(); reader->MoveNext()) keys.push_back(Common::ConvertToUtf8(reader->GetItemPath()));
    return keys;
  }
  static std::vector<std::string> OwnLinks(const std::vector<Resource>& resources) {
    std::vector<std::string> links;
    for (const Resource& resource : resources) links.push_back(resource.link);
    return links;
  }

  std::shared_ptr<ArchiveLocation> location_;
};

TEST_F(ObjectMappingTest, ACollectionIsStoredAndReadBackPageByPage) {
  auto archiver = Archiver();
  std::vector<Resource> events = {Object(R"({"id": "E1", "v": 1})"), Object(R"({"id": "x y", "v": 3})"),
                                  Object(R"({"id": "E2", "v": 2})")};
  PutJsonCollection(*archiver, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId, events);
  const std::string escaped = Http::EscapeItemId("x y");
  // The answers stay in the order of the request, with the id escaped in the link.
  EXPECT_EQ(OwnLinks(events), (std::vector<std::string>{"E1/", escaped + "/", "E2/"}));
  archiver->Close(true);

  auto reader = Reader();
  // The stored keys are sorted, so E2 now comes before the escaped id although it was written
  // last. They also lack the "mobile/" of the REST path.
  EXPECT_EQ(Children(*reader, "calendars/A/calendars/C1/events"),
            (std::vector<std::string>{"calendars/A/calendars/C1/events/E1", "calendars/A/calendars/C1/events/E2",
                                      "calendars/A/calendars/C1/events/" + escaped}));
  std::vector<Resource> page;
  PageOffset offset;
  // The limit of 2 leaves one object over, and offset is set to the key of that object, the first
  // one not listed.
  ReadCollectionPage(*reader, "mobile/calendars/A/calendars/C1/events", "", false, false, kNoSliceId, 2, offset, page);
  EXPECT_EQ(OwnLinks(page), (std::vector<std::string>{"E1/", "E2/"}));
  EXPECT_EQ(page[1].data, Parse(R"({"id": "E2", "v": 2})"));
  EXPECT_EQ(offset.key, "calendars/A/calendars/C1/events/" + escaped);

  // The offset of the first page is handed in again and the listing goes on at its key. The page
  // vector is reused as well: one object in it shows that a call replaces the former content.
  ReadCollectionPage(*reader, "mobile/calendars/A/calendars/C1/events", "", false, true, kNoSliceId, 2, offset, page);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].data["id"], "x y");
  EXPECT_EQ(page[0].link, escaped + "/?show_changes=true");
  // An empty key says that no page follows.
  EXPECT_EQ(offset.key, "");

  std::vector<Resource> all;
  ReadCollectionResources(*reader, "mobile/calendars/A/calendars/C1/events", "", false, false, kNoSliceId, all);
  EXPECT_EQ(all.size(), 3u);

  // An order nobody indexes: refused for a page, ignored for a collection
  // without indexes.
  const Common::Error error = Caught([&] {
    ReadCollectionPage(*reader, "mobile/calendars/A/calendars/C1/events", "v", false, false, kNoSliceId, 2, offset,
                       page);
  });
  EXPECT_EQ(error.GetCode(), kErrorIndexNotFound);
  EXPECT_EQ(Text(error),
            "Index for order_by parameter 'v' not found for item at path 'calendars/A/calendars/C1/events'");
  ReadCollectionResources(*reader, "mobile/calendars/A/calendars/C1/events", "v", false, false, kNoSliceId, all);
  // Still 3 and not 6, since the vector is filled anew on each call.
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(ObjectMappingTest, APageHoldsAtMostAPositiveLimitAndANegativeOneListsAll) {
  auto archiver = Archiver();
  std::vector<Resource> events = {Object(R"({"id": "E1"})"), Object(R"({"id": "E2"})"), Object(R"({"id": "E3"})")};
  PutJsonCollection(*archiver, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId, events);
  archiver->Close(true);
  auto reader = Reader();
  struct Case {
    std::int32_t limit;
    std::vector<std::string> links;
    std::string next;
  };
  // The limit equal to the number of objects must give no next key, because nothing is left to
  // list. Zero gives neither objects nor a key, and the largest value checks that the limit can be
  // compared without overflowing.
  const Case cases[] = {
      {0, {}, ""},
      {1, {"E1/"}, "calendars/A/calendars/C1/events/E2"},
      {3, {"E1/", "E2/", "E3/"}, ""},
      {std::numeric_limits<std::int32_t>::max(), {"E1/", "E2/", "E3/"}, ""},
      {-1, {"E1/", "E2/", "E3/"}, ""},
      {-2, {"E1/", "E2/", "E3/"}, ""},
      // What a "limit" of 2147483648 reads as.
      {std::numeric_limits<std::int32_t>::min(), {"E1/", "E2/", "E3/"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Resource> page;
    PageOffset offset;
    ReadCollectionPage(*reader, "mobile/calendars/A/calendars/C1/events", "", false, false, kNoSliceId, c.limit, offset,
                       page);
    EXPECT_EQ(OwnLinks(page), c.links) << c.limit;
    EXPECT_EQ(offset.key, c.next) << c.limit;
  }
}

// Watches a read archiver's holds: at each read of an object (its data reader,
// its own items), the number of the outermost hold then live (0: none).
class HoldWatchingArchiver final : public ReadArchiver {
 public:
  explicit HoldWatchingArchiver(std::shared_ptr<ReadArchiver> inner) : inner_(std::move(inner)) {}

  Common::UString GetArchiveId() override { return inner_->GetArchiveId(); }
  bool FindLastSlice(SliceInfo& info) override { return inner_->FindLastSlice(info); }
  SliceList ListSlices(const SliceQuery& query) override { return inner_->ListSlices(query); }
  Common::UString GetMeta(MetaId id) override { return inner_->GetMeta(id); }
  bool GetEncryptionAlgorithm() override { return inner_->GetEncryptionAlgorithm(); }
  bool UseEncryptionPassword(const std::string& passwordId, const Common::UString& password) override {
    return inner_->UseEncryptionPassword(passwordId, password);
  }
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t sliceId) override { return inner_->GetScheme(sliceId); }
  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                 const PageOffset& offset, std::uint64_t sliceId, std::int32_t depth,
                                                 bool showDeleted, bool showChanges) override {
    auto reader = inner_->CreateItemsReader(path, kind, offset, sliceId, depth, showDeleted, showChanges);
    // A reader of a single item counts as a read of its object as soon as it is made. A listing
    // only walks keys at first, so it is wrapped and counts when CreateReader is called for an
    // object.
    if (kind == kItemsReaderSingle) {
      objectReads.push_back(Run());
      return reader;
    }
    return std::make_shared<Listing>(*this, std::move(reader));
  }
  HeldReads HoldReads() override {
    // Only a hold taken while none is live starts a new run. Two nested holds followed by a
    // separate one leave runs_ at 2, not 3.
    if (holds_++ == 0) ++runs_;
    // A deleter must be copyable, which a shared_ptr is whatever HeldReads allows. The inner hold
    // lives as long as the deleter that captured it.
    auto inner = std::make_shared<HeldReads>(inner_->HoldReads());
    // A shared_ptr made from null with a deleter still runs the deleter when its last copy goes,
    // so holds_ falls exactly when the hold ends. The deleter uses this object, so the watcher
    // must outlive its holds.
    return HeldReads(std::shared_ptr<void>(nullptr, [this, inner](void*) { --holds_; }));
  }

  // One number per object read, in the order of the reads; 0 marks a read outside any hold.
  std::vector<int> objectReads;

 private:
  class Listing final : public ItemsReader {
   public:
    Listing(HoldWatchingArchiver& owner, std::shared_ptr<ItemsReader> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    Common::UString GetItemPath() override { return inner_->GetItemPath(); }
    std::int32_t GetChildrenDepth() override { return inner_->GetChildrenDepth(); }
    std::shared_ptr<DataReader> CreateReader() override {
      // Recorded before the inner call, so the read is noted even if that call throws.
      owner_.objectReads.push_back(owner_.Run());
      return inner_->CreateReader();
    }
    bool IsValid() override { return inner_->IsValid(); }
    bool IsDeleted() override { return inner_->IsDeleted(); }
    bool IsModified() override { return inner_->IsModified(); }
    void MoveNext() override { inner_->MoveNext(); }
    void GetPageOffset(PageOffset& offset) override { inner_->GetPageOffset(offset); }

   private:
    // A plain reference: a listing must not outlive the watcher that made it.
    HoldWatchingArchiver& owner_;
    const std::shared_ptr<ItemsReader> inner_;
  };

  // runs_ keeps its value after a hold ends, so holds_ has to tell whether the read is really
  // under one.
  int Run() const { return holds_ > 0 ? runs_ : 0; }

  const std::shared_ptr<ReadArchiver> inner_;
  // The holds live now, nested ones included; runs_ counts the outermost holds begun so far.
  int holds_ = 0;
  int runs_ = 0;
};

// A listing reads its objects in runs of at most 16 under one hold: each
// run's reads share one snapshot and one read transaction, and no hold spans
// the page, which would keep a commit of the archive waiting for the whole
// page.
TEST_F(ObjectMappingTest, AListingHoldsTheReadsOfARunOfObjectsAtATime) {
  auto archiver = Archiver();
  std::vector<Resource> contacts;
  // K10 to K49, 40 contacts. Two digits in each id make the sorted key order the same as the
  // numeric one.
  for (int i = 10; i < 50; ++i)
    contacts.push_back(Object(R"({"id": "K)" + std::to_string(i) + R"(", "vcard": {"size": 4}})"));
  PutJsonCollection(*archiver, "mobile/contacts/C1/contacts", kBackupPut, GetEscapedResourceId, contacts);
  archiver->Close(true);
  const std::string collection = "mobile/contacts/C1/contacts";
  // The expected runs are the objects divided by 16 and rounded up: 16 gives 1, 20 gives 16 + 4
  // and so 2, 40 gives 16 + 16 + 8 and so 3.
  const struct Case {
    const char* name;
    std::function<void(ReadArchiver&, std::vector<Resource>&)> list;
    std::size_t objects;
    int runs;
  } cases[] = {
      {"a page of one run",
       [&](ReadArchiver& reader, std::vector<Resource>& out) {
         PageOffset offset;
         ReadCollectionPage(reader, collection, "", false, false, kNoSliceId, 16, offset, out);
       },
       16, 1},
      {"a page of two runs",
       [&](ReadArchiver& reader, std::vector<Resource>& out) {
         PageOffset offset;
         ReadCollectionPage(reader, collection, "", false, false, kNoSliceId, 20, offset, out);
       },
       20, 2},
      {"every object, deleted ones shown",
       [&](ReadArchiver& reader, std::vector<Resource>& out) {
         PageOffset offset;
         // The limit of -1 lists everything in one page, so the runs must be cut by the listing
         // itself and not by the page size.
         ReadCollectionPage(reader, collection, "", true, true, kNoSliceId, -1, offset, out);
       },
       40, 3},
      {"the whole collection",
       [&](ReadArchiver& reader, std::vector<Resource>& out) {
         ReadCollectionResources(reader, collection, "", false, false, kNoSliceId, out);
       },
       40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watcher for each case starts the run numbers at 1 again, which the comparison with
    // c.runs needs.
    HoldWatchingArchiver watcher(Reader());
    std::vector<Resource> listed;
    c.list(watcher, listed);
    ASSERT_EQ(listed.size(), c.objects);
    // Every read under a hold; the runs in order, each of at most 16 objects.
    std::map<int, std::set<std::string>> objectsOfRun;
    std::size_t read = 0;
    for (const int run : watcher.objectReads) {
      // Run 0 would be a read without a hold.
      ASSERT_GT(run, 0);
      ASSERT_LE(run, c.runs);
      // A listed object reads its data reader once; the reads follow the listing's order.
      ASSERT_LT(read, listed.size());
      // The n-th read is matched with the n-th listed object, and its id is filed under the run in
      // which it was read.
      objectsOfRun[run].insert(listed[read++].data["id"].asString());
    }
    // Together with the bound in the loop this shows one read for each object, with none listed
    // unread.
    EXPECT_EQ(read, c.objects);
    EXPECT_EQ(static_cast<int>(objectsOfRun.size()), c.runs);
    for (const auto& [run, objects] : objectsOfRun) EXPECT_LE(objects.size(), 16u) << "run " << run;
  }
}

TEST_F(ObjectMappingTest, AContactKeepsItsVcardAndImageAsEmbeddedObjects) {
  auto archiver = Archiver();
  Resource contact =
      Object(R"({"id": "K1", "name": "Ann", "vcard": {"size": 4}, "image": {"size": 3, "type": "png"}})");
  // vcard and image arrive as members of the contact's JSON. The answer has them moved out of data
  // into embedded resources.
  PutJson(*archiver, "mobile/contacts/C1/contacts/K1", kBackupPut, contact);
  // The answer: links relative to the object id, linked objects by name.
  EXPECT_EQ(contact.link, "K1/");
  EXPECT_EQ(contact.data, Parse(R"({"id": "K1", "name": "Ann"})"));
  EXPECT_EQ(contact.links, (std::vector<Link>{{"image", "image/"}, {"vcard", "vcard/"}}));
  // The base of these links is the id, so the path to the body starts with "K1/".
  EXPECT_EQ(contact.FindEmbedded("vcard")->links, (std::vector<Link>{{"body", "K1/vcard/body/"}}));

  SchemeItem vcard;
  // The REST path of the body leads to the item of the contact plus a stream id. That id is what
  // the upload below has to be stored under.
  archiver->GetBackupScheme()->GetItemContent("mobile/contacts/C1/contacts/K1/vcard/body", vcard);
  // The bytes become a stream of the contact's own item; BackupBinary leaves the item incomplete,
  // so the completing command can follow.
  BackupBinary(*archiver, vcard, kBackupPut,
               std::make_shared<Testing::MemoryDataReader>(
                   std::map<std::uint8_t, std::string>{{vcard.StreamId, "BEGIN:VCARD"}}));
  // Completing the object keeps what the first write stored.
  Resource complete = Object(R"({"id": "K1"})");
  PutJson(*archiver, "mobile/contacts/C1/contacts/K1", kBackupComplete, complete);
  archiver->Close(true);

  auto reader = Reader();
  Resource read;
  GetJson(*reader, "mobile/contacts/C1/contacts/K1", false, false, kNoSliceId, read);
  EXPECT_EQ(read.data, Parse(R"({"id": "K1", "name": "Ann"})"));
  // Read at its own path, the object is itself the base of its links. Its own link is then empty,
  // and the body links below lack the "K1/" that the answer to the write had.
  EXPECT_EQ(read.link, "");
  ASSERT_EQ(read.embedded.size(), 2u);
  EXPECT_EQ(read.FindEmbedded("image")->data, Parse(R"({"size": 3, "type": "png"})"));
  EXPECT_EQ(read.FindEmbedded("image")->links, (std::vector<Link>{{"body", "image/body/"}}));
  EXPECT_EQ(read.FindEmbedded("vcard")->data, Parse(R"({"size": 4})"));
  EXPECT_EQ(read.links, (std::vector<Link>{{"image", "image/"}, {"vcard", "vcard/"}}));

  std::shared_ptr<ItemsReader> holder;
  // The range is an offset and a length: 5 bytes from offset 6 of "BEGIN:VCARD" are "VCARD".
  auto stream = OpenBinaryStream(*reader, vcard, kNoSliceId, {{6, 5}}, holder, false);
  EXPECT_EQ(ReadAll(*stream), "VCARD");

  // Missing things.
  EXPECT_FALSE(ReadItemResource(*reader, "mobile/contacts/C1/contacts/K2", false, false, kNoSliceId, read));
  Common::Error error =
      Caught([&] { GetJson(*reader, "mobile/contacts/C1/contacts/K2", false, false, kNoSliceId, read); });
  EXPECT_EQ(error.GetCode(), kErrorObjectNotFound);
  EXPECT_EQ(Text(error), "Item 'mobile/contacts/C1/contacts/K2' not found");
  SchemeItem missing;
  reader->GetScheme(kNoSliceId)->GetItemContent("mobile/contacts/C1/contacts/K2/vcard/body", missing);
  error = Caught([&] { (void)OpenBinaryStream(*reader, missing, kNoSliceId, {}, holder, false); });
  // A binary is looked up by storage path, so this text names the contact's item without
  // "mobile/", unlike the REST path in the text above.
  EXPECT_EQ(Text(error), "Item 'contacts/C1/contacts/K2' is not found");

  // A contact without its mandatory vcard is refused before anything is written.
  auto second = Archiver();
  Resource bare = Object(R"({"id": "K3"})");
  error = Caught([&] { PutJson(*second, "mobile/contacts/C1/contacts/K3", kBackupPut, bare); });
  EXPECT_EQ(Text(error), "Json mandatory property 'vcard' is not found");
  // The missing member is found while the sub-objects are extracted, which comes before the first
  // call that changes the archive.
  EXPECT_FALSE(second->IsModified());
}

TEST_F(ObjectMappingTest, CommandsChangeTheBackupAsTheyName) {
  auto first = Archiver();
  std::vector<Resource> events = {Object(R"({"id": "E1", "v": 1})"), Object(R"({"id": "E2", "v": 2})")};
  PutJsonCollection(*first, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId, events);
  first->Close(true);

  auto second = Archiver();
  Resource update = Object(R"({"id": "E1", "v": 10})");
  PutJson(*second, "mobile/calendars/A/calendars/C1/events/E1", kBackupUpdate, update);
  // The id is enough for a delete: it selects the item, and the rest of the JSON is not needed.
  Resource remove = Object(R"({"id": "E2"})");
  PutJson(*second, "mobile/calendars/A/calendars/C1/events/E2", kBackupDelete, remove);
  // 6 is the first number above the known commands. The null reader does no harm, because the
  // default branch throws without looking at it.
  const Common::Error error = Caught([&] { BackupEntity(*second, 6, u"x", nullptr, true); });
  EXPECT_EQ(error.GetCode(), kErrorUnknownCommand);
  EXPECT_EQ(Text(error), "Unknown backup command: 6");
  second->Close(true);

  auto reader = Reader();
  Resource read;
  GetJson(*reader, "mobile/calendars/A/calendars/C1/events/E1", false, false, kNoSliceId, read);
  EXPECT_EQ(read.data["v"], 10);
  // The deleted event is hidden by default and comes back, marked as deleted, once showDeleted is
  // set in the next call.
  EXPECT_FALSE(ReadItemResource(*reader, "mobile/calendars/A/calendars/C1/events/E2", false, false, kNoSliceId, read));
  ASSERT_TRUE(ReadItemResource(*reader, "mobile/calendars/A/calendars/C1/events/E2", true, false, kNoSliceId, read));
  EXPECT_TRUE(read.deleted);
  // A listing of the changes marks both.
  std::vector<Resource> changes;
  PageOffset offset;
  ReadCollectionPage(*reader, "mobile/calendars/A/calendars/C1/events", "", true, true, kNoSliceId, -1, offset,
                     changes);
  // Both events are expected in key order: E1 changed by the update, E2 gone by the delete.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].modified);
  EXPECT_FALSE(changes[0].deleted);
  EXPECT_EQ(changes[0].link, "E1/?show_changes=true");
  EXPECT_TRUE(changes[1].deleted);

  // A full backup that refers to the last one for E1 only.
  auto third = Archiver(true);
  // Link takes neither the reader nor the complete flag, so null and false are enough.
  BackupEntity(*third, kBackupLink, u"calendars/A/calendars/C1/events/E1", nullptr, false);
  third->Close(true);
  auto last = Reader();
  // E1 is the only key: nothing else was carried over into the full backup.
  EXPECT_EQ(Children(*last, "calendars/A/calendars/C1/events"),
            std::vector<std::string>{"calendars/A/calendars/C1/events/E1"});
  GetJson(*last, "mobile/calendars/A/calendars/C1/events/E1", false, false, kNoSliceId, read);
  // The value of the update in the second backup, so the link leads to the latest state and not to
  // the first one.
  EXPECT_EQ(read.data["v"], 10);

  // Complete on several objects answers none, on one that object.
  auto fourth = Archiver();
  // E3 was never put, yet completing it is accepted: events have no index, so StoreJsonObject does
  // not read stored properties first.
  std::vector<Resource> several = {Object(R"({"id": "E1"})"), Object(R"({"id": "E3", "v": 3})")};
  PutJsonCollection(*fourth, "mobile/calendars/A/calendars/C1/events", kBackupComplete, GetEscapedResourceId, several);
  EXPECT_TRUE(several.empty());
  std::vector<Resource> one = {Object(R"({"id": "E1"})")};
  PutJsonCollection(*fourth, "mobile/calendars/A/calendars/C1/events", kBackupComplete, GetEscapedResourceId, one);
  EXPECT_EQ(OwnLinks(one), std::vector<std::string>{"E1/"});

  // An empty list is refused before the scheme is even asked for.
  std::vector<Resource> none;
  EXPECT_EQ(Text(Caught([&] {
              PutJsonCollection(*fourth, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId,
                                none);
            })),
            "Can not put empty collection:");
  // Without "id" the escaped id is empty, which PutJsonCollection refuses before it stores the
  // object.
  std::vector<Resource> anonymous = {Object(R"({"v": 1})")};
  EXPECT_EQ(Caught([&] {
              PutJsonCollection(*fourth, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId,
                                anonymous);
            }).GetCode(),
            kErrorMissingId);
}

TEST_F(ObjectMappingTest, TheDeviceLinksToTheTopLevelCollections) {
  auto before = Archiver();
  std::vector<Resource> events = {Object(R"({"id": "E1"})")};
  PutJsonCollection(*before, "mobile/calendars/A/calendars/C1/events", kBackupPut, GetEscapedResourceId, events);
  before->Close(true);
  Resource none;
  // The archive exists and has an event, but no device was stored: the answer is false and not an
  // exception.
  EXPECT_FALSE(ReadDeviceResource(*Reader(), "mobile/device", kNoSliceId, none));

  auto archiver = Archiver();
  std::vector<Resource> devices = {Object(R"({"id": "D1", "displayName": "Phone"})")};
  // The path is of the device type, so PutJsonCollection adds the collections of "mobile" to each
  // answer, each link climbing with "..".
  PutJsonCollection(*archiver, "mobile/device", kBackupPut, GetEscapedResourceId, devices);
  const std::vector<Link> expected = {{"calendars", "../calendars/"},
                                      {"contacts", "../contacts/"},
                                      {"messages", "../messages/"},
                                      {"photos", "../photos/"}};
  EXPECT_EQ(devices[0].links, expected);
  archiver->Close(true);

  auto reader = Reader();
  Resource device;
  ASSERT_TRUE(ReadDeviceResource(*reader, "mobile/device", kNoSliceId, device));
  EXPECT_EQ(device.data["displayName"], "Phone");
  EXPECT_EQ(device.link, "/");
  // A read must give the same links as the answer to the write did.
  EXPECT_EQ(device.links, expected);
}

TEST_F(ObjectMappingTest, ObjectsOfAMappedCollectionLinkToTheirHome) {
  auto archiver = Archiver();
  std::vector<Resource> photos = {Object(R"({"id": "F1"})")};
  // The photos are put through an album, while the scheme maps this collection to the photos of
  // the account.
  PutJsonCollection(*archiver, "social-fb/X/albums/A/photos", kBackupPut, GetEscapedResourceId, photos);
  archiver->Close(true);

  auto reader = Reader();
  std::vector<Resource> page;
  PageOffset offset;
  ReadCollectionPage(*reader, "social-fb/X/albums/A/photos", "", false, false, kNoSliceId, 5, offset, page);
  ASSERT_EQ(page.size(), 1u);
  // Seen from "social-fb/X/albums/A/photos/", three steps up lead to "social-fb/X/", where
  // photos/F1 lies.
  EXPECT_EQ(page[0].link, "../../../photos/F1/");
  for (const Link& link : page[0].links) EXPECT_EQ(link.href, "../../../photos/F1/" + link.name + "/");
  EXPECT_EQ(page[0].links.size(), 4u);  // comments and the three binaries
  Resource single;
  GetJson(*reader, "social-fb/X/albums/A/photos/F1", false, false, kNoSliceId, single);
  // Here the base is the photo's own path, one segment deeper than the listing, so the link needs
  // a fourth "..".
  EXPECT_EQ(single.link, "../../../../photos/F1/");
}

TEST_F(ObjectMappingTest, IndexEntriesFollowTheirObject) {
  // The folder in which the scheme keeps the index entries for created_time, one hard link per
  // post.
  const std::string entries = "social-insta/X/ix__posts__created_time";
  auto first = Archiver();
  Resource post = Object(R"({"id": "P1", "created_time": "2020-01-01T00:00:00Z"})");
  // A complete put of an indexed object, so its entry is linked within the same command.
  PutJson(*first, "social-insta/X/posts/P1", kBackupPut, post);
  first->Close(true);
  auto reader = Reader();
  const std::vector<std::string> firstEntries = Children(*reader, entries);
  ASSERT_EQ(firstEntries.size(), 1u);
  std::vector<Resource> ordered;
  // The order names the indexed property with its direction and conversion, so this listing goes
  // through the entries rather than the posts.
  ReadCollectionResources(*reader, "social-insta/X/posts", "created_time(desc;ToTimeStamp)", false, false, kNoSliceId,
                          ordered);
  ASSERT_EQ(ordered.size(), 1u);
  EXPECT_EQ(ordered[0].data["id"], "P1");

  // A new version moves the entry to its new key.
  auto second = Archiver();
  Resource changed = Object(R"({"id": "P1", "created_time": "2021-06-01T00:00:00Z"})");
  PutJson(*second, "social-insta/X/posts/P1", kBackupPut, changed);
  second->Close(true);
  const std::vector<std::string> secondEntries = Children(*Reader(), entries);
  // One entry and not two: the old one was found through the properties of the previous slice and
  // deleted before the new one was linked.
  ASSERT_EQ(secondEntries.size(), 1u);
  // The key is built from created_time, so a changed time must change the path of the entry.
  EXPECT_NE(secondEntries, firstEntries);

  // Deleting the object deletes its entries.
  auto third = Archiver();
  // The request does not repeat created_time. The key of the entry to delete can only come from
  // the stored properties.
  Resource remove = Object(R"({"id": "P1"})");
  PutJson(*third, "social-insta/X/posts/P1", kBackupDelete, remove);
  third->Close(true);
  EXPECT_TRUE(Children(*Reader(), entries).empty());
}

TEST_F(ObjectMappingTest, ARefusedCommandLeavesTheIndexAsItWas) {
  const std::string entries = "social-insta/X/ix__posts__created_time";
  auto first = Archiver();
  Resource post = Object(R"({"id": "P1", "created_time": "2020-01-01T00:00:00Z"})");
  PutJson(*first, "social-insta/X/posts/P1", kBackupPut, post);
  first->Close(true);
  const std::vector<std::string> stored = Children(*Reader(), entries);
  ASSERT_EQ(stored.size(), 1u);

  // The object is gone from the open backup while its entry is still there:
  // completing it is refused and the entry is not touched.
  auto second = Archiver();
  // Goes to the archiver directly, past the index upkeep of StoreJsonObject. That is how the entry
  // is left behind without its object.
  second->Delete(u"social-insta/X/posts/P1");
  SliceInfo opened;
  // The delete has opened the new slice; its id is needed below to look into the backup before it
  // is closed.
  ASSERT_TRUE(second->FindOpenedSlice(opened));
  Resource complete = Object(R"({"id": "P1"})");
  // The properties are read from the open slice, where the post is gone. That read throws before
  // the stale entries are deleted.
  const Common::Error error = Caught([&] { PutJson(*second, "social-insta/X/posts/P1", kBackupComplete, complete); });
  EXPECT_EQ(error.GetCode(), kErrorItemQuery);
  EXPECT_EQ(Text(error), "Json property 'social-insta/X/posts/P1' is not found");
  // Read through the archiver that is still writing, so a deletion of the entry in this backup
  // would show.
  EXPECT_EQ(Children(*second, entries, opened.id), stored);
}

TEST_F(ObjectMappingTest, HardLinksStayInsideTheItemTree) {
  auto archiver = Archiver();
  std::vector<Resource> assets = {Object(R"({"id": "X1", "content": {}})"), Object(R"({"id": "x y", "content": {}})")};
  // Stores "x y" under its escaped id, so the second link below has to find it there.
  PutJsonCollection(*archiver, "mobile/photos/P1/assets", kBackupPut, GetEscapedResourceId, assets);
  const std::string album = "photos/P1/albums/A1/assets";
  // The trailing slash is dropped before the id is cut off, so "X1/" and "X1" name the same asset.
  HardLink(*archiver, album, Parse(R"({"link": "../../../assets/X1/"})"));
  // The request holds the plain id; HardLink escapes it for both the target and the new entry.
  HardLink(*archiver, album, Parse(R"({"link": "../../../assets/x y"})"));

  // In order: no "link" member; no slash, so no id; six steps up from a folder of five segments,
  // where the fifth finds no slash; the same with some steps after "assets", as each ".." is
  // counted; and an id of "..", which the final check of the paths refuses.
  const struct {
    const char* request;
    const char* text;
  } refused[] = {
      {R"({"href": "X1"})", "Failed to extract relative link from provided json"},
      {R"({"link": "X1"})",
       "Failed to generate absolute hardlink path from the given path 'photos/P1/albums/A1/assets' and relative "
       "link path 'X1' item id not provided"},
      {R"({"link": "../../../../../../X1"})",
       "Failed to generate absolute hardlink path from the given path 'photos/P1/albums/A1/assets' and relative "
       "link path '../../../../../../X1'"},
      {R"({"link": "../../../assets/../../../X1"})",
       "Failed to generate absolute hardlink path from the given path 'photos/P1/albums/A1/assets' and relative "
       "link path '../../../assets/../../../X1'"},
      {R"({"link": "../../../assets/.."})",
       "Failed to generate absolute hardlink path from the given path 'photos/P1/albums/A1/assets' and relative "
       "link path '../../../assets/..'"},
  };
  for (const auto& c : refused) {
    const Common::Error error = Caught([&] { HardLink(*archiver, album, Parse(c.request)); });
    EXPECT_EQ(error.GetCode(), kErrorHardLinkRequest) << c.request;
    EXPECT_EQ(Text(error), c.text);
  }
  // The member exists but is a number, so the code is that of a JSON type error instead of
  // kErrorHardLinkRequest.
  EXPECT_EQ(Caught([&] { HardLink(*archiver, album, Parse(R"({"link": 7})")); }).GetCode(), 0x2A00016u);
  // A link without ".." is resolved inside the item path.
  const std::string other = "photos/P1/albums/A2/assets";
  archiver->Put(
      Common::ConvertFromUtf8(other + "/sub/X2"),
      std::make_shared<Testing::MemoryDataReader>(std::map<std::uint8_t, std::string>{}, Parse(R"({"id": "X2"})")),
      true);
  // The target is "photos/P1/albums/A2/assets/sub/X2", while the entry takes only the id and
  // becomes ".../assets/X2", without "sub".
  HardLink(*archiver, other, Parse(R"({"link": "sub/X2"})"));
  archiver->Close(true);

  auto reader = Reader();
  const std::string escaped = Http::EscapeItemId("x y");
  // Only the two accepted links are there: none of the refused requests left an entry behind.
  EXPECT_EQ(Children(*reader, album), (std::vector<std::string>{album + "/X1", album + "/" + escaped}));
  auto linked = reader->CreateItemsReader(Common::ConvertFromUtf8(album + "/X1"), kItemsReaderSingle, PageOffset{},
                                          kNoSliceId, -1, false, false);
  ASSERT_TRUE(linked->IsValid());
  Json::Value properties;
  GetPropertiesFromReader(*linked, album + "/X1", properties);
  // Reading the entry gives the properties of the asset it is linked to.
  EXPECT_EQ(properties, Parse(R"({"id": "X1", "content": {}})"));
  auto inside = reader->CreateItemsReader(Common::ConvertFromUtf8(other + "/X2"), kItemsReaderSingle, PageOffset{},
                                          kNoSliceId, -1, false, false);
  ASSERT_TRUE(inside->IsValid());
  GetPropertiesFromReader(*inside, other + "/X2", properties);
  EXPECT_EQ(properties, Parse(R"({"id": "X2"})"));
}

TEST(JsonMemoryTest, EstimatesCountEveryValueAndName) {
  // The last row is 32 + 2 * 48 + 16 = 144 for the array, plus 32 for the number and 34 for the
  // two-letter string, so 210 allocated; the data is 4 + 2. The real number shows that only its
  // node is counted.
  const struct {
    const char* json;
    std::uint64_t allocated;
    std::uint64_t data;
  } cases[] = {
      {"null", 32, 0},
      {"1.5", 32, 0},
      {"true", 32, 4},
      {R"("abc")", 35, 3},
      // 32 + 48 + 16, then the element (32, 4) and its name (1).
      {R"({"a": 1})", 32 + 64 + 32 + 1, 4 + 1},
      {R"([1, "xy"])", 32 + 96 + 16 + 32 + 34, 4 + 2},
  };
  for (const auto& c : cases) {
    const Http::Statistics::MemorySize size = EstimateJsonMemory(Parse(c.json));
    EXPECT_EQ(size.allocated, c.allocated) << c.json;
    EXPECT_EQ(size.data, c.data) << c.json;
  }
}

// The version 1 scheme keeps JSON sub-objects as items of their own, and the
// chunks of a binary as a collection of chunk objects, each with its body.
class VersionOneTest : public ObjectMappingTest {
 protected:
  VersionOneTest() : ObjectMappingTest(1) {}
};

TEST_F(VersionOneTest, JsonSubObjectsAreReadFromTheirOwnItems) {
  auto archiver = Archiver();
  // Neither contact brings a vcard, and both are accepted: in this scheme it is an item of its own
  // and not a member to extract.
  std::vector<Resource> contacts = {Object(R"({"id": "K1", "name": "Ann"})"), Object(R"({"id": "K2"})")};
  PutJsonCollection(*archiver, "mobile/contacts/C1/contacts", kBackupPut, GetEscapedResourceId, contacts);
  Resource vcard = Object(R"({"size": 11})");
  // Stored at its own path below K1. K2 stays without one on purpose.
  PutJson(*archiver, "mobile/contacts/C1/contacts/K1/vcard", kBackupPut, vcard);
  archiver->Close(true);

  auto reader = Reader();
  Resource contact;
  GetJson(*reader, "mobile/contacts/C1/contacts/K1", false, true, kNoSliceId, contact);
  EXPECT_EQ(contact.data, Parse(R"({"id": "K1", "name": "Ann"})"));
  // The sub-object comes back in subResources, read from its own item, where version 3 gives an
  // embedded resource.
  ASSERT_EQ(contact.subResources.count("vcard"), 1u);
  EXPECT_EQ(contact.subResources["vcard"].data, Parse(R"({"size": 11})"));
  // showChanges was set for the contact, and the link of the sub-object carries it on.
  EXPECT_EQ(contact.subResources["vcard"].link, "K1/vcard/?show_changes=true");
  // The optional image is absent; the mandatory vcard may not be.
  EXPECT_EQ(contact.subResources.count("image"), 0u);
  const Common::Error error =
      Caught([&] { GetJson(*reader, "mobile/contacts/C1/contacts/K2", false, false, kNoSliceId, contact); });
  EXPECT_EQ(error.GetCode(), kErrorItemQuery);
  EXPECT_EQ(Text(error), "Json property 'contacts/C1/contacts/K2/vcard' is not found");
  // A listing leaves out the object whose mandatory vcard was never written
  // instead of failing as a whole.
  std::vector<Resource> listed;
  ReadCollectionResources(*reader, "mobile/contacts/C1/contacts", "", false, false, kNoSliceId, listed);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].data["id"].asString(), "K1");
}

TEST_F(VersionOneTest, ABinaryUploadedInChunksReadsBackWhole) {
  const std::string asset = "mobile/photos/P1/assets/A1";
  const std::string data = "0123456789abcde";
  auto archiver = Archiver();
  // Objects whose JSON sub-objects are items of their own are not put whole.
  Resource whole = Object(R"({"id": "A1"})");
  // Refused before anything is written, so the chunks below start on an untouched asset.
  EXPECT_EQ(Caught([&] { PutJson(*archiver, asset, kBackupPut, whole); }).GetCode(), kErrorSubobjectsNotSingle);

  // Each chunk says where its bytes belong: 0 to 9 in C0, 10 to 14 in C1, together the 15 bytes of
  // data.
  std::vector<Resource> chunks = {Object(R"({"id": "C0", "offset": 0, "size": 10})"),
                                  Object(R"({"id": "C1", "offset": 10, "size": 5})")};
  PutJsonCollection(*archiver, asset + "/chunks", kBackupPut, GetEscapedResourceId, chunks);
  // The first element spells out the tuple type, which fixes the type of the list, so the second
  // can be written in plain braces.
  for (const auto& [id, offset, size] : {std::tuple<const char*, int, int>{"C0", 0, 10}, {"C1", 10, 5}}) {
    SchemeItem body;
    // The body of a chunk is a stream of the chunk's item, and its stream id is taken from the
    // scheme.
    archiver->GetBackupScheme()->GetItemContent(asset + "/chunks/" + id + "/body", body);
    BackupBinary(*archiver, body, kBackupPut,
                 std::make_shared<Testing::MemoryDataReader>(
                     std::map<std::uint8_t, std::string>{{body.StreamId, data.substr(offset, size)}}));
  }
  // The same list is used again: the first put left the ids in the data, and this command needs
  // nothing else. It empties the list, as there are two objects.
  PutJsonCollection(*archiver, asset + "/chunks", kBackupComplete, GetEscapedResourceId, chunks);
  archiver->Close(true);

  auto reader = Reader();
  const std::string chunksPath = GetChunksPath(asset + "/content/body");
  // The REST path of the asset's body is turned into that of the chunk collection beside
  // "content".
  EXPECT_EQ(chunksPath, asset + "/chunks");
  auto stream = CreateChunkedStream(reader, chunksPath, kNoSliceId, {});
  // The size is the sum of the chunks, 10 + 5.
  EXPECT_EQ(stream->GetSize(), 15u);
  EXPECT_EQ(ReadAll(*stream), data);
  // 8 bytes from offset 5 cross the border between the chunks: five come from C0 and three from
  // C1.
  auto ranged = CreateChunkedStream(reader, chunksPath, kNoSliceId, {{5, 8}});
  EXPECT_EQ(ReadAll(*ranged), data.substr(5, 8));
}

// What a read of the object's JSON gives: the data, or the failure's code and
// text.
template <typename Read>
std::string Outcome(Read read) {
  try {
    // The styled text makes two results comparable as strings and shows the difference when they
    // are not equal.
    return read().toStyledString();
  } catch (const Common::Error& error) {
    // Code and text both count, so two reads that fail for different reasons do not pass as equal.
    return std::to_string(error.GetCode()) + " " + Common::Testing::ErrorText(error);
  }
}

// GetJsonData gives what GetJson gives as the object's data, failures
// included, for each kind of object of a scheme version.
void ExpectJsonDataAsGetJson(ReadArchiver& reader, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Both settings are tried, since a deleted object gives a failure with one and its data with
    // the other.
    for (const bool showDeleted : {false, true}) {
      SCOPED_TRACE(path + (showDeleted ? " (show_deleted)" : ""));
      const std::string whole = Outcome([&] {
        Resource resource;
        GetJson(reader, path, showDeleted, false, kNoSliceId, resource);
        return resource.data;
      });
      // Only the data is compared; the links and embedded objects that GetJson adds are not part
      // of GetJsonData.
      EXPECT_EQ(Outcome([&] { return GetJsonData(reader, path, showDeleted, kNoSliceId); }), whole);
    }
  }
}

TEST_F(ObjectMappingTest, TheDataOfAnObjectReadAloneIsItsDataReadWhole) {
  auto archiver = Archiver();
  std::vector<Resource> contacts = {
      Object(R"({"id": "K1", "displayName": "Ann", "vcard": {"size": 4}, "image": {"size": 3}})"),
      Object(R"({"id": "K2", "displayName": "Bob", "vcard": {"size": 4}})")};
  PutJsonCollection(*archiver, "mobile/contacts/C1/contacts", kBackupPut, GetEscapedResourceId, contacts);
  std::vector<Resource> assets = {
      Object(R"({"id": "A1", "kind": 1, "creationTime": "2017-03-04T05:06:07Z", "content": {"size": 5}})")};
  PutJsonCollection(*archiver, "mobile/photos/P1/assets", kBackupPut, GetEscapedResourceId, assets);
  std::vector<Resource> photos = {Object(R"({"id": "F1", "name": "x"})")};
  // Put through an album, so this photo is read by way of its mapped collection.
  PutJsonCollection(*archiver, "social-fb/X/albums/A/photos", kBackupPut, GetEscapedResourceId, photos);
  archiver->Close(true);
  auto second = Archiver();
  // Deletes K2 in a second backup, so that its earlier data can still be read when deleted objects
  // are shown.
  second->Delete(u"contacts/C1/contacts/K2");
  second->Close(true);

  // K1 and A1 have embedded objects, K2 is deleted, F1 lies in a mapped collection, and K9 and F9
  // were never stored, so for them the failures are compared.
  ExpectJsonDataAsGetJson(*Reader(), {"mobile/contacts/C1/contacts/K1", "mobile/contacts/C1/contacts/K2",
                                      "mobile/contacts/C1/contacts/K9", "mobile/photos/P1/assets/A1",
                                      "social-fb/X/albums/A/photos/F1", "social-fb/X/albums/A/photos/F9"});
}

TEST_F(VersionOneTest, TheDataOfAnObjectWithJsonSubObjectsIsItsDataReadWhole) {
  auto archiver = Archiver();
  std::vector<Resource> contacts = {Object(R"({"id": "K1", "displayName": "Ann"})"),
                                    Object(R"({"id": "K2", "displayName": "Bob"})")};
  PutJsonCollection(*archiver, "mobile/contacts/C1/contacts", kBackupPut, GetEscapedResourceId, contacts);
  Resource vcard = Object(R"({"size": 11})");
  // Gives K1 its vcard as a separate item, so its read succeeds while that of K2 has to fail.
  PutJson(*archiver, "mobile/contacts/C1/contacts/K1/vcard", kBackupPut, vcard);
  archiver->Close(true);

  // K2 lacks its mandatory vcard, which fails the read as a whole.
  ExpectJsonDataAsGetJson(*Reader(), {"mobile/contacts/C1/contacts/K1", "mobile/contacts/C1/contacts/K2",
                                      "mobile/contacts/C1/contacts/K9"});
}

}  // namespace
}  // namespace ArchiveServer::Scheme
