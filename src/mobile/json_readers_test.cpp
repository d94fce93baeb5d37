/*
 * Checks the JSON readers against small archives that the tests write themselves. A test stores
 * objects through an archiver, commits with Close(true), builds a read context for a REST path and
 * compares the page that a reader fills: its resources, their links, the single flag and the link
 * to the next page. The commit has to come first, because the context takes its scheme and item
 * from a reader of the finished archive. ContactsTest shares two prepared backups among its tests,
 * while the other tests fill their own archive.
 */
#include "mobile/json_readers.h"

#include <gtest/gtest.h>

#include "mobile/chunks.h"
#include "mobile/data_test_util.h"
#include "mobile/paging.h"

namespace ArchiveServer::Handlers {
namespace {

using Http::Hypermedia::Resource;
using Http::Hypermedia::ResourcePage;
using Testing::MakeRequest;
using Testing::ParseJson;
using Testing::ResourceIds;

// The version goes to DataTest: 2 unless a derived fixture asks for another, as the index test
// does with 3.
class JsonReadersTest : public Testing::DataTest {
 protected:
  explicit JsonReadersTest(std::uint32_t version = 2) : DataTest(version) {}

  // The default slice of -1 becomes the largest unsigned 64-bit number when the scheme is looked
  // up, while the context keeps the signed value. ContactsTest shows the difference: with the
  // default, "mobile/device" gives the record of the second backup, and with firstSlice_ it gives
  // none.
  JsonReadContext Context(const std::string& path, std::int64_t slice = -1) {
    JsonReadContext context;
    context.archiver = Reader();
    context.slice = slice;
    context.scheme = context.archiver->GetScheme(static_cast<std::uint64_t>(slice));
    // The scheme describes the path before the reader runs; the item it fills in travels inside
    // the context.
    context.scheme->GetItemContent(path, context.item);
    context.path = path;
    return context;
  }
  static ResourcePage Read(JsonReader& reader, const JsonReadContext& context) {
    ResourcePage page;
    reader.Read(context, page);
    return page;
  }
  // A list page read with the query of `url` (a path and query).
  ResourcePage List(const std::string& path, const std::string& query, bool showChanges = false) {
    JsonReadContext context = Context(path);
    context.showChanges = showChanges;
    // One switch turns on both flags, which is why the next link of the changes view ends with
    // both of them.
    context.showDeleted = showChanges;
    // The request and the reader are temporaries that live to the end of this statement, so the
    // reader can still use the request while it reads.
    return Read(*CreateJsonListReader(*MakeRequest("/backups/a/data/" + path + "/" + query)), context);
  }
};

// Two backups: the first holds K1 to K5, the second only a device record. The contacts stay
// visible at the default slice although the second backup does not mention them.
class ContactsTest : public JsonReadersTest {
 protected:
  ContactsTest() {
    auto archiver = Archiver();
    PutObjects(*archiver, "mobile/contacts/C1/contacts",
               R"([{"id": "K1", "displayName": "Ann", "vcard": {}}, {"id": "K2", "vcard": {}},
                   {"id": "K3", "vcard": {}}, {"id": "K4", "vcard": {}}, {"id": "K5", "vcard": {}}])");
    archiver->Close(true);
    SliceInfo first;
    // Asked between the two commits, so the last slice is still the one without a device. It is
    // EXPECT_TRUE because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(Reader()->FindLastSlice(first));
    firstSlice_ = static_cast<std::int64_t>(first.id);
    archiver = Archiver();
    PutObjects(*archiver, "mobile/device", R"([{"id": "dev-123", "displayName": "My phone"}])");
    archiver->Close(true);
  }

