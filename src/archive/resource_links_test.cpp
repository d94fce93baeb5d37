/*
 * Checks how an item's JSON becomes a resource with embedded resources and links. The tests on
 * extraction and item links take a SchemeItem from the shipped schemes, split the JSON with
 * ExtractSubObjects and then add links, because the linking steps work on the embedded resources
 * that the split has made. The other tests use plain strings or resources built by hand, for
 * queries and for prefixes. Link lists are compared whole, so the order of the links counts as
 * well.
 */
#include "archive/resource_links.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <tuple>
#include <vector>

#include "archive/scheme_storage.h"
#include "common/common_test_util.h"
#include "common/error_test_util.h"
#include "common/utf8.h"
#include "http/escape_item_id.h"

namespace ArchiveServer::Scheme {
namespace {

using Common::Testing::Caught;
using Common::Testing::ErrorText;
using Http::Hypermedia::Link;

// The schemes load on the first call and are shared by later ones. Only versions 1 and 3 are asked
// for, so `version` has to be one of these: FindArchiveScheme gives null for any other, and the
// result is used without a check.
SchemeItem ShippedItem(std::uint32_t version, const std::string& restPath) {
  static const ArchiveSchemeMap schemes = LoadArchiveSchemes({"v1", "v3"});
  SchemeItem item;
  FindArchiveScheme(schemes, version)->GetItemContent(restPath, item);
  return item;
}

// A flag that is off leaves its member out altogether instead of setting it to null. With the flag
// on, assigning "size" through the missing key creates the nested object on the way.
Json::Value Contact(bool vcard, bool image) {
  Json::Value contact(Json::objectValue);
  contact["id"] = "K1";
  contact["name"] = "Ann";
  if (vcard) contact["vcard"]["size"] = 10;
  if (image) contact["image"]["size"] = 20;
  return contact;
}

std::vector<Link> Links(const Resource& resource) { return resource.links; }

TEST(ResourceLinksTest, LinkedMembersBecomeEmbeddedResourcesWithTheirBinaryLinks) {
  const SchemeItem contact = ShippedItem(3, "mobile/contacts/C1/contacts/K1");
  for (const char* base : {"", "K1"}) {
    Resource resource;
    ExtractSubObjects(resource, Contact(true, true), contact, true);
    // The sub-objects are moved, not copied: "vcard" and "image" are gone from the data once they
    // are embedded.
    EXPECT_EQ(resource.data.getMemberNames(), (std::vector<std::string>{"id", "name"}));
    ASSERT_NE(resource.FindEmbedded("vcard"), nullptr);
    ASSERT_NE(resource.FindEmbedded("image"), nullptr);
    EXPECT_EQ(resource.FindEmbedded("vcard")->data["size"], 10);

    ApplyBinariesLinks(resource, base, contact, true, "");
    LinkLinkedObjects(resource, contact.Linked, "");
    // An empty base adds no slash. The body of the vcard is at "vcard/body/" for "" and at
    // "K1/vcard/body/" for "K1".
    const std::string prefix = *base ? std::string(base) + "/" : "";
    EXPECT_EQ(Links(*resource.FindEmbedded("vcard")), (std::vector<Link>{{"body", prefix + "vcard/body/"}}));
    EXPECT_EQ(Links(*resource.FindEmbedded("image")), (std::vector<Link>{{"body", prefix + "image/body/"}}));
    // Linked objects are linked by name, whatever the base.
    EXPECT_EQ(Links(resource), (std::vector<Link>{{"image", "image/"}, {"vcard", "vcard/"}}));
    EXPECT_EQ(resource.FindEmbedded("vcard")->link, "vcard/");
  }

  // Without the optional image: no embedded image and no link for its body.
  Resource noImage;
  ExtractSubObjects(noImage, Contact(true, false), contact, true);
  ApplyBinariesLinks(noImage, "", contact, true, "");
  EXPECT_EQ(noImage.FindEmbedded("image"), nullptr);
  EXPECT_EQ(noImage.embedded.size(), 1u);
  // The body link hangs on the embedded vcard, and LinkLinkedObjects is not called here, so the
  // resource's own list stays empty.
  EXPECT_TRUE(Links(noImage).empty());

  // Without the mandatory vcard: refused when checked, passed otherwise.
  Resource noVcard;
  Common::Error error = Caught([&] { ExtractSubObjects(noVcard, Contact(false, true), contact, true); });
  EXPECT_EQ(error.GetCode(), kErrorItemQuery);
  EXPECT_EQ(ErrorText(error), "Json mandatory property 'vcard' is not found");
  EXPECT_NE(noVcard.FindEmbedded("image"), nullptr);  // moved before the failure

  Resource unchecked;
  ExtractSubObjects(unchecked, Contact(false, true), contact, false);
  // Copied before any links are applied, so that the refused run and the accepted run start from
  // the same resource, one that already lacks its vcard.
  Resource checked = unchecked;
  error = Caught([&] { ApplyBinariesLinks(checked, "", contact, true, ""); });
  EXPECT_EQ(ErrorText(error), "Json mandatory property 'vcard' is not found");
  ApplyBinariesLinks(unchecked, "", contact, false, "");
  EXPECT_EQ(Links(*unchecked.FindEmbedded("image")), (std::vector<Link>{{"body", "image/body/"}}));
  EXPECT_TRUE(Links(unchecked).empty());
}

TEST(ResourceLinksTest, KeysWithoutALinkedMemberHangOnTheObject) {
  const SchemeItem asset = ShippedItem(3, "mobile/photos/P1/assets/A1");
  Json::Value data(Json::objectValue);
  data["id"] = "A1";
  data["content"]["size"] = 1;
  Resource resource;
  ExtractSubObjects(resource, data, asset, false);
  ApplyBinariesLinks(resource, "", asset, false, "show_changes=true");
  // The data has a "content" member but no "chunks", so the link for "chunks" lands on the asset
  // itself, while the body link goes to the embedded content. The query follows the final slash in
  // both.
  EXPECT_EQ(Links(resource), (std::vector<Link>{{"chunks", "chunks/?show_changes=true"}}));
  EXPECT_EQ(Links(*resource.FindEmbedded("content")), (std::vector<Link>{{"body", "content/body/?show_changes=true"}}));
}

TEST(ResourceLinksTest, ItemLinksLeadToCollectionsAndObjectReferences) {
  const SchemeItem photos = ShippedItem(3, "mobile/photos");
  // The expectations below rest on "root" being an object reference in the shipped scheme, so the
  // test stops here if that changes.
  ASSERT_EQ(photos.ObjectRefs, std::set<std::string>{"root"});
  Json::Value data(Json::objectValue);
  data["root"]["id"] = "F0";
  Resource resource;
  ExtractSubObjects(resource, data, photos, false);
  ApplyItemLinks(resource, "P1", photos.Collections, photos.ObjectRefs, "");
  EXPECT_EQ(resource.link, "P1/");
  // A link's name and its path segment can differ: "children" leads to "P1/folders/". The
  // reference "root" leads to the item itself, "P1/", and not to a path of its own.
  EXPECT_EQ(Links(resource),
            (std::vector<Link>{
                {"albums", "P1/albums/"}, {"assets", "P1/assets/"}, {"children", "P1/folders/"}, {"root", "P1/"}}));
  const Resource* root = resource.FindEmbedded("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->link, "P1/");
  // One link fewer than on the resource, whose list of four also holds the link to "root".
  EXPECT_EQ(root->links.size(), 3u);

  // The reading side: an empty base, and the query on every link.
  Resource read;
  ApplyItemLinks(read, "", photos.Collections, {}, BuildLinkQuery(true, true));
  EXPECT_EQ(read.link, "?show_changes=true");
  EXPECT_EQ(read.links.front().href, "albums/?show_changes=true");
  // The link is replaced, not extended: the query set just before is gone. With base and query
  // both empty the link is empty too, without a lone "/".
  SetResourceLink(read, "", "");
  EXPECT_EQ(read.link, "");
  SetResourceLink(read, "K1/vcard", "");
  EXPECT_EQ(read.link, "K1/vcard/");
}

TEST(ResourceLinksTest, Queries) {
  // The first flag alone adds nothing to the query; "show_changes=true" comes from the second,
  // with the first on or off.
  EXPECT_EQ(BuildLinkQuery(true, false), "");
  EXPECT_EQ(BuildLinkQuery(false, true), "show_changes=true");
  // The separator depends on the link: "?" starts a query, and "&" joins one that is already
  // there, so "a/?p=2" with "q=1" gives "a/?p=2&q=1". An empty query leaves the link as it was.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a/", "", "a/"},
      {"a/", "q=1", "a/?q=1"},
      {"a/?p=2", "q=1", "a/?p=2&q=1"},
      {"", "q=1", "?q=1"},
  };
  for (const auto& [link, query, expected] : cases) EXPECT_EQ(AppendLinkQuery(link, query), expected);
}

TEST(ResourceLinksTest, PrefixesReachEmbeddedResourcesButNotSubResources) {
  Resource resource;
  resource.link = "A1/";
  resource.AddLink("body", "A1/body/");
  Resource embedded;
  embedded.name = "content";
  embedded.link = "content/";
  embedded.AddLink("body", "content/body/");
  resource.AddEmbedded(embedded);
  Resource sub;
  sub.link = "A1/vcard/";
  resource.AddSubResource("vcard", sub);

  Resource unchanged = resource;
  PrefixResourceLinks("", unchanged);
  EXPECT_EQ(unchanged.link, "A1/");

  // Set up before the first prefixing, so that it sees both calls: the well-formed "x/" must leave
  // it empty, and the later "x" must show up in it.
  Common::Testing::AssertRecorder asserts;
  Resource prefixed = resource;
  PrefixResourceLinks("x/", prefixed);
  EXPECT_TRUE(asserts.Expressions().empty());
  EXPECT_EQ(prefixed.link, "x/A1/");
  EXPECT_EQ(prefixed.links.front().href, "x/A1/body/");
  EXPECT_EQ(prefixed.embedded.front().link, "x/content/");
  EXPECT_EQ(prefixed.embedded.front().links.front().href, "x/content/body/");
  EXPECT_EQ(prefixed.subResources["vcard"].link, "A1/vcard/");

  // A prefix without its final "/" is reported and used all the same.
  Resource bare = resource;
  PrefixResourceLinks("x", bare);
  EXPECT_TRUE(asserts.Saw("*prefix.rbegin() == '/'"));
  EXPECT_EQ(bare.link, "xA1/");

  // A mapped object points to its home collection through its escaped id.
  Resource mapped;
  mapped.data["id"] = "a b";
  mapped.link = "";
  mapped.AddLink("content", "content/");
  PrefixMappedLinks("../../../photos/", mapped);
  // The prefix has three "../" and the expected path four: one more step up is added, then come
  // the collection, the escaped id and a slash. The resource's empty link thus becomes this path,
  // and "content/" is appended to it.
  const std::string home = "../../../../photos/" + Http::EscapeItemId("a b") + "/";
  // Makes sure that the chosen id really changes when escaped; otherwise the comparisons below
  // would also pass with the raw id.
  EXPECT_NE(Http::EscapeItemId("a b"), "a b");
  EXPECT_EQ(mapped.link, home);
  EXPECT_EQ(mapped.links.front().href, home + "content/");
  Resource notMapped = mapped;
  // An empty prefix changes nothing, so the link that is already mapped is not mapped a second
  // time.
  PrefixMappedLinks("", notMapped);
  EXPECT_EQ(notMapped.link, home);
}

}  // namespace
}  // namespace ArchiveServer::Scheme
