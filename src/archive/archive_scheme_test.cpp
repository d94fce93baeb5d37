/*
 * Checks the scheme walks against the shipped schemes and against small documents written in the
 * tests. The shipped ones serve tables of worked paths, each run through GetStoragePath,
 * GetItemContent and FindItemContent, whose answers must agree. The small documents bring in
 * malformed nodes, odd versions and rare shapes, with error codes and messages compared exactly.
 * The last parts cover reuse of a record and threads walking a scheme whose nodes nobody has read
 * yet.
 */
#include "archive/archive_scheme.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <optional>
#include <thread>
#include <vector>

#include "archive/scheme_storage.h"
#include "common/error.h"
#include "common/utf8.h"

namespace ArchiveServer {
namespace {

// The schemes shipped in the program's resources (this test program carries
// the same resource archive as the server).
std::shared_ptr<ArchiveScheme> Shipped(std::uint32_t version) {
  // Loaded at the first call and then shared by the callers in this process, so its nodes may
  // already have been read by an earlier walk. A test that needs unread nodes has to build its own
  // scheme.
  static const ArchiveSchemeMap schemes = LoadArchiveSchemes({"v1", "v2", "v3"});
  return FindArchiveScheme(schemes, version);
}

// A text that does not parse is reported with the reader's message, but the function goes on and
// builds a scheme from whatever the document then holds.
std::shared_ptr<ArchiveScheme> FromText(const std::string& text) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors)) << errors;
  return CreateJsonArchiveScheme(document);
}

// Brings the error's description to UTF-8, so that it can be compared with plain literals.
std::string Message(const Common::Error& error) { return Common::ConvertToUtf8(error.Describe()); }

using Binaries = std::map<std::string, std::tuple<std::string, int, bool>>;  // path, stream, mandatory
using Jsons = std::map<std::string, std::pair<std::string, bool>>;           // path, mandatory

// One path and what the walks must tell about it. An optional left unset is not checked, whereas
// one set to an empty map or set demands that the item has no such entries.
struct Example {
  std::uint32_t version;
  std::string restPath;
  std::string storagePath;
  ObjectType type;
  std::optional<std::string> id = std::nullopt;
  std::optional<std::map<std::string, std::string>> collections = std::nullopt;
  std::optional<std::set<std::string>> objectRefs = std::nullopt;
  std::optional<std::set<std::string>> linked = std::nullopt;
  std::optional<Jsons> jsonSubobjects = std::nullopt;
  std::optional<Binaries> binarySubobjects = std::nullopt;
  // Binary and chunks items: storage path, stream id, mandatory.
  std::optional<std::tuple<std::string, int, bool>> binary = std::nullopt;
  std::optional<std::string> binaryLink = std::nullopt;
  std::optional<std::string> mapped = std::nullopt;
  std::optional<std::vector<std::string>> indexes = std::nullopt;
};

