/*
 * Runs each JSON writer on a body given as text and checks both the page it answers and what the
 * archive holds afterwards. Write works in the open backup of the fixture; Stored commits that
 * backup and lists the collection through a new reader. After Stored, a test that goes on writing
 * needs a new archiver.
 */
#include "mobile/json_writers.h"

#include <gtest/gtest.h>

#include "http/escape_item_id.h"
#include "mobile/chunks.h"
#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

using Http::Hypermedia::Link;
using Http::Hypermedia::Resource;
using Http::Hypermedia::ResourcePage;
using Testing::MakeRequest;
using Testing::ParseJson;
using Testing::ResourceIds;

class JsonWritersTest : public Testing::DataTest {
 protected:
  // Runs the writer on the body at the REST path in the open backup.
  ResourcePage Write(JsonWriter& writer, const std::string& path, const std::string& body,
                     std::uint32_t command = kBackupPut) {
    SchemeItem item;
    // The item comes from the scheme of the backup being written, not from a reader, as nothing is
    // committed yet.
    archiver_->GetBackupScheme()->GetItemContent(path, item);
    const auto request = MakeRequest("/backups/a/data/" + path + "/", body, Http::kMethodPost);
    // The context only refers to this value and to the item and the path, so they have to outlive
    // the Write call. The writer moves the contents out, and json is not used again.
    Json::Value json = ParseJson(body);
    ResourcePage page;
    writer.Write(JsonWriteContext{item, *request, command, std::string(), json, path, archiver_}, page);
    return page;
  }
  // The ids stored in the collection, in listing order, after committing.
  std::vector<std::string> Stored(const std::string& path, const Common::UString& name = u"a") {
    // Asked before Close, since the answer decides whether there is an archive to read at all.
    const bool modified = archiver_->IsModified();
    archiver_->Close(true);
    // An archiver that wrote nothing made no archive.
    if (!modified) return {};
    std::vector<Resource> resources;
    Scheme::ReadCollectionResources(*Reader(name), path, "", false, false, kNoSliceId, resources);
    return ResourceIds(resources);
  }

  std::shared_ptr<ReadWriteArchiver> archiver_ = Archiver();
};

// "complete" answers with the objects only if there is one; for two or more the page is empty,
// though both stay stored.
TEST_F(JsonWritersTest, TheListWriterStoresObjectsOfACollection) {
  const std::string path = "mobile/calendars/A/calendars";
  const struct {
    const char* body;
    std::uint32_t command;
    bool single;
    std::vector<std::string> answered;
    std::vector<std::string> stored;  // after the write, committed
    std::uint32_t error;
  } cases[] = {
      {R"({"id": "c1", "v": 1})", kBackupPut, true, {"c1"}, {"c1"}, 0},
      {R"([{"id": "c1"}, {"id": "c2"}])", kBackupPut, false, {"c1", "c2"}, {"c1", "c2"}, 0},
      {R"([{"id": "c1"}, {"id": "c2"}])", kBackupComplete, false, {}, {"c1", "c2"}, 0},
      {R"([{"id": "c1"}])", kBackupComplete, false, {"c1"}, {"c1"}, 0},
      {R"({"id": "c1"})", kBackupComplete, true, {"c1"}, {"c1"}, 0},
      {"[]", kBackupPut, false, {}, {}, Scheme::kErrorEmptyCollection},
      {"5", kBackupPut, false, {}, {}, Scheme::kErrorEmptyCollection},
      {R"([{"id": "c1"}, {"name": "x"}, {"id": "c3"}])", kBackupPut, false, {}, {"c1"}, Scheme::kErrorMissingId},
      {"null", kBackupPut, true, {}, {}, Scheme::kErrorMissingId},
      {R"([{"id": "c1"}])", 9, false, {}, {}, Scheme::kErrorUnknownCommand},
  };
  int archive = 0;
  for (const auto& c : cases) {
    // The body alone would not name a case, as the same one is used with several commands.
    SCOPED_TRACE(c.body + std::string(" / ") + std::to_string(c.command));
    // Each case writes into an archive of its own.
    const Common::UString name = Common::ConvertFromUtf8("a" + std::to_string(++archive));
    archiver_ = Archiver(name);
    // "complete" follows the upload of the objects it completes.
    if (c.command == kBackupComplete) (void)Write(*CreateJsonWriterList(), path, c.body, kBackupPut);
    try {
      const ResourcePage page = Write(*CreateJsonWriterList(), path, c.body, c.command);
      // Fails the case if an error was expected but the write went through.
      EXPECT_EQ(c.error, 0u);
      EXPECT_EQ(page.single, c.single);
      EXPECT_EQ(ResourceIds(page.resources), c.answered);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.error) << Text(error);
    }
    // Checked after failures too. Of c1, an object without an id and c3, the first is kept, the
    // second throws and c3 is never reached, so {"c1"} is stored.
    EXPECT_EQ(Stored(path, name), c.stored);
  }
}

