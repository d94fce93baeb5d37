/*
 * Checks scheme loading from the bottom up: single members of an archive, versions merged from
 * header and includes, and the start-up that refuses to go on with a gap. Two tests read the
 * program's own resources and fix what the shipped files contain. The tests of merging and of
 * failures build small archives in memory, starting from the complete set in ThreeVersions and
 * swapping or removing one member through With, so that a failure has a single cause.
 */
#include "archive/scheme_storage.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstring>

#include "common/error.h"
#include "common/utf8.h"
#include "file/zip_builder_test_util.h"

namespace ArchiveServer {
namespace {

// Converted to UTF-8 so that the text can be compared with ordinary string literals.
std::string Message(const Common::Error& error) { return Common::ConvertToUtf8(error.Describe()); }

// An opener of a "schemes.zip" made of the given members.
SchemeFileOpener ZipOf(std::vector<ZipTest::ZipEntrySpec> entries) {
  // The built archive is captured by value and copied on every call. The loader opens it once per
  // version and once more for the download scheme, and each extractor takes ownership of the
  // buffer it is given.
  const ZipTest::Bytes bytes = ZipTest::Build(entries);
  return [bytes] {
    auto copy = std::make_unique<unsigned char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::make_unique<SchemeStorageFileExtractor>(std::move(copy), static_cast<std::uint32_t>(bytes.size()));
  };
}

// A small include with one node below it, enough to see at which depth the merge puts the file.
const char kMobile[] = R"({"virtual_collection": true, "subitems": {"device": {"type": "device"}}})";
const char kDownload[] = R"({"version": 1, "subitems": {}})";

// The versions differ on purpose: version 2 has an "extra" header member that must not reach the
// merged document, and version 3 has "supported" set to false, to show that the value is carried
// over and not assumed.
std::vector<ZipTest::ZipEntrySpec> ThreeVersions() {
  return {
      {"v1/scheme.json", R"({"version": 1, "supported": true, "includes": ["mobile"]})"},
      {"v1/mobile.json", kMobile},
      {"v2/scheme.json", R"({"version": 2, "supported": true, "includes": ["mobile"], "extra": 1})"},
      {"v2/mobile.json", kMobile},
      {"v3/scheme.json", R"({"version": 3, "supported": false, "includes": ["mobile"]})"},
      {"v3/mobile.json", kMobile},
      {"downloads_config/download_scheme_v1.json", kDownload},
  };
}

// Replaces (or, with an empty text, removes) one member.
std::vector<ZipTest::ZipEntrySpec> With(std::vector<ZipTest::ZipEntrySpec> entries, const std::string& name,
                                 const std::string& text) {
  std::vector<ZipTest::ZipEntrySpec> result;
  for (ZipTest::ZipEntrySpec& entry : entries) {
    // The replaced member moves to the end, which does no harm because members are found by name.
    // As an empty text means removal, With cannot make an empty member; "empty.json" below is
    // listed directly for that reason.
    if (entry.name != name) result.push_back(std::move(entry));
  }
  if (!text.empty()) result.push_back({name, text});
  return result;
}

TEST(SchemeStorageTest, TheProgramsOwnSchemesLoad) {
  const ProgramSchemes schemes = LoadProgramSchemes();
  EXPECT_EQ(GetArchiveSchemeVersions(schemes.archiveSchemes), (std::vector<std::uint32_t>{1, 2, 3}));
  for (std::uint32_t version : {1u, 2u, 3u}) {
    const std::shared_ptr<ArchiveScheme> scheme = FindArchiveScheme(schemes.archiveSchemes, version);
    ASSERT_NE(scheme, nullptr);
    EXPECT_EQ(scheme->GetVersion(), version);
    const Json::Value document = scheme->GetJson();
    // JsonCpp returns member names sorted, so the expected lists here and below are alphabetical
    // and say nothing about the order in the files.
    EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"subitems", "supported", "version"}));
    EXPECT_TRUE(document["supported"].asBool());
  }
  const auto includes = [&](std::uint32_t version) {
    return FindArchiveScheme(schemes.archiveSchemes, version)->GetJson()["subitems"].getMemberNames();
  };
  EXPECT_EQ(includes(1), (std::vector<std::string>{"mobile"}));
  EXPECT_EQ(includes(2), (std::vector<std::string>{"mobile", "social-fb"}));
  EXPECT_EQ(includes(3), (std::vector<std::string>{"mobile", "social-fb", "social-insta", "web-site"}));
  const Json::Value& download = GetDownloadScheme(schemes);
  EXPECT_EQ(download["version"].asInt(), 1);
  EXPECT_EQ(download["excluded_prefixes"][0].asString(), "root/static/");
  EXPECT_EQ(download["subitems"]["mobile"]["mappings"]["videos"].asString(), "photos");
  EXPECT_TRUE(download["subitems"]["mobile"]["subitems"]["contacts"]["subitems"]["contacts"]["object"]["subobjects"]
                      ["vcard/body"]["download_supported"]
                          .asBool());
  // A version that was never loaded gives null, not an error.
  EXPECT_EQ(FindArchiveScheme(schemes.archiveSchemes, 4), nullptr);
}