// Runs one example through the three lookups. A scheme that is missing ends only this example,
// because ASSERT_NE returns from Check; the other comparisons report and go on.
void Check(const Example& e) {
  SCOPED_TRACE("v" + std::to_string(e.version) + " " + e.restPath);
  const std::shared_ptr<ArchiveScheme> scheme = Shipped(e.version);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(scheme->GetStoragePath(e.restPath), e.storagePath);
  SchemeItem item;
  scheme->GetItemContent(e.restPath, item);
  // A second, fresh record, since Collections, ObjectRefs and Linked are only added to and a
  // reused one could hide a difference.
  SchemeItem found;
  EXPECT_TRUE(scheme->FindItemContent(e.restPath, found));
  EXPECT_EQ(found.StoragePath, item.StoragePath);
  EXPECT_EQ(found.Type, item.Type);
  EXPECT_EQ(found.Id, item.Id);
  EXPECT_EQ(item.StoragePath, e.storagePath);
  EXPECT_EQ(item.Type, e.type);
  if (e.id) {
    EXPECT_EQ(item.Id, *e.id);
  }
  if (e.collections) {
    EXPECT_EQ(item.Collections, *e.collections);
  }
  if (e.objectRefs) {
    EXPECT_EQ(item.ObjectRefs, *e.objectRefs);
  }
  if (e.linked) {
    EXPECT_EQ(item.Linked, *e.linked);
  }
  if (e.jsonSubobjects) {
    Jsons got;
    // The records are copied into pairs, and below into tuples, which have the equality and the
    // printing that the comparison needs.
    for (const auto& [key, value] : item.JsonSubobjects) got[key] = {value.StoragePath, value.Mandatory};
    EXPECT_EQ(got, *e.jsonSubobjects);
  }
  if (e.binarySubobjects) {
    Binaries got;
    for (const auto& [key, value] : item.BinarySubobjects)
      got[key] = {value.StoragePath, value.StreamId, value.Mandatory};
    EXPECT_EQ(got, *e.binarySubobjects);
  }
  if (e.binary) {
    // The stream id is widened to int because a std::uint8_t would be printed as a character in a
    // failure message.
    EXPECT_EQ(std::make_tuple(item.BinaryStoragePath, static_cast<int>(item.StreamId), item.Mandatory), *e.binary);
  }
  if (e.binaryLink) {
    EXPECT_EQ(item.BinaryLink, *e.binaryLink);
  }
  if (e.mapped) {
    EXPECT_EQ(item.Mapped, *e.mapped);
  }
  if (e.indexes) {
    std::vector<std::string> names;
    // A null pointer means no indexes and leaves `names` empty, so an example can demand an empty
    // list.
    if (item.Indexes) {
      for (const auto& index : *item.Indexes) names.push_back(index->Name);
    }
    EXPECT_EQ(names, *e.indexes);
  }
}