  std::int64_t firstSlice_ = 0;
};

TEST_F(ContactsTest, OneObjectAndTheDeviceAreSinglePages) {
  ResourcePage page = Read(*CreateJsonItemReader(), Context("mobile/contacts/C1/contacts/K1"));
  EXPECT_TRUE(page.single);
  // A fatal check, so that a page with no resources ends the test before the index below runs past
  // the end.
  ASSERT_EQ(page.resources.size(), 1u);
  // K1 was stored with a "vcard" member, which does not show up in the data of the resource.
  EXPECT_EQ(page.resources[0].data, ParseJson(R"({"id": "K1", "displayName": "Ann"})"));
  // K9 was never stored. The item reader throws for it, whereas the device reader below answers a
  // missing record with an empty resource.
  EXPECT_EQ(Caught([&] { (void)Read(*CreateJsonItemReader(), Context("mobile/contacts/C1/contacts/K9")); }).GetCode(),
            Scheme::kErrorObjectNotFound);

  page = Read(*CreateFirstJsonReader(), Context("mobile/device"));
  EXPECT_TRUE(page.single);
  ASSERT_EQ(page.resources.size(), 1u);
  EXPECT_EQ(page.resources[0].data["id"], "dev-123");
  // A backup without a device record answers one empty resource.
  page = Read(*CreateFirstJsonReader(), Context("mobile/device", firstSlice_));
  EXPECT_TRUE(page.single);
  ASSERT_EQ(page.resources.size(), 1u);
  EXPECT_TRUE(page.resources[0].data.isNull());
}

// Walks the five contacts two at a time, then runs a table of limits and cursors through the same
// list reader.
TEST_F(ContactsTest, PagesFollowEachOtherThroughTheNextLink) {
  const std::string path = "mobile/contacts/C1/contacts";
  std::vector<std::vector<std::string>> pages;
  std::string query = "?limit=2";
  // Five objects at two a page take three rounds, the last of which returns an empty link and ends
  // the loop. The bound of 5 stops the test if a link never becomes empty.
  for (int i = 0; i < 5 && !query.empty(); ++i) {
    const ResourcePage page = List(path, query);
    EXPECT_FALSE(page.single);
    pages.push_back(ResourceIds(page.resources));
    if (!page.next.empty()) {
      // The link repeats the limit, so a client that follows it keeps its page size.
      EXPECT_TRUE(page.next.starts_with("?limit=2&after=")) << page.next;
    }
    query = page.next;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"K1", "K2"}, {"K3", "K4"}, {"K5"}}));
  EXPECT_EQ(query, "");

  // Cutting the 8 characters of "?limit=2" off the link leaves "&after=...", which the cases join
  // to other limits. The cursor points at the first object not yet returned, K3, and not at the
  // last one returned.
  const std::string afterK3 = List(path, "?limit=2").next.substr(std::string("?limit=2").size());
  // Without a limit, or with a negative one, the whole list comes back and a cursor is ignored.
  // Text that is no number counts as 0 and gives an empty page. A limit equal to the number of
  // objects, 5, leaves no next link. An "after" value the reader cannot use starts again at K1
  // instead of failing.
  const struct {
    std::string query;
    std::vector<std::string> ids;
    std::string next;  // "*": any non-empty link
  } cases[] = {
      {"", {"K1", "K2", "K3", "K4", "K5"}, ""},
      {"?after=x&order_by=", {"K1", "K2", "K3", "K4", "K5"}, ""},
      {"?limit=5", {"K1", "K2", "K3", "K4", "K5"}, ""},
      {"?limit=-1", {"K1", "K2", "K3", "K4", "K5"}, ""},
      {"?limit=-3", {"K1", "K2", "K3", "K4", "K5"}, ""},
      {"?limit=0", {}, ""},
      {"?limit=abc", {}, ""},
      // A page of nothing repeats the cursor it was given.
      {"?limit=0" + afterK3, {}, "?limit=0" + afterK3},
      {"?limit=010" + afterK3, {"K3", "K4", "K5"}, ""},
      {"?limit=1" + afterK3, {"K3"}, "*"},
      {"?limit=2&after=bm90IGEgY3Vyc29y", {"K1", "K2"}, "*"},
      {"?limit=2&after=" + std::string(2000, 'z'), {"K1", "K2"}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ResourcePage page = List(path, c.query);
    EXPECT_FALSE(page.single);
    EXPECT_EQ(ResourceIds(page.resources), c.ids);
    // The text of a cursor is not foretold here, only that there is one because objects remain.
    if (c.next == "*") {
      EXPECT_FALSE(page.next.empty());
    } else {
      EXPECT_EQ(page.next, c.next);
    }
  }

  // Resources link relative to the collection; the changes view carries both flags on.
  const ResourcePage changes = List(path, "?limit=1", true);
  ASSERT_EQ(changes.resources.size(), 1u);
  EXPECT_EQ(changes.resources[0].link, "K1/?show_changes=true");
  EXPECT_TRUE(changes.next.ends_with("&show_deleted=true&show_changes=true")) << changes.next;
}