// The choices the shipped files make where the format leaves them open.
TEST(SchemeStorageTest, ShippedFilesFollowTheirWrittenDecisions) {
  const ArchiveSchemeMap schemes = LoadArchiveSchemes(GetApiVersionNames());
  const Json::Value v1 = FindArchiveScheme(schemes, 1)->GetJson()["subitems"]["mobile"];
  const Json::Value v2 = FindArchiveScheme(schemes, 2)->GetJson()["subitems"]["mobile"];
  // Taken one level higher than the other two, because the checks on version 3 look at "social-fb"
  // and not at "mobile".
  const Json::Value v3 = FindArchiveScheme(schemes, 3)->GetJson()["subitems"];
  // Version 1 spells out the type of every collection and object; version 2
  // leaves collection types out.
  EXPECT_EQ(v1["subitems"]["messages"]["type"].asString(), "collection");
  EXPECT_EQ(v1["subitems"]["messages"]["object"]["type"].asString(), "json");
  EXPECT_EQ(v1["subitems"]["contacts"]["subitems"]["contacts"]["object"]["subobjects"]["vcard"]["type"].asString(),
            "json");
  EXPECT_FALSE(v2["subitems"]["messages"].isMember("type"));
  EXPECT_FALSE(v2["subitems"]["messages"].isMember("object"));
  // An empty node is the empty object.
  EXPECT_EQ(v3["social-fb"]["subitems"]["restores"]["subitems"]["photos"], Json::Value(Json::objectValue));
  // Compared with an empty object and not just tested for emptiness: a missing node would read as
  // null, which is empty too but not equal to {}.
  EXPECT_EQ(v3["social-fb"]["subitems"]["albums"]["subitems"]["photos"]["subitems"]["comments"],
            Json::Value(Json::objectValue));
  // "linked" keeps the order in which the sub-objects are named.
  const Json::Value linked = v2["subitems"]["contacts"]["subitems"]["contacts"]["object"]["linked"];
  // Stops the test before the elements are read if the size is wrong.
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].asString(), "vcard");
  EXPECT_EQ(linked[1].asString(), "image");
  // Comments are not carried into the documents.
  EXPECT_FALSE(v1.hasComment(Json::commentBefore));
}

TEST(SchemeStorageTest, CommentsRootsAndTrailingTextAreAccepted) {
  // The first text has a comment before the root, one inside it and a stray "}" after it. Reading
  // must end at the brace that closes the root and ignore the rest.
  const SchemeFileOpener open = ZipOf({
      {"commented.json", "// a comment\n{\"a\": 1 // another\n}\n}"},
      {"scalar.json", "42"},
      {"broken.json", "{\"a\": "},
      {"empty.json", ""},
  });
  const auto files = open();
  // One value is used throughout: it goes from an object to 42, and the failing reads that follow
  // must leave that 42 in place.
  Json::Value value;
  files->GetJsonFromFile(u"commented.json", value);
  EXPECT_EQ(value["a"].asInt(), 1);
  files->GetJsonFromFile(u"scalar.json", value);
  EXPECT_EQ(value.asInt(), 42);
  // An unfinished text, an empty one, a missing member and a name in the wrong case all give the
  // same error. The last shows that names are compared exactly.
  for (const char16_t* name : {u"broken.json", u"empty.json", u"missing.json", u"COMMENTED.JSON"}) {
    try {
      files->GetJsonFromFile(name, value);
      ADD_FAILURE() << Common::ConvertToUtf8(name);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x2A0002Eu);
      EXPECT_EQ(Message(error), "Failed to parse archive scheme " + Common::ConvertToUtf8(name));
    }
  }
  EXPECT_EQ(value.asInt(), 42);  // failures leave the value alone
}

TEST(SchemeStorageTest, AnArchiveThatDoesNotOpenIsRefused) {
  for (const std::string& bytes : {std::string(), std::string("not a zip archive")}) {
    // One byte more than the size passed on, so that the empty case has a buffer too and is
    // refused for its size of 0, not for a null pointer.
    auto copy = std::make_unique<unsigned char[]>(bytes.size() + 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    try {
      SchemeStorageFileExtractor files(std::move(copy), static_cast<std::uint32_t>(bytes.size()));
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x2A0002Eu);
      EXPECT_EQ(Message(error), "Failed to open schemes fileschemes.zip");
    }
  }
}