// The examples show how the versions differ. In version 2 the card and the image of contact K1 are
// streams 0 and 1 with empty storage paths, so "K1/vcard/body" is stored at
// "contacts/C1/contacts/K1". In version 1 they are items of their own, so the same path is stored
// at "contacts/C1/contacts/K1/vcard/body" with stream 3. Chunks differ likewise: a sub-object of
// the asset in version 2, a collection under "content/chunks" in version 1.
TEST(ArchiveSchemeTest, WorkedExamplesOfTheShippedSchemes) {
  const Example examples[] = {
      {.version = 2,
       .restPath = "",
       .storagePath = "",
       .type = OBJECT_TYPE_JSON,
       .id = "",
       .collections = {{{"mobile", "mobile"}, {"social-fb", "social-fb"}}}},
      {.version = 2,
       .restPath = "mobile",
       .storagePath = "",
       .type = OBJECT_TYPE_JSON,
       .id = "mobile",
       .collections =
           {{{"calendars", "calendars"}, {"contacts", "contacts"}, {"messages", "messages"}, {"photos", "photos"}}}},
      {.version = 2, .restPath = "mobile/device", .storagePath = "device", .type = OBJECT_TYPE_DEVICE},
      {.version = 2,
       .restPath = "mobile/photos",
       .storagePath = "photos",
       .type = OBJECT_TYPE_COLLECTION,
       .collections = {{{"albums", "albums"}, {"assets", "assets"}, {"children", "folders"}}},
       .objectRefs = {{"root"}}},
      {.version = 2,
       .restPath = "mobile/contacts/C1/contacts/K1",
       .storagePath = "contacts/C1/contacts/K1",
       .type = OBJECT_TYPE_JSON,
       .id = "K1",
       .linked = {{"image", "vcard"}},
       .jsonSubobjects = {{}},
       .binarySubobjects = {{{"image/body", {"", 1, false}}, {"vcard/body", {"", 0, true}}}}},
      {.version = 2,
       .restPath = "mobile/contacts/C1/contacts/K1/vcard/body",
       .storagePath = "contacts/C1/contacts/K1",
       .type = OBJECT_TYPE_BINARY,
       .id = "K1",
       .binary = {{"", 0, true}}},
      {.version = 2,
       .restPath = "mobile/photos/P1/assets/A1/chunks",
       .storagePath = "photos/P1/assets/A1",
       .type = OBJECT_TYPE_CHUNKS,
       .id = "A1",
       .binary = {{"", 0, true}},
       .binaryLink = "../content/body"},
      {.version = 2,
       .restPath = "mobile/photos/P1/folders/F1/folders/F2",
       .storagePath = "photos/P1/folders/F1/folders/F2",
       .type = OBJECT_TYPE_JSON,
       .id = "F2",
       .collections = {{{"albums", "albums"}, {"children", "folders"}}}},
      {.version = 1,
       .restPath = "mobile/contacts/C1/contacts/K1",
       .storagePath = "contacts/C1/contacts/K1",
       .type = OBJECT_TYPE_JSON,
       .id = "K1",
       .jsonSubobjects = {{{"image", {"image", false}}, {"vcard", {"vcard", true}}}},
       .binarySubobjects = {{{"image/body", {"image/body", 3, false}}, {"vcard/body", {"vcard/body", 3, true}}}}},
      {.version = 1,
       .restPath = "mobile/contacts/C1/contacts/K1/vcard/body",
       .storagePath = "contacts/C1/contacts/K1/vcard/body",
       .type = OBJECT_TYPE_BINARY,
       .binary = {{"vcard/body", 3, true}}},
      {.version = 1,
       .restPath = "mobile/contacts/C1/contacts/K1/vcard",
       .storagePath = "contacts/C1/contacts/K1/vcard",
       .type = OBJECT_TYPE_JSON,
       .id = "K1",
       .jsonSubobjects = {{}},
       .binarySubobjects = {{{"body", {"vcard/body", 3, true}}}}},
      {.version = 1,
       .restPath = "mobile/photos/P1/assets/A1/chunks",
       .storagePath = "photos/P1/assets/A1/content/chunks",
       .type = OBJECT_TYPE_COLLECTION},
      {.version = 1,
       .restPath = "mobile/photos/P1/assets/A1/chunks/C7",
       .storagePath = "photos/P1/assets/A1/content/chunks/C7",
       .type = OBJECT_TYPE_JSON,
       .id = "C7",
       .binarySubobjects = {{{"body", {"body", 3, true}}}}},
      {.version = 3,
       .restPath = "social-fb/X/posts",
       .storagePath = "social-fb/X/posts",
       .type = OBJECT_TYPE_COLLECTION,
       .collections = {{{"comments", "comments"}}},
       .indexes = {{"ix__posts__created_time"}}},
      {.version = 3,
       .restPath = "social-fb/X/albums/A/photos/P",
       .storagePath = "social-fb/X/albums/A/photos/P",
       .type = OBJECT_TYPE_JSON,
       .id = "P",
       .binarySubobjects = {{{"content", {"", 0, true}}, {"likes_count", {"", 2, true}}, {"thumb", {"", 1, true}}}},
       .mapped = "../../../photos/"},
      {.version = 3,
       .restPath = "social-fb/X/picture",
       .storagePath = "social-fb/X",
       .type = OBJECT_TYPE_BINARY,
       .id = "X",
       .binary = {{"", 0, false}}},
      {.version = 3,
       .restPath = "social-insta/I/posts",
       .storagePath = "social-insta/I/posts",
       .type = OBJECT_TYPE_COLLECTION,
       .collections = {{{"media", "media"}}},
       .indexes = {{"ix__posts__created_time"}}},
      // A recursive collection lists itself under its own name.
      {.version = 3,
       .restPath = "web-site/S/dirs/D1/dirs/D2",
       .storagePath = "web-site/S/dirs/D1/dirs/D2",
       .type = OBJECT_TYPE_JSON,
       .id = "D2",
       .collections = {{{"dirs", "dirs"}, {"files", "files"}}}},
      // Empty nodes ({}) are collections whose items have no description.
      {.version = 3,
       .restPath = "social-fb/X/restores/R/photos/P",
       .storagePath = "social-fb/X/restores/R/photos/P",
       .type = OBJECT_TYPE_JSON,
       .id = "P",
       .collections = {{}},
       .jsonSubobjects = {{}},
       .binarySubobjects = {{}}},
      // Sub-object names the scheme does not list are collection segments.
      {.version = 2,
       .restPath = "mobile/contacts/C1/contacts/K1/vcard/body/more",
       .storagePath = "contacts/C1/contacts/K1",
       .type = OBJECT_TYPE_BINARY,
       .id = "K1"},
  };
  for (const Example& e : examples) Check(e);
}

