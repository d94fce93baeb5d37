#include "download/download_blob_cursor.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/scheme_storage.h"

namespace ArchiveServer {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

// Rules as "level:rule@itemPath", in list order.
std::vector<std::string> Describe(const NamingRuleObject& rules) {
  std::vector<std::string> out;
  for (const NamingRule& rule : rules.rules) {
    out.push_back(std::to_string(rule.level) + ":" + rule.rule + "@" + rule.itemPath);
  }
  return out;
}

// Where a cursor stands, as one comparable record.
struct Position {
  std::string kind;
  std::string itemPath;
  std::string restPath;
  std::string zipPath;
  bool isFolder = false;
  std::vector<std::string> rules;
  friend bool operator==(const Position&, const Position&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Position& p) {
    out << "kind=" << p.kind << " item=" << p.itemPath << " rest=" << p.restPath << " zip=" << p.zipPath
        << " folder=" << p.isFolder << " rules=[";
    for (const std::string& rule : p.rules) out << rule << ";";
    return out << "]";
  }
};

class DownloadBlobCursorTest : public ::testing::Test {
 protected:
  // A cursor over the program's version 3 scheme and download scheme, with
  // the rule list attached.
  std::shared_ptr<DownloadBlobCursor> ProgramCursor() {
    static const auto archive =
        std::make_shared<const Json::Value>(FindArchiveScheme(LoadArchiveSchemes({"v3"}), 3)->GetJson());
    static const auto download = std::make_shared<const Json::Value>(LoadDownloadScheme());
    return Attach(CreateDownloadBlobCursor(archive, download));
  }
  std::shared_ptr<DownloadBlobCursor> Cursor(const std::string& archive, const std::string& download) {
    return Attach(CreateDownloadBlobCursor(std::make_shared<const Json::Value>(Parse(archive)),
                                           std::make_shared<const Json::Value>(Parse(download))));
  }
  std::shared_ptr<DownloadBlobCursor> Attach(std::shared_ptr<DownloadBlobCursor> cursor) {
    cursor->AttachNamingRules(rules_);
    return cursor;
  }
  Position At(const DownloadBlobCursor& cursor) const {
    return {cursor.GetKind(),    cursor.GetItemPath(), cursor.GetRestPath(),
            cursor.GetZipPath(), cursor.IsFolder(),    Describe(*rules_)};
  }