// An id with "../" and ":" must stay one name within its collection.
TEST_F(JsonWritersTest, IdsThatCouldLeaveTheCollectionAreStoredEscaped) {
  const std::string path = "mobile/calendars/A/calendars";
  const ResourcePage page = Write(*CreateJsonWriterList(), path, R"([{"id": "../x:y"}, {"id": "plain"}])");
  ASSERT_EQ(page.resources.size(), 2u);
  // The link uses the escaped id, so that following it leads back to the same object.
  EXPECT_EQ(page.resources[0].link, Http::EscapeItemId("../x:y") + "/");
  EXPECT_EQ(page.resources[1].link, "plain/");
  archiver_->Close(true);
  Resource read;
  EXPECT_TRUE(
      Scheme::ReadItemResource(*Reader(), path + "/" + Http::EscapeItemId("../x:y"), false, false, kNoSliceId, read));
  // Escaping affects only the path; the data keeps the id as it was sent.
  EXPECT_EQ(read.data["id"], "../x:y");
}

// The path ends with the id of the object, unlike that of the list writer, which names the
// collection.
TEST_F(JsonWritersTest, TheSingleWriterStoresOneObjectAtItsPath) {
  const std::string path = "mobile/contacts/C1/contacts/K1";
  const ResourcePage page =
      Write(*CreateJsonWriterSingle(), path, R"({"id": "K1", "displayName": "Ann", "vcard": {"size": 4}})");
  EXPECT_TRUE(page.single);
  ASSERT_EQ(page.resources.size(), 1u);
  EXPECT_EQ(page.resources[0].data, ParseJson(R"({"id": "K1", "displayName": "Ann"})"));
  // The vcard is split off into an embedded resource, so it is missing from the data compared
  // above.
  EXPECT_EQ(page.resources[0].FindEmbedded("vcard")->data, ParseJson(R"({"size": 4})"));
  EXPECT_EQ(Stored("mobile/contacts/C1/contacts"), std::vector<std::string>{"K1"});

  // Stored has closed the former archiver.
  archiver_ = Archiver();
  EXPECT_EQ(Caught([&] { (void)Write(*CreateJsonWriterSingle(), path, R"({"id": "K1"})"); }).GetCode(),
            kErrorItemQuery);  // the mandatory vcard is missing
}

// The entries need only an offset and a size; the binary they speak of is not stored in this test.
TEST_F(JsonWritersTest, TheChunksWriterAnswersLinksAndStoresNothing) {
  const std::string path = "mobile/photos/P1/assets/A1/chunks";
  ResourcePage page = Write(*CreateJsonWriterChunks(), path,
                            R"([{"offset": 0, "size": 1048576}, {"offset": 1048576, "size": 524288}])");
  EXPECT_FALSE(page.single);
  ASSERT_EQ(page.resources.size(), 2u);
  EXPECT_EQ(page.resources[0].links, (std::vector<Link>{{"body", "../content/body/?offset=0&size=1048576"}}));
  EXPECT_EQ(page.resources[1].links, (std::vector<Link>{{"body", "../content/body/?offset=1048576&size=524288"}}));
  // The entry comes back as it was sent; the link is added beside the data, not into it.
  EXPECT_EQ(page.resources[1].data, ParseJson(R"({"offset": 1048576, "size": 524288})"));

  page = Write(*CreateJsonWriterChunks(), path, R"({"offset": 4, "size": 2})");
  EXPECT_TRUE(page.single);
  ASSERT_EQ(page.resources.size(), 1u);
  EXPECT_EQ(page.resources[0].links, (std::vector<Link>{{"body", "../content/body/?offset=4&size=2"}}));

  // Null reads as an empty list of chunks, so the page is not single.
  page = Write(*CreateJsonWriterChunks(), path, "null");
  EXPECT_FALSE(page.single);
  EXPECT_TRUE(page.resources.empty());

  // A missing size is reported like an empty one.
  const Common::Error error = Caught([&] { (void)Write(*CreateJsonWriterChunks(), path, R"([{"offset": 0}])"); });
  EXPECT_EQ(error.GetCode(), kErrorInvalidChunk);
  EXPECT_EQ(Text(error), "Chunk has empty size");
  // Holds for all four calls above, the failed one included, as they share one archiver.
  EXPECT_FALSE(archiver_->IsModified());
}

}  // namespace
}  // namespace ArchiveServer::Handlers