// Without existingOnly, one unknown id fails the whole batch; with it, unknown ids are left out
// and the others keep their order. An empty id counts as unknown, but a missing or non-text id
// makes the body invalid even when existingOnly is set.
TEST_F(ContactsTest, GetByIdsReadsTheNamedObjectsInBodyOrder) {
  const std::string path = "mobile/contacts/C1/contacts";
  const struct {
    const char* body;
    bool existingOnly;
    std::vector<std::string> ids;
    std::uint32_t error;
  } cases[] = {
      {"[]", false, {}, 0},
      {"null", false, {}, 0},
      {R"([{"id": "K2"}, {"id": "K1"}])", false, {"K2", "K1"}, 0},
      {R"([{"id": "K1"}, {"id": "zz"}])", false, {}, Scheme::kErrorObjectNotFound},
      {R"([{"id": "K1"}, {"id": "zz"}, {"id": "K3"}])", true, {"K1", "K3"}, 0},
      // Ids are escaped like stored ones: none reaches another object.
      {R"([{"id": "x/../K1"}, {"id": "../contacts/K2"}, {"id": "K4"}])", true, {"K4"}, 0},
      {R"([{"id": "K1"}, {"id": ""}])", false, {}, Scheme::kErrorObjectNotFound},
      {R"([{"id": ""}, {"id": "K2"}])", true, {"K2"}, 0},
      {R"({"id": "K1"})", false, {}, kErrorInvalidBatchRequest},
      {R"([{"name": "K1"}])", false, {}, kErrorInvalidBatchRequest},
      {R"([{"id": "K1"}, 5])", false, {}, kErrorInvalidBatchRequest},
      {R"([{"id": ["K1"]}])", true, {}, kErrorInvalidBatchRequest},
      {R"("K1")", false, {}, kErrorInvalidBatchRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    JsonReadContext context = Context(path);
    context.existingOnly = c.existingOnly;
    try {
      const ResourcePage page = Read(*CreateJsonBatchReader(ParseJson(c.body)), context);
      // Reached only if nothing was thrown, so a case that expects an error fails here when the
      // read succeeds.
      EXPECT_EQ(c.error, 0u);
      EXPECT_FALSE(page.single);
      EXPECT_EQ(ResourceIds(page.resources), c.ids);
      for (const Resource& resource : page.resources) {
        const std::string id = resource.data["id"].asString();
        // Links are relative to the collection, not to the batch request: the one for K2 starts
        // with "K2/".
        EXPECT_TRUE(resource.link.starts_with(id + "/")) << resource.link;
        for (const auto& link : resource.links) EXPECT_TRUE(link.href.starts_with(id + "/")) << link.href;
      }
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.error) << Text(error);
    }
  }
}

// The stored folders are F1 with F11 and F12, F111 inside F11, and F2 without any; F1 also has the
// album L1.
TEST_F(JsonReadersTest, NestedFoldersReadAsATreeAndAsAFlatList) {
  auto archiver = Archiver();
  const std::string folders = "mobile/photos/P1/folders";
  PutObjects(*archiver, folders, R"([{"id": "F1"}, {"id": "F2"}])");
  PutObjects(*archiver, folders + "/F1/folders", R"([{"id": "F11"}, {"id": "F12"}])");
  PutObjects(*archiver, folders + "/F1/folders/F11/folders", R"([{"id": "F111"}])");
  PutObjects(*archiver, folders + "/F1/albums", R"([{"id": "L1"}])");
  archiver->Close(true);

  // Both recursive readers get a limit of 1 and still return everything, without a next link.
  const ResourcePage tree = Read(*CreateRecursiveJsonTreeReader(*MakeRequest("/x/?limit=1")), Context(folders));
  EXPECT_FALSE(tree.single);
  EXPECT_TRUE(tree.next.empty());
  ASSERT_EQ(ResourceIds(tree.resources), (std::vector<std::string>{"F1", "F2"}));
  const Resource& f1 = tree.resources[0];
  std::map<std::string, std::vector<std::string>> collections;
  // Collected into a map, so the comparison does not depend on the order of the collections.
  // Subfolders stored under "folders" appear in the tree as "children".
  for (const auto& collection : f1.collections) collections[collection.name] = ResourceIds(collection.resources);
  EXPECT_EQ(collections,
            (std::map<std::string, std::vector<std::string>>{{"albums", {"L1"}}, {"children", {"F11", "F12"}}}));
  // Picked by name, since either of the two collections may come first.
  const auto& children = f1.collections[0].name == "children" ? f1.collections[0] : f1.collections[1];
  ASSERT_EQ(children.resources.size(), 2u);
  ASSERT_EQ(children.resources[0].collections.size(), 1u);
  EXPECT_EQ(ResourceIds(children.resources[0].collections[0].resources), std::vector<std::string>{"F111"});
  // A folder without subfolders has no collection at all, rather than an empty one.
  EXPECT_TRUE(children.resources[1].collections.empty());
  EXPECT_TRUE(tree.resources[1].collections.empty());

  const ResourcePage flat = Read(*CreateRecursiveJsonListReader(*MakeRequest("/x/?limit=1")), Context(folders));
  EXPECT_FALSE(flat.single);
  EXPECT_TRUE(flat.next.empty());
  // Depth first, each folder ahead of its subfolders: F111 comes before F12. The album L1 is not a
  // folder and stays out of the list.
  EXPECT_EQ(ResourceIds(flat.resources), (std::vector<std::string>{"F1", "F11", "F111", "F12", "F2"}));
  std::vector<std::string> links;
  for (const Resource& resource : flat.resources) links.push_back(resource.link);
  // A nested folder is linked by its whole way down from the collection that was read, so F111 is
  // reached through F1 and F11.
  EXPECT_EQ(links, (std::vector<std::string>{"F1/", "F1/folders/F11/", "F1/folders/F11/folders/F111/",
                                             "F1/folders/F12/", "F2/"}));
  for (const Resource& resource : flat.resources) {
    for (const auto& link : resource.links) EXPECT_TRUE(link.href.starts_with(resource.link)) << link.href;
  }
}