// A collection step that cannot be followed raises 0x2A0002E; FindItemContent,
// with which callers try paths, answers false instead.
TEST(ArchiveSchemeTest, CollectionStepsThatCannotBeFollowedRaise) {
  // The message quotes the storage path reached so far, not the REST path: for
  // "mobile/photos/P1/root" it is 'photos/P1', as the virtual "mobile" adds nothing. "root" is an
  // object reference of the photos collection, which does not make it a collection to enter.
  // "vcard" fails in version 2 because only the full keys "vcard/body" and "image/body" are
  // sub-objects there, so it is tried as a collection.
  struct Case {
    std::uint32_t version;
    const char* restPath;
    const char* message;
  };
  const Case cases[] = {
      {2, "mobile/photos/P1/root", "Failed to get collection 'root' from 'photos/P1' subitems"},
      {2, "nowhere", "Failed to get collection 'nowhere' from '' subitems"},
      {2, "mobile/contacts/C1/contacts/K1/vcard",
       "Failed to get collection 'vcard' from 'contacts/C1/contacts/K1' subitems"},
      {3, "social-fb/X/unknown", "Failed to get collection 'unknown' from 'social-fb/X' subitems"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restPath);
    const std::shared_ptr<ArchiveScheme> scheme = Shipped(c.version);
    // Walk 0 takes GetStoragePath and walk 1 GetItemContent; both must fail with the same code and
    // message.
    for (int walk = 0; walk < 2; ++walk) {
      try {
        SchemeItem item;
        if (walk == 0) {
          scheme->GetStoragePath(c.restPath);
        } else {
          scheme->GetItemContent(c.restPath, item);
        }
        // Reached only when the call above returned; without it a missing error would go
        // unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x2A0002Eu);
        EXPECT_EQ(Message(error), c.message);
        // The location must name the public method that was called, although one helper raises for
        // both.
        EXPECT_STREQ(error.GetLocation().function, walk == 0 ? "GetStoragePath" : "GetItemContent");
      }
    }
    SchemeItem item;
    EXPECT_FALSE(scheme->FindItemContent(c.restPath, item)) << "tried, not raised";
  }
}

// Malformed nodes do not stop a scheme from being built; they raise when a walk reads them. That
// is why one document can hold several of them next to good ones.
TEST(ArchiveSchemeTest, MalformedNodesRaiseTheirErrors) {
  // All sub-objects belong to the items of one collection "c", so "c/1/<key>" reaches each. Ids
  // 255 and 256 stand on both sides of the 8-bit limit, and "good" points to "data/body", whose
  // storage path "blob" differs from its key so that the two cannot be mixed up.
  const std::string objects = R"({"version": 7, "subitems": {"c": {"object": {"subobjects": {
      "bad": {"type": "picture"},
      "s255": {"type": "binary", "stream_id": 255},
      "s256": {"type": "binary", "stream_id": 256},
      "loose": {"type": "chunks"},
      "dangling": {"type": "chunks", "binary": "missing"},
      "good": {"type": "chunks", "binary": "data/body"},
      "data/body": {"type": "binary", "stream_id": 9, "storage_path": "blob", "mandatory": true}}}}}})";
  const std::shared_ptr<ArchiveScheme> scheme = FromText(objects);
  EXPECT_EQ(scheme->GetVersion(), 7u);
  struct Case {
    const char* restPath;
    std::uint32_t code;
    const char* message;
  };
  // Each path fails at another step: "bad" when the type of the matched node is read, "s256" when
  // its content is read, "loose" for want of a "binary" member, and "dangling" because no
  // sub-object has the key "missing". The messages quote either the link or the whole REST path.
  const Case cases[] = {
      {"c/1/bad", 0x2A00040, "Invalid type 'picture'"},
      {"c/1/s256", 0x2A00017, "Scheme value for binary stream id is not in UINT8 range"},
      {"c/1/loose", 0x2A00040, "\"binary\" property is absent for chunks object 'c/1/loose'"},
      {"c/1/dangling", 0x2A00040, "\"binary\" link missing is absent in scheme for chunk object c/1/dangling'"},
      // The object's listing takes any type but "json" as a binary and reads
      // every stream id.
      {"c/1", 0x2A00017, "Scheme value for binary stream id is not in UINT8 range"},
  };
  // Each walk raises again: nothing is kept of a read that failed.
  for (int walk = 0; walk < 2; ++walk) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.restPath) + " walk " + std::to_string(walk));
      SchemeItem item;
      try {
        scheme->GetItemContent(c.restPath, item);
        ADD_FAILURE() << "no error";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(Message(error), c.message);
      }
    }
  }
  // One record serves both lookups below; the fields checked are overwritten by each fill.
  SchemeItem item;
  // 255 is the largest id that fits, and the malformed neighbours do not disturb a path that does
  // not read them.
  scheme->GetItemContent("c/1/s255", item);
  EXPECT_EQ(item.StreamId, 255);
  // A chunks item takes its stream from the binary it makes up, whose storage
  // path extends the item's.
  scheme->GetItemContent("c/1/good", item);
  // The walk matches "good", follows its "binary" to "data/body" and adds "blob" to "c/1".
  // BinaryStoragePath holds the binary's part alone, and the link is "../" and the key, not the
  // storage path.
  EXPECT_EQ(item.Type, OBJECT_TYPE_CHUNKS);
  EXPECT_EQ(item.StoragePath, "c/1/blob");
  EXPECT_EQ(item.BinaryStoragePath, "blob");
  EXPECT_EQ(item.StreamId, 9);
  EXPECT_TRUE(item.Mandatory);
  EXPECT_EQ(item.BinaryLink, "../data/body");
}