  std::shared_ptr<NamingRuleObject> rules_ = std::make_shared<NamingRuleObject>();
};

TEST_F(DownloadBlobCursorTest, EnterPositionsTheCursorByADataPath) {
  struct Case {
    const char* path;
    bool entered;
    Position expected;
  };
  const Case cases[] = {
      {"/", false, {}},
      {"", true, {}},
      {"data/", true, {}},
      {"/data/", true, {}},
      // A leading "/" without "data/" starts with an empty segment, which
      // matches nothing, and nothing after it matches either.
      {"/mobile/photos", true, {}},
      {"data/bogus/x", true, {}},
      // "mobile" is virtual: it adds to the REST path and the ZIP path only.
      {"data/mobile", true, {"", "", "mobile", "mobile", false, {}}},
      {"data/mobile/photos", true, {"1", "photos", "mobile/photos", "mobile/photos", false, {}}},
      {"mobile/photos/", true, {"1", "photos", "mobile/photos", "mobile/photos", false, {}}},
      // "videos" walks "photos" but keeps its name in the ZIP.
      {"data/mobile/videos", true, {"2", "photos", "mobile/photos", "mobile/videos", false, {}}},
      // The object's collection skips the object's folder; "assets" clears
      // the kind.
      {"data/mobile/photos/P/assets",
       true,
       {"", "photos/P/assets", "mobile/photos/P/assets", "mobile/photos", false, {}}},
      {"data/mobile/videos/P/assets/A",
       true,
       {"", "photos/P/assets/A", "mobile/photos/P/assets/A", "mobile/videos/A", false, {}}},
      // A sub-object behind the object id stops the walk at the object.
      {"/data/mobile/photos/P/assets/A/content/body",
       true,
       {"", "photos/P/assets/A", "mobile/photos/P/assets/A", "mobile/photos/A", false, {}}},
      {"data/mobile/contacts/C/contacts/K",
       true,
       {"", "contacts/C/contacts/K", "mobile/contacts/C/contacts/K", "mobile/contacts/K", false, {}}},
      // "web-site" and "dirs" skip their folders; a folder object takes a
      // rule that renames it and marks its collection as folders.
      {"data/web-site/S/dirs/D",
       true,
       {"", "web-site/S/dirs/D", "web-site/S/dirs/D", "S/D", true, {"2:field:name@web-site/S/dirs/D"}}},
      {"data/social-fb/U/albums/L",
       true,
       {"",
        "social-fb/U/albums/L",
        "social-fb/U/albums/L",
        "social-fb/albums/L",
        false,
        {"3:field:name@social-fb/U/albums/L"}}},
  };
  for (const Case& c : cases) {
    rules_->rules.clear();
    auto cursor = ProgramCursor();
    EXPECT_EQ(cursor->Enter(c.path), c.entered) << c.path;
    EXPECT_EQ(At(*cursor), c.expected) << c.path;
  }
}

TEST_F(DownloadBlobCursorTest, NestedFoldersUseTheNodeOfTheOuterCollection) {
  auto folder = ProgramCursor();
  ASSERT_TRUE(folder->Enter("data/web-site/S/dirs/D"));
  // "dirs" is recursive; the download node of "dirs" lists only "files", and
  // the lookup falls back to the collection where the last step began.
  EXPECT_TRUE(folder->HasSubitem("dirs"));
  EXPECT_TRUE(folder->HasSubitem("files"));
  EXPECT_FALSE(folder->HasSubitem("bogus"));
  EXPECT_EQ(At(*folder).itemPath, "web-site/S/dirs/D");  // asking changes nothing

  auto nested = folder->Clone();
  ASSERT_TRUE(nested->EnterSubitem("dirs"));
  nested->EnterObject("D2");
  auto deeper = nested->Clone();
  ASSERT_TRUE(deeper->EnterSubitem("dirs"));
  deeper->EnterObject("D3");
  auto file = deeper->Clone();
  ASSERT_TRUE(file->EnterSubitem("files"));
  file->EnterObject("F");
  file->EnterSubobject("content");
  EXPECT_EQ(At(*file), (Position{"",
                                 "web-site/S/dirs/D/dirs/D2/dirs/D3/files/F",
                                 "web-site/S/dirs/D/dirs/D2/dirs/D3/files/F/content",
                                 "S/D/D2/D3/content",
                                 false,
                                 {"2:field:name@web-site/S/dirs/D", "3:field:name@web-site/S/dirs/D/dirs/D2",
                                  "4:field:name@web-site/S/dirs/D/dirs/D2/dirs/D3",
                                  "5:field:name@web-site/S/dirs/D/dirs/D2/dirs/D3/files/F"}}));
  EXPECT_EQ(file->GetSubobjectItemPath(), "web-site/S/dirs/D/dirs/D2/dirs/D3/files/F/content");
  EXPECT_TRUE(deeper->IsFolder());
  EXPECT_FALSE(file->IsFolder());
  EXPECT_FALSE(file->EnterSubitem("bogus"));
  EXPECT_EQ(At(*file).zipPath, "S/D/D2/D3/content");
}

TEST_F(DownloadBlobCursorTest, OnlySubobjectsMarkedDownloadableAreEntered) {
  auto contact = ProgramCursor();
  ASSERT_TRUE(contact->Enter("data/mobile/contacts/C/contacts/K"));
  struct Case {
    const char* name;
    bool supported;
  };
  for (const Case& c :
       {Case{"vcard/body", true}, Case{"image/body", false}, Case{"vcard", false}, Case{"bogus", false}}) {
    EXPECT_EQ(contact->IsDownloadSupported(c.name), c.supported) << c.name;
  }

  // An empty node ({}) is not downloadable: entering it changes nothing.
  auto image = contact->Clone();
  image->EnterSubobject("image/body");
  EXPECT_EQ(At(*image), At(*contact));

  // The vCard skips its folder: its rule renames the contact's component.
  auto vcard = contact->Clone();
  vcard->EnterSubobject("vcard/body");
  EXPECT_EQ(At(*vcard), (Position{"",
                                  "contacts/C/contacts/K",
                                  "mobile/contacts/C/contacts/K/vcard/body",
                                  "mobile/contacts/K",
                                  false,
                                  {"3:field:displayName,const:.vcf@contacts/C/contacts/K"}}));

  auto asset = ProgramCursor();
  ASSERT_TRUE(asset->Enter("data/mobile/videos/P/assets/A"));
  asset->EnterSubobject("content/body");
  EXPECT_EQ(At(*asset).rules.back(), "3:field:displayName,kind@photos/P/assets/A");
  EXPECT_EQ(asset->GetRestPath(), "mobile/photos/P/assets/A/content/body");
}

TEST_F(DownloadBlobCursorTest, MarksCutTheSharedRuleList) {
  auto root = ProgramCursor();
  ASSERT_TRUE(root->Enter("data/web-site/S/dirs/D"));
  root->MarkNamingRules();
  EXPECT_EQ(root->GetNamingRulesMark(), 1);

  // Two clones add to the one list; the parent's mark removes both.
  auto first = root->Clone();
  auto second = root->Clone();
  EXPECT_EQ(first->GetNamingRulesMark(), 1);
  ASSERT_TRUE(first->EnterSubitem("dirs"));
  first->EnterObject("D2");
  ASSERT_TRUE(second->EnterSubitem("dirs"));
  second->EnterObject("D3");
  EXPECT_EQ(rules_->rules.size(), 3u);
  root->TruncateNamingRules(root->GetNamingRulesMark());
  EXPECT_EQ(Describe(*rules_), std::vector<std::string>{"2:field:name@web-site/S/dirs/D"});

  // A count beyond the end removes nothing.
  first->EnterObject("X");
  root->TruncateNamingRules(5);
  EXPECT_EQ(rules_->rules.size(), 2u);
  first->ResetNamingRules();
  EXPECT_EQ(rules_->rules.size(), 1u);

  // A released clone records its mark as the deferred cut; the cut happens
  // only when the naming step carries it out.
  EXPECT_FALSE(rules_->hasDeferredMark);
  second->EnterObject("Y");
  second->EnterObject("Z");
  first->MarkNamingRules();  // 3 rules now
  EXPECT_EQ(first->GetNamingRulesMark(), 3);
  second->EnterObject("W");
  first.reset();
  EXPECT_TRUE(rules_->hasDeferredMark);
  EXPECT_EQ(rules_->deferredMark, 3);
  EXPECT_EQ(rules_->rules.size(), 4u);
  rules_->ApplyDeferredCut();
  EXPECT_EQ(rules_->rules.size(), 3u);
  EXPECT_FALSE(rules_->hasDeferredMark);

  // A deferred cut beyond the end removes nothing.
  rules_->deferredMark = 5;
  rules_->hasDeferredMark = true;
  rules_->ApplyDeferredCut();
  EXPECT_EQ(rules_->rules.size(), 3u);
}

TEST_F(DownloadBlobCursorTest, ACursorWithoutRuleListStillWalks) {
  auto cursor = CreateDownloadBlobCursor(
      std::make_shared<const Json::Value>(FindArchiveScheme(LoadArchiveSchemes({"v3"}), 3)->GetJson()),
      std::make_shared<const Json::Value>(LoadDownloadScheme()));
  EXPECT_EQ(cursor->GetNamingRulesMark(), 0);
  ASSERT_TRUE(cursor->Enter("data/web-site/S/dirs/D"));
  EXPECT_EQ(cursor->GetZipPath(), "S/D");
  cursor->TruncateNamingRules(0);
  EXPECT_EQ(cursor->Clone()->GetZipPath(), "S/D");
}

TEST_F(DownloadBlobCursorTest, MalformedSchemeMembersReadAsAbsent) {
  // Members of the wrong type in either document neither throw nor match.
  const std::string archive = R"({"subitems": {
      "a": {"recursive": "yes", "virtual_collection": [1], "subitems": 5,
            "object": {"subobjects": {"s": {}, "t": {}}}},
      "b": 7, "c": {"subitems": {"d": {}}}}})";
  const std::string download = R"({"kinds": {"a": {"x": 1}, "c": 3}, "mappings": {"a": 7, "b": ["c"]},
      "subitems": {
      "a": {"skip_directory_creation": "true",
            "object": {"naming_rule": {"x": 1}, "download_as_folder": [], "skip_directory_creation": {},
                       "subobjects": {"s": {"download_supported": "yes"}, "t": true}}},
      "b": {}, "c": {"subitems": []}}})";
  struct Case {
    const char* path;
    Position expected;
  };
  const Case cases[] = {
      {"data/a/o", {"", "a/o", "a/o", "a/o", false, {}}},
      {"data/a/o/x/y", {"", "a/o", "a/o", "a/o", false, {}}},
      {"data/b/o", {}},
      // A number as kind reads as its text; "d" is missing in the download
      // scheme.
      {"data/c", {"3", "c", "c", "c", false, {}}},
      {"data/c/o/d/p", {"", "c/o", "c/o", "c/o", false, {}}},
  };
  for (const Case& c : cases) {
    auto cursor = Cursor(archive, download);
    EXPECT_TRUE(cursor->Enter(c.path)) << c.path;
    EXPECT_EQ(At(*cursor), c.expected) << c.path;
    EXPECT_FALSE(cursor->IsDownloadSupported("s")) << c.path;
    EXPECT_FALSE(cursor->IsDownloadSupported("t")) << c.path;
    EXPECT_FALSE(cursor->HasSubitem("x")) << c.path;
  }

  // Documents that are no objects at all.
  for (const char* document : {"[1, 2]", "\"text\"", "null"}) {
    auto cursor = Cursor(document, document);
    EXPECT_TRUE(cursor->Enter("data/a/b/c")) << document;
    EXPECT_EQ(At(*cursor), Position{}) << document;
    EXPECT_FALSE(cursor->EnterSubitem("a")) << document;
    cursor->EnterSubobject("a");
    EXPECT_EQ(At(*cursor).restPath, "") << document;
  }
}

}  // namespace
}  // namespace ArchiveServer