TEST_F(JsonReadersTest, TheChunkListCutsTheBinaryIntoMebibytes) {
  auto archiver = Archiver();
  PutObjects(*archiver, "mobile/photos/P1/assets", R"([{"id": "A1", "content": {}}])");
  // Ten bytes more than one chunk, so the list has to end with a short piece: 1048576 bytes, then
  // 10.
  PutBinary(*archiver, "mobile/photos/P1/assets/A1/content/body", std::string(kChunkListChunkSize + 10, 'c'));
  archiver->Close(true);
  const ResourcePage page = Read(*CreateChunksListReader(), Context("mobile/photos/P1/assets/A1/chunks"));
  EXPECT_FALSE(page.single);
  ASSERT_EQ(page.resources.size(), 2u);
  // Unsigned numbers.
  EXPECT_EQ(Testing::JsonText(page.resources[0].data), R"({"id":0,"offset":0,"size":1048576})");
  // The id of a chunk is its offset, not its position in the list.
  EXPECT_EQ(Testing::JsonText(page.resources[1].data), R"({"id":1048576,"offset":1048576,"size":10})");
  EXPECT_TRUE(page.resources[1].data["size"].isUInt64());
  // isUInt64() also holds for a signed number that is not negative; only the type tells that the
  // value was stored unsigned.
  EXPECT_EQ(page.resources[1].data["size"].type(), Json::uintValue);
  // Relative to the chunks collection: one step up leads to the asset, whose content body is then
  // read from the offset on.
  EXPECT_EQ(page.resources[1].links[0].href, "../content/body/?offset=1048576&size=10");
}

class IndexedListTest : public JsonReadersTest {
 protected:
  IndexedListTest() : JsonReadersTest(3) {}
};

// Sorted by falling time the posts are P2 (2022), P3 (2021) and P1 (2020), which differs from the
// order of their ids.
TEST_F(IndexedListTest, PagesFollowTheIndexThatOrderByNames) {
  const std::string path = "social-insta/X/posts";
  auto archiver = Archiver();
  PutObjects(*archiver, path,
             R"([{"id": "P1", "created_time": "2020-01-01T00:00:00Z"},
                 {"id": "P2", "created_time": "2022-01-01T00:00:00Z"},
                 {"id": "P3", "created_time": "2021-01-01T00:00:00Z"}])");
  archiver->Close(true);

  const std::string orderBy = "created_time(desc;ToTimeStamp)";
  // %28, %3B and %29 encode "(", ";" and ")". A limit of 2 leaves P1 for the second page.
  ResourcePage page = List(path, "?limit=2&order_by=created_time%28desc%3BToTimeStamp%29");
  EXPECT_EQ(ResourceIds(page.resources), (std::vector<std::string>{"P2", "P3"}));
  // The order is carried along in its encoded form, so the next request continues in the same
  // index.
  EXPECT_TRUE(page.next.ends_with("&order_by=created_time%28desc%3BToTimeStamp%29")) << page.next;
  page = List(path, page.next);
  EXPECT_EQ(ResourceIds(page.resources), std::vector<std::string>{"P1"});
  EXPECT_EQ(page.next, "");

  // An order no index gives: refused for a page, an empty list otherwise.
  const Common::Error error = Caught([&] { (void)List(path, "?limit=2&order_by=id"); });
  // With a limit, an unknown order is an error; the same order without a limit gives an empty list
  // below.
  EXPECT_EQ(error.GetCode(), Scheme::kErrorIndexNotFound);
  EXPECT_TRUE(List(path, "?order_by=id").resources.empty());
  // The control for the empty list above: with no order named, all three posts are there.
  EXPECT_EQ(ResourceIds(List(path, "").resources).size(), 3u);
}

}  // namespace
}  // namespace ArchiveServer::Handlers