// Here the object itself, not a sub-object, has the type chunks. The walk resolves "binary" only
// for a matched sub-object, so "d/1" gives the link "../x" without an error although no sub-object
// "x" exists, and "c/1" without a "binary" gives the bare "../".
TEST(ArchiveSchemeTest, AnObjectOfTypeChunksIsItsOwnBinary) {
  const std::shared_ptr<ArchiveScheme> scheme =
      FromText(R"({"subitems": {"c": {"object": {"type": "chunks", "stream_id": 4}},
                                "d": {"object": {"type": "chunks", "binary": "x"}}}})");
  // jsoncpp's non-const operator[] inserts a null member for an absent key. Comparing with a copy
  // taken before the lookups would show such a change.
  const Json::Value before = scheme->GetJson();
  SchemeItem item;
  scheme->GetItemContent("c/1", item);
  EXPECT_EQ(item.Type, OBJECT_TYPE_CHUNKS);
  EXPECT_EQ(item.StreamId, 4);
  EXPECT_EQ(item.BinaryLink, "../");
  scheme->GetItemContent("d/1", item);
  EXPECT_EQ(item.BinaryLink, "../x");
  EXPECT_EQ(scheme->GetJson(), before);  // lookups never add members
}

// "dev" sets the device flag, "D" is an id, and "inner" has no type and so leaves the flag alone.
// The path therefore ends as a device, not as a collection.
TEST(ArchiveSchemeTest, DeviceFlagSurvivesStepsWithoutType) {
  const std::shared_ptr<ArchiveScheme> scheme =
      FromText(R"({"subitems": {"dev": {"type": "device", "subitems": {"inner": {}}}}})");
  SchemeItem item;
  scheme->GetItemContent("dev/D/inner", item);
  EXPECT_EQ(item.Type, OBJECT_TYPE_DEVICE);
  EXPECT_EQ(scheme->GetStoragePath("dev/D/inner"), "dev/D/inner");
}

// Guards the rule for callers that reuse a record: the second path ends on a collection, which has
// no sub-objects, so the binaries of K1 must be gone, while the linked names of K1 stay and the
// collections of photos are added.
TEST(ArchiveSchemeTest, FillingAgainAddsToCollectionsAndEmptiesSubobjects) {
  const std::shared_ptr<ArchiveScheme> scheme = Shipped(2);
  SchemeItem item;
  scheme->GetItemContent("mobile/contacts/C1/contacts/K1", item);
  scheme->GetItemContent("mobile/photos", item);
  EXPECT_TRUE(item.BinarySubobjects.empty());
  EXPECT_EQ(item.Linked, (std::set<std::string>{"image", "vcard"}));  // kept from the first call
  EXPECT_EQ(item.Collections.count("children"), 1u);
}