TEST(SchemeStorageTest, MergesHeaderAndIncludes) {
  // "v2" is listed twice but gives one entry, since the map is keyed by version number.
  const ArchiveSchemeMap schemes = LoadArchiveSchemes({"v1", "v2", "v3", "v2"}, ZipOf(ThreeVersions()));
  EXPECT_EQ(GetArchiveSchemeVersions(schemes), (std::vector<std::uint32_t>{1, 2, 3}));
  const Json::Value document = FindArchiveScheme(schemes, 2)->GetJson();
  // The "extra" member of the version 2 header is not among the names.
  EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"subitems", "supported", "version"}));
  EXPECT_EQ(document["subitems"]["mobile"]["subitems"]["device"]["type"].asString(), "device");
  EXPECT_FALSE(FindArchiveScheme(schemes, 3)->GetJson()["supported"].asBool());
}

TEST(SchemeStorageTest, AVersionThatFailsIsLeftOutAndTheOthersLoad) {
  struct Case {
    const char* member;
    const char* text;  // empty: the member is missing
  };
  // A header and an include, each once cut off and once missing. In all four cases reading raises
  // an error inside LoadArchiveSchemes, and version 2 is dropped as a whole: a version is not kept
  // with part of its includes.
  const Case cases[] = {
      {"v2/scheme.json", "{\"version\": "},
      {"v2/scheme.json", ""},
      {"v2/mobile.json", "[1, "},
      {"v2/mobile.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " <" + c.text + ">");
    const SchemeFileOpener open = ZipOf(With(ThreeVersions(), c.member, c.text));
    const ArchiveSchemeMap schemes = LoadArchiveSchemes(GetApiVersionNames(), open);
    EXPECT_EQ(GetArchiveSchemeVersions(schemes), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(FindArchiveScheme(schemes, 2), nullptr);
    // The program does not start without it, and says which one is missing.
    try {
      // The same opener serves again, since it makes a fresh copy of the archive on each call.
      LoadProgramSchemes(open);
      ADD_FAILURE() << "loaded";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x2A0002Eu);
      EXPECT_EQ(Message(error), "The archive scheme v2 is missing or damaged in the program's resources");
    }
  }
}

TEST(SchemeStorageTest, HeaderWithoutIncludesOrVersion) {
  const SchemeFileOpener open = ZipOf(With(ThreeVersions(), "v1/scheme.json", R"({"supported": true})"));
  // The map is a temporary and is gone after this statement; the returned shared pointer keeps the
  // scheme alive.
  const std::shared_ptr<ArchiveScheme> scheme = FindArchiveScheme(LoadArchiveSchemes({"v1"}, open), 1);
  ASSERT_NE(scheme, nullptr);
  EXPECT_TRUE(scheme->GetJson()["subitems"].isNull());
  // The map key comes from the name "v1" and the scheme's own number from the document, so the
  // scheme is found under 1 and still reports 0.
  EXPECT_EQ(scheme->GetVersion(), 0u);  // "version" is null
  // Null subitems do not stop the load; the error appears when a path is looked up.
  EXPECT_THROW(scheme->GetStoragePath("mobile"), Common::Error);
}

TEST(SchemeStorageTest, TheDownloadSchemeMustBePresent) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Failed to parse archive scheme downloads_config/download_scheme_v1.json"},
      {"{", "Failed to parse archive scheme downloads_config/download_scheme_v1.json"},
      {"null", "The download scheme is missing or empty in the program's resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SchemeFileOpener open = ZipOf(With(ThreeVersions(), "downloads_config/download_scheme_v1.json", c.text));
    try {
      LoadProgramSchemes(open);
      ADD_FAILURE() << "loaded";
    } catch (const Common::Error& error) {
      EXPECT_EQ(Message(error), c.message);
    }
  }
  // The same set without a change loads, so the failures above come from the replaced member
  // alone.
  const ProgramSchemes schemes = LoadProgramSchemes(ZipOf(ThreeVersions()));
  EXPECT_EQ(GetDownloadScheme(schemes)["version"].asInt(), 1);
}

TEST(SchemeStorageTest, FormatsMemberNames) {
  EXPECT_EQ(FormatSchemeFileName(u"v{0}/scheme.json", 3), u"v3/scheme.json");
  // The version may have more than one digit, and an include name goes in as it is, hyphen
  // included.
  EXPECT_EQ(FormatSchemeFileName(u"v{0}/{1}.json", 12, "social-fb"), u"v12/social-fb.json");
}

}  // namespace
}  // namespace ArchiveServer
