/*
 * Tests the tree's building and lookup methods and the device summary. Each test builds small
 * resources, mostly told apart by their link, and checks which of them was kept, moved or found.
 */
#include "http/hypermedia_resource.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "http/json_text.h"

namespace Http::Hypermedia {
namespace {

// The link serves as a mark: it shows which of several resources with one name a call returned.
Resource Named(const std::string& name, const std::string& link) {
  Resource resource;
  resource.name = name;
  resource.link = link;
  return resource;
}

TEST(HypermediaResourceTest, AddCollectionTakesOrCopiesTheCallersList) {
  for (bool take : {false, true}) {
    Resource resource;
    std::vector<Resource> items{Named("", "a/"), Named("", "b/")};
    resource.AddCollection("albums", items, take);
    // Taking empties the caller's list, copying leaves its two items; the collection must hold
    // both items either way.
    EXPECT_EQ(items.size(), take ? 0u : 2u) << take;
    ASSERT_EQ(resource.collections.size(), 1u);
    EXPECT_EQ(resource.collections[0].name, "albums");
    ASSERT_EQ(resource.collections[0].resources.size(), 2u);
    EXPECT_EQ(resource.collections[0].resources[1].link, "b/");
  }
}

TEST(HypermediaResourceTest, ASubResourceNameAlreadyPresentKeepsTheFirst) {
  Resource resource;
  resource.AddSubResource("lastBackup", Named("", "first/"));
  resource.AddSubResource("deviceInfo", Named("", "d/"));
  // The second "lastBackup" is dropped without an error, so the map stays at two entries and
  // "first/" survives.
  resource.AddSubResource("lastBackup", Named("", "second/"));
  ASSERT_EQ(resource.subResources.size(), 2u);
  EXPECT_EQ(resource.subResources.at("lastBackup").link, "first/");
  // "deviceInfo" was added second but comes first, because the map sorts by name and not by time
  // of adding.
  EXPECT_EQ(resource.subResources.begin()->first, "deviceInfo");
}

TEST(HypermediaResourceTest, FindEmbeddedMatchesTheWholeNameAndTakesTheFirst) {
  Resource resource;
  resource.AddEmbedded(Named("vcard", "1/"));
  resource.AddEmbedded(Named("image", "2/"));
  resource.AddEmbedded(Named("vcard", "3/"));
  // A const view of the same object, so that the const overload is tested too.
  const Resource& constant = resource;
  // Near misses show that the whole name is compared: a shorter, a longer, an empty and an
  // upper-case one. The last row is six bytes long, "vcard" and a NUL; giving the length to
  // std::string keeps that final byte.
  const struct {
    std::string name;
    const char* link;  // null: not found
  } cases[] = {
      {"vcard", "1/"},
      {"image", "2/"},
      {"vcar", nullptr},
      {"vcards", nullptr},
      {"", nullptr},
      {"VCARD", nullptr},
      {std::string("vcard\0", 6), nullptr},
  };
  for (const auto& c : cases) {
    const Resource* found = constant.FindEmbedded(c.name);
    if (!c.link) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->link, c.link);
    // Both overloads must return the same element, not merely an equal one.
    EXPECT_EQ(resource.FindEmbedded(c.name), found);
  }
  EXPECT_EQ(Resource().FindEmbedded("vcard"), nullptr);
}

TEST(HypermediaResourceTest, CopyDeviceSummarySetsDisplayNameAndIdOnly) {
  // The third member, "model", must not be copied, and an "id" that is a number must stay a
  // number.
  const struct {
    Json::Value device;
    std::string expected;
  } cases[] = {
      {[] {
         Json::Value device;
         device["displayName"] = "Phone";
         device["id"] = "D1";
         device["model"] = "X";
         return device;
       }(),
       R"({"displayName":"Phone","id":"D1","keep":true})"},
      {[] {
         Json::Value device;
         device["id"] = 5;
         return device;
       }(),
       R"({"displayName":null,"id":5,"keep":true})"},
      {Json::Value(), R"({"displayName":null,"id":null,"keep":true})"},
      {Json::Value("not a device"), R"({"displayName":null,"id":null,"keep":true})"},
  };
  for (const auto& c : cases) {
    Json::Value target;
    // "keep" has to survive, while the stale "id" must be replaced even where the device has none
    // and null is written.
    target["keep"] = true;
    target["id"] = "stale";
    CopyDeviceSummary(c.device, target);
    std::string text = WriteCompactJson(target);
    // Drops the line feed that ends the written text.
    text.pop_back();
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace Http::Hypermedia