// Guards the promise that a scheme can be read without locks. The paths share their first steps
// and touch a plain object, a binary, a collection and a device, so that the threads meet on the
// same nodes.
TEST(ArchiveSchemeTest, ThreadsWalkingAFreshSchemeAtOnceGetTheSameItems) {
  const std::vector<std::string> paths = {"mobile/contacts/C1/contacts/K1",
                                          "mobile/contacts/C1/contacts/K1/vcard/body",
                                          "mobile/photos/P1/assets/A1",
                                          "mobile/photos/P1/assets/A1/content/body",
                                          "mobile/photos",
                                          "mobile/device"};
  // Each value of a node is read on first use: the threads race for it.
  const std::shared_ptr<ArchiveScheme> scheme = CreateJsonArchiveScheme(Shipped(2)->GetJson());
  // A different scheme object with the same document, so that working out the expected texts does
  // not read the nodes the threads are to race for.
  const std::shared_ptr<ArchiveScheme> reference = Shipped(2);
  // Flattens the compared parts of a record into one text. The maps and sets are ordered, so equal
  // records give equal texts. It uses only its own record and can run in many threads at once.
  auto describe = [&](const ArchiveScheme& walked, const std::string& path) {
    SchemeItem item;
    walked.GetItemContent(path, item);
    std::string text = item.StoragePath + "|" + std::to_string(item.Type) + "|" + item.Id + "|" +
                       item.BinaryStoragePath + "|" + std::to_string(item.StreamId) + "|" + item.BinaryLink;
    for (const auto& [key, subobject] : item.JsonSubobjects) text += "|" + key + "=" + subobject.StoragePath;
    for (const auto& [key, subobject] : item.BinarySubobjects) text += "|" + key + "=" + subobject.StoragePath;
    for (const auto& [link, name] : item.Collections) text += "|" + link + ">" + name;
    for (const std::string& name : item.Linked) text += "|L" + name;
    return text;
  };
  std::vector<std::string> expected;
  for (const std::string& path : paths) expected.push_back(describe(*reference, path));
  // With 6 paths and 8 threads, threads 0 to 5 each start at another path, and threads 6 and 7
  // start at the same ones as 0 and 1, so some nodes are first read by two threads together.
  constexpr int kThreads = 8;
  // Sized before the threads start and not changed in length afterwards; each thread appends only
  // to its own element, which needs no lock.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. An
    // error raised in a thread would not be caught and would end the test program.
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < paths.size(); ++i)
        seen[t].push_back(describe(*scheme, paths[(i + t) % paths.size()]));
    });
  }
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Undoes the same rotation: thread 2's entry 5 belongs to path (5 + 2) % 6 = 1.
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[t][i], expected[(i + t) % paths.size()]);
  }
}

// "Unsigned number" is meant as jsoncpp converts it: null counts as 0, true as 1 and 2.0 as 2. The
// number -1, the string "3", an absent member and a document that is no object are refused.
TEST(ArchiveSchemeTest, VersionMustBeAnUnsignedNumber) {
  struct Case {
    const char* document;
    // No value means that GetVersion must raise.
    std::optional<std::uint32_t> version;
  };
  const Case cases[] = {
      {R"({"version": 3})", 3u},
      {R"({"version": null})", 0u},
      {R"({"version": true})", 1u},
      {R"({"version": 2.0})", 2u},
      {R"({"version": -1})", std::nullopt},
      {R"({"version": "3"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::shared_ptr<ArchiveScheme> scheme = FromText(c.document);
    if (c.version) {
      EXPECT_EQ(scheme->GetVersion(), *c.version);
      continue;
    }
    try {
      // Building the scheme succeeded even for the array document; the version is looked at only
      // in this call.
      scheme->GetVersion();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      // The same code as for a collection that cannot be followed, so the message is what tells
      // the two apart.
      EXPECT_EQ(error.GetCode(), 0x2A0002Eu);
      EXPECT_EQ(Message(error), "Failed to get scheme version");
    }
  }
}

}  // namespace
}  // namespace ArchiveServer
