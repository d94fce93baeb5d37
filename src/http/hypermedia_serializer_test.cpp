/*
 * Compares the exact JSON text written for resources, lists and pages in each layout. Builder
 * functions make trees that cover clashes, nesting, repeated names and empty collections, and
 * tables pair them with a version and the expected text. Further tests check that unknown versions
 * change nothing, that pages given away and pages kept give equal output, and that the flat layout
 * refuses data that is not an object. Expected texts list members in alphabetical order, as the
 * JSON objects keep them sorted, not in the order they are written.
 */
#include "http/hypermedia_serializer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/json_test_util.h"
#include "http/json_text.h"

namespace Http::Hypermedia {
namespace {

Json::Value J(const std::string& text) { return Testing::ParseJson(text); }

// The answer text without its final line feed.
std::string Text(const Json::Value& value) {
  // Dropping the line feed lets the expected texts be plain JSON.
  std::string text = WriteCompactJson(value);
  text.pop_back();
  return text;
}

// Builds a resource from JSON text, own link and named links. The links come by value, so their
// texts can be moved out below.
Resource Make(const std::string& data, const std::string& link, std::vector<Link> links = {}) {
  Resource resource;
  // Empty text means no data: the member stays null, which the flat layout accepts and the wrapped
  // one shows as "item":null.
  if (!data.empty()) resource.data = J(data);
  resource.link = link;
  for (Link& l : links) resource.AddLink(std::move(l.name), std::move(l.href));
  return resource;
}

// The plain case: object data, an own link and two links with different names.
Resource Archive() {
  return Make(R"({"id":"A1","name":"n"})", "A1/", {{"backups", "A1/backups/"}, {"session", "A1/session"}});
}

// Data whose members clash with the written ones, the deleted flag set.
Resource Clashing() {
  // All four members that the serializer may write are present in the data, each with a type or
  // value unlike the written one. Only "deleted" is set as a flag, so the flat layout must replace
  // three of them and leave "modified" at 0.
  Resource resource = Make(R"({"deleted":"no","link":"x","links":[1],"modified":0})", "");
  resource.deleted = true;
  return resource;
}

// Sub-resources (one added twice) and embedded resources, one of which has the
// name of a sub-resource.
Resource Nested() {
  // The data has its own "vcard" text, which the embedded resource of that name has to replace in
  // the flat layout.
  Resource resource = Make(R"({"a":1,"vcard":"raw"})", "o/");
  Resource last = Make(R"({"n":1})", "b/");
  // This flag and the member "n" must both vanish from the flat output, because the embedded
  // "lastBackup" below is written over the sub-resource.
  last.deleted = true;
  resource.AddSubResource("lastBackup", last);
  resource.AddSubResource("deviceInfo", Make(R"({"id":"d"})", ""));
  // Dropped by AddSubResource, as the name is taken; the output shows id "d" and an empty link.
  resource.AddSubResource("deviceInfo", Make(R"({"id":"other"})", "x/"));
  Resource vcard = Make("", "vcard/", {{"body", "vcard/body/"}});
  vcard.name = "vcard";
  vcard.modified = true;
  resource.AddEmbedded(vcard);
  Resource replacing = Make("", "e/");
  // Embedded resources are written after sub-resources, so this one wins and "lastBackup" ends up
  // with the link "e/".
  replacing.name = "lastBackup";
  resource.AddEmbedded(replacing);
  return resource;
}

// Three collections, the middle one empty, and one whose item has a collection of its own. The
// wrapped layout must skip the empty one, recurse into the nested one and keep the rest in the
// order added.
Resource WithCollections() {
  Resource resource;
  std::vector<Resource> albums{Make(R"({"id":1})", "albums/1/"), Make("", "")};
  // The second album has neither data nor link but is modified, which shows that flags are written
  // for items inside collections as well.
  albums[1].modified = true;
  resource.AddCollection("albums", albums, false);
  std::vector<Resource> none;
  resource.AddCollection("empty", none, true);
  Resource folder = Make("", "f/");
  std::vector<Resource> inner{Make(R"({"id":2})", "", {{"body", "b/"}})};
  folder.AddCollection("files", inner, true);
  std::vector<Resource> folders{folder};
  resource.AddCollection("folders", folders, true);
  return resource;
}

// Has a collection but nothing in it. This differs from having no collections at all: the wrapped
// layout writes "collections":null here and leaves the member out there.
Resource OnlyEmptyCollection() {
  Resource resource;
  std::vector<Resource> none;
  resource.AddCollection("empty", none, false);
  return resource;
}

// One resource per row. Versions 1 and 2 must agree, 3 wraps, and 0 and 4 leave the fresh document
// null. The repeated link "x" shows a difference between the layouts: the flat object keeps only
// the last href, "2", while the wrapped array keeps both entries in order.
TEST(HypermediaSerializerTest, ResourceLayoutsPerVersion) {
  const std::string kArchiveFlat =
      R"({"id":"A1","link":"A1/","links":{"backups":"A1/backups/","session":"A1/session"},"name":"n"})";
  const std::string kArchiveWrapped =
      R"({"item":{"id":"A1","name":"n"},"link":"A1/","links":[{"href":"A1/backups/","name":"backups"},{"href":"A1/session","name":"session"}]})";
  const struct {
    const char* label;
    Resource resource;
    int version;
    std::string expected;
  } cases[] = {
      {"empty v1", Resource(), 1, R"({"link":"","links":{}})"},
      {"empty v2", Resource(), 2, R"({"link":"","links":{}})"},
      {"empty v3", Resource(), 3, R"({"item":null,"link":"","links":[]})"},
      {"empty v0", Resource(), 0, "null"},
      {"empty v4", Resource(), 4, "null"},
      {"archive v1", Archive(), 1, kArchiveFlat},
      {"archive v2", Archive(), 2, kArchiveFlat},
      {"archive v3", Archive(), 3, kArchiveWrapped},
      {"archive v4", Archive(), 4, "null"},
      {"repeated link v2", Make("", "", {{"x", "1"}, {"y", "0"}, {"x", "2"}}), 2,
       R"({"link":"","links":{"x":"2","y":"0"}})"},
      {"repeated link v3", Make("", "", {{"x", "1"}, {"y", "0"}, {"x", "2"}}), 3,
       R"({"item":null,"link":"","links":[{"href":"1","name":"x"},{"href":"0","name":"y"},{"href":"2","name":"x"}]})"},
      // A false flag writes nothing, so the data's own "modified" stays.
      {"clashing data v1", Clashing(), 1, R"({"deleted":true,"link":"","links":{},"modified":0})"},
      {"clashing data v3", Clashing(), 3,
       R"({"deleted":true,"item":{"deleted":"no","link":"x","links":[1],"modified":0},"link":"","links":[]})"},
      {"nested v2", Nested(), 2,
       R"({"a":1,"deviceInfo":{"id":"d","link":"","links":{}},"lastBackup":{"link":"e/","links":{}},"link":"o/","links":{},"vcard":{"link":"vcard/","links":{"body":"vcard/body/"},"modified":true}})"},
      {"nested v3", Nested(), 3, R"({"item":{"a":1,"vcard":"raw"},"link":"o/","links":[]})"},
      {"collections v1", WithCollections(), 1, R"({"link":"","links":{}})"},
      {"collections v3", WithCollections(), 3,
       R"({"collections":[{"items":[{"item":{"id":1},"link":"albums/1/","links":[]},{"item":null,"link":"","links":[],"modified":true}],"name":"albums"},)"
       R"({"items":[{"collections":[{"items":[{"item":{"id":2},"link":"","links":[{"href":"b/","name":"body"}]}],"name":"files"}],"item":null,"link":"f/","links":[]}],"name":"folders"}],)"
       R"("item":null,"link":"","links":[]})"},
      {"empty collection v2", OnlyEmptyCollection(), 2, R"({"link":"","links":{}})"},
      {"empty collection v3", OnlyEmptyCollection(), 3, R"({"collections":null,"item":null,"link":"","links":[]})"},
  };
  for (const auto& c : cases) {
    // Starts as null for each row, so "null" in the table means that nothing was written.
    Json::Value out;
    SerializeResource(c.version, c.resource, out);
    EXPECT_EQ(Text(out), c.expected) << c.label;
  }
}

// The page has a next link and the document is already an object. That is the case in which a page
// writer could add "paging" even though no list was written.
TEST(HypermediaSerializerTest, AnUnknownVersionLeavesTheDocumentAsItWas) {
  const Json::Value before = J(R"({"keep":[1]})");
  ResourcePage page{false, {Archive()}, "next/"};
  // Wrapping the five calls gives them one signature, so that each can be run with each version.
  // The last two capture the page by reference, which outlives them.
  const std::function<void(int, Json::Value&)> writers[] = {
      [](int v, Json::Value& out) { SerializeResource(v, Archive(), out); },
      [](int v, Json::Value& out) { SerializeResources(v, {Archive()}, out); },
      [](int v, Json::Value& out) { SerializeResourcesAsArray(v, {Archive()}, out); },
      [&](int v, Json::Value& out) { SerializeResourcePage(v, page, out); },
      [&](int v, Json::Value& out) { SerializeResourcePageAsArray(v, page, out); },
  };
  for (int version : {0, 4, 9, -1}) {
    for (const auto& write : writers) {
      // A fresh copy per call, so that a change made by one writer cannot hide or spoil the result
      // of another.
      Json::Value out = before;
      write(version, out);
      EXPECT_EQ(Text(out), Text(before)) << version;
    }
  }
}

// Names the function a table row is run through.
enum class Writer { kResources, kResourcesAsArray, kPage, kPageAsArray };

// Expected lists are put together from the texts of single resources: a1 and e1 are the flat forms
// of the archive and the clashing resource, a3 and e3 the wrapped ones. A list must therefore
// contain exactly what each resource gives alone.
TEST(HypermediaSerializerTest, ListAndPageLayoutsPerVersion) {
  const std::string a1 =
      R"({"id":"A1","link":"A1/","links":{"backups":"A1/backups/","session":"A1/session"},"name":"n"})";
  const std::string a3 =
      R"({"item":{"id":"A1","name":"n"},"link":"A1/","links":[{"href":"A1/backups/","name":"backups"},{"href":"A1/session","name":"session"}]})";
  const std::string e1 = R"({"deleted":true,"link":"","links":{},"modified":0})";
  const std::string e3 =
      R"({"deleted":true,"item":{"deleted":"no","link":"x","links":[1],"modified":0},"link":"","links":[]})";
  const std::vector<Resource> two{Archive(), Clashing()};
  // Single rows carry two resources and a next link, so they also prove that the second resource
  // and the link are ignored. In the last row the version 2 root array has no place for the link,
  // while in version 3 the array writers make an object and do write it.
  const struct {
    const char* label;
    Writer writer;
    int version;
    ResourcePage page;  // the list writers use its resources only
    std::string expected;
  } cases[] = {
      {"empty list", Writer::kResources, 1, {}, R"({"data":[]})"},
      {"empty list as array", Writer::kResourcesAsArray, 2, {}, "[]"},
      {"empty list v3", Writer::kResources, 3, {}, R"({"items":[]})"},
      {"empty list as array v3", Writer::kResourcesAsArray, 3, {}, R"({"items":[]})"},
      {"list", Writer::kResources, 2, {false, two, ""}, R"({"data":[)" + a1 + "," + e1 + "]}"},
      {"list as array", Writer::kResourcesAsArray, 1, {false, two, ""}, "[" + a1 + "," + e1 + "]"},
      {"list v3", Writer::kResources, 3, {false, two, ""}, R"({"items":[)" + a3 + "," + e3 + "]}"},
      {"list as array v3", Writer::kResourcesAsArray, 3, {false, two, ""}, R"({"items":[)" + a3 + "," + e3 + "]}"},
      {"page with next",
       Writer::kPage,
       1,
       {false, two, "?after=X"},
       R"({"data":[)" + a1 + "," + e1 + R"(],"paging":{"next":"?after=X"}})"},
      {"page with next v3",
       Writer::kPage,
       3,
       {false, two, "?after=X"},
       R"({"items":[)" + a3 + "," + e3 + R"(],"paging":{"next":"?after=X"}})"},
      {"array page with next v3",
       Writer::kPageAsArray,
       3,
       {false, two, "?after=X"},
       R"({"items":[)" + a3 + "," + e3 + R"(],"paging":{"next":"?after=X"}})"},
      {"page without next", Writer::kPage, 2, {false, two, ""}, R"({"data":[)" + a1 + "," + e1 + "]}"},
      {"array page without next", Writer::kPageAsArray, 2, {false, two, ""}, "[" + a1 + "," + e1 + "]"},
      {"page without next v3", Writer::kPage, 3, {false, two, ""}, R"({"items":[)" + a3 + "," + e3 + "]}"},
      {"single page", Writer::kPage, 2, {true, two, "?after=X"}, a1},
      {"single array page", Writer::kPageAsArray, 1, {true, two, "?after=X"}, a1},
      {"single page v3", Writer::kPage, 3, {true, two, "?after=X"}, a3},
      {"single array page v3", Writer::kPageAsArray, 3, {true, two, "?after=X"}, a3},
      // Never asked for by the handlers; written without failing.
      {"single page without resources", Writer::kPage, 2, {true, {}, ""}, R"({"data":[]})"},
      {"array page with next", Writer::kPageAsArray, 2, {false, two, "?after=X"}, "[" + a1 + "," + e1 + "]"},
  };
  for (const auto& c : cases) {
    Json::Value out;
    // No default branch: a writer added to the enum needs its case here, or `out` stays null and
    // the row fails.
    switch (c.writer) {
      case Writer::kResources: SerializeResources(c.version, c.page.resources, out); break;
      case Writer::kResourcesAsArray: SerializeResourcesAsArray(c.version, c.page.resources, out); break;
      case Writer::kPage: SerializeResourcePage(c.version, c.page, out); break;
      case Writer::kPageAsArray: SerializeResourcePageAsArray(c.version, c.page, out); break;
    }
    EXPECT_EQ(Text(out), c.expected) << c.label;
  }
}

// A page given away is written exactly as one that its caller keeps, nested
// parts, repeated link names and flags included; the kept page is unchanged.
TEST(HypermediaSerializerTest, APageGivenAwayIsWrittenAsAKeptOne) {
  // The list row puts every kind of part into one page, since a part moved too early would be
  // missing only from the given page's text. Repeated link names matter for that reason too: both
  // hrefs are written to one member in the flat layout.
  const struct {
    const char* label;
    ResourcePage page;
  } cases[] = {
      {"list with next", {false, {Archive(), Clashing(), Nested(), WithCollections()}, "?after=X"}},
      {"list without next", {false, {OnlyEmptyCollection(), Make("", "", {{"x", "1"}, {"x", "2"}})}, ""}},
      {"single nested", {true, {Nested(), Archive()}, "?after=X"}},
      {"single with collections", {true, {WithCollections()}, ""}},
      {"empty", {false, {}, ""}},
  };
  for (const auto& c : cases) {
    for (int version : {0, 1, 2, 3, 4}) {
      // Starting with a member shows that both overloads treat existing content alike: version 1
      // and 2 lists keep "total", version 3 drops it, and 0 and 4 leave the document as it is.
      Json::Value kept = J(R"({"total":1})");
      Json::Value given = kept;
      SerializeResourcePage(version, c.page, kept);
      // The table is const and its page is needed again for the next version, so a copy is given
      // away.
      ResourcePage copy = c.page;
      SerializeResourcePage(version, std::move(copy), given);
      EXPECT_EQ(Text(given), Text(kept)) << c.label << " v" << version;
      // Starts as null, unlike the documents above; the array form replaces the root in each known
      // layout.
      Json::Value keptArray;
      Json::Value givenArray;
      SerializeResourcePageAsArray(version, c.page, keptArray);
      ResourcePage arrayCopy = c.page;
      SerializeResourcePageAsArray(version, std::move(arrayCopy), givenArray);
      EXPECT_EQ(Text(givenArray), Text(keptArray)) << c.label << " as array v" << version;
    }
  }
  // Looks at the source after the call, which comparing outputs cannot do: had the const overload
  // moved, data, link and next could be empty now.
  ResourcePage kept{false, {Archive()}, "next/"};
  Json::Value out;
  SerializeResourcePage(2, kept, out);
  EXPECT_EQ(kept.resources.front().data, J(R"({"id":"A1","name":"n"})"));
  EXPECT_EQ(kept.resources.front().link, "A1/");
  EXPECT_EQ(kept.next, "next/");
}

// Data that is no object is refused by the flat layout of a page given away too.
TEST(HypermediaSerializerTest, APageGivenAwayWithDataThatIsNoObjectIsRefusedAsAKeptOne) {
  Json::Value out;
  try {
    // The first resource is valid and the second holds an array, so the refusal comes in the
    // middle of the list. The temporary page selects the moving overload.
    SerializeResourcePage(1, ResourcePage{false, {Archive(), Make("[1]", "")}, ""}, out);
    ADD_FAILURE() << "written";
  } catch (const Common::Error& error) {
    // The code is the same one that the copying overloads raise.
    EXPECT_EQ(error.GetCode(), 0x2A00016u);
  }
}

TEST(HypermediaSerializerTest, ListUnderDataKeepsTheDocumentsOtherMembersOnlyInTheFlatLayout) {
  // Version 1 replaces the old "data" text by the array and keeps "total"; version 3 builds a new
  // object, so both old members are gone.
  const struct {
    int version;
    std::string expected;
  } cases[] = {
      {1, R"({"data":[{"link":"","links":{}}],"total":1})"},
      {3, R"({"items":[{"item":null,"link":"","links":[]}]})"},
  };
  for (const auto& c : cases) {
    Json::Value out = J(R"({"total":1,"data":"old"})");
    SerializeResources(c.version, {Resource()}, out);
    EXPECT_EQ(Text(out), c.expected) << c.version;
  }
}

// An array, a text and a number: each is refused by version 2 and placed unchanged under "item" by
// version 3.
TEST(HypermediaSerializerTest, DataThatIsNoObjectIsRefusedByTheFlatLayoutAndWrappedAsItIs) {
  for (const char* data : {"[1,2]", "\"text\"", "7"}) {
    Resource resource = Make(data, "");
    Json::Value out;
    try {
      SerializeResource(2, resource, out);
      // Reached only when no error was raised. ADD_FAILURE does not end the test, so the remaining
      // values are still tried.
      ADD_FAILURE() << data << " was written";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x2A00016u) << data;
    }
    Json::Value wrapped;
    // Uses the same resource after the refusal; serializing takes it as const, so the failed call
    // cannot have altered it.
    SerializeResource(3, resource, wrapped);
    EXPECT_EQ(Text(wrapped), std::string(R"({"item":)") + data + R"(,"link":"","links":[]})");
  }
}

}  // namespace
}  // namespace Http::Hypermedia
