#include "download/blob_iterator.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "download/download_backup_test_util.h"
#include "download/excluded_prefixes.h"
#include "download/path_naming_rules.h"

namespace ArchiveServer {
namespace {

// Keeps every line traced through it.
class RecordingTracer final : public Tracer {
 public:
  void Trace(Common::TraceLevel, int, const char* format, ...) override {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    lines.emplace_back(line);
  }
  void TraceError(Common::TraceLevel, const Common::Error&, const char*, ...) override {}

  std::vector<std::string> lines;
};

// One blob as the test compares it: the rules are those the list holds when
// the blob is handed out, as "level:rule@itemPath".
struct Blob {
  std::string itemPath;
  std::string zipPath;
  bool isFolder = false;
  std::string content;
  std::vector<std::string> rules;
  friend bool operator==(const Blob&, const Blob&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Blob& b) {
    out << "{" << b.itemPath << " zip=" << b.zipPath << " folder=" << b.isFolder << " '" << b.content << "' [";
    for (const std::string& rule : b.rules) out << rule << ";";
    return out << "]}";
  }
};

// The content of a blob that comes without a stream.
const std::string kNoStream = "<no stream>";

std::string ReadAll(InputStream& stream) {
  std::string out;
  while (auto buffer = stream.Read(3)) {
    if (buffer->GetDataSize() == 0) break;
    out.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
  }
  return out;
}

class BlobIteratorTest : public Testing::DownloadBackupTest {
 protected:
  // The backup most tests read.
  void WriteFixture() {
    PutObject("mobile/contacts/C1", R"({"id": "C1"})");
    PutObject("mobile/contacts/C1/contacts/K1",
              R"({"id": "K1", "displayName": "Ann", "vcard": {"size": 11}, "image": {"size": 3}})");
    PutBinary("mobile/contacts/C1/contacts/K1/vcard/body", "BEGIN:VCARD");
    PutBinary("mobile/contacts/C1/contacts/K1/image/body", "PNG");

    PutObject("mobile/photos/P1", R"({"id": "P1"})");
    const struct {
      const char* id;
      const char* json;
      const char* content;
    } assets[] = {
        {"A1", R"({"id": "A1", "displayName": "Beach", "kind": 1, "content": {}})", "JPEG"},
        {"A2", R"({"id": "A2", "displayName": "Clip", "kind": 2, "content": {}})", "MP4"},
        {"A3", R"({"id": "A3", "displayName": "Plain", "content": {}})", "RAW"},
        // Kinds that are no unsigned numbers match no filter.
        {"A4", R"({"id": "A4", "kind": "2", "content": {}})", "TEXT"},
        {"A5", R"({"id": "A5", "kind": [1], "content": {}})", "ARRAY"},
        {"A6", R"({"id": "A6", "kind": -1, "content": {}})", "NEGATIVE"},
        {"A7", R"({"id": "A7", "kind": {"v": 2}, "content": {}})", "OBJECT"},
    };
    for (const auto& asset : assets) {
      const std::string path = std::string("mobile/photos/P1/assets/") + asset.id;
      PutObject(path, asset.json);
      PutBinary(path + "/content/body", asset.content);
    }

    PutObject("web-site/S1", R"({"id": "S1"})");
    PutObject("web-site/S1/dbs/B1", R"({"id": "B1", "name": "db.sqlite"})");
    PutBinary("web-site/S1/dbs/B1/content", "DB");
    PutObject("web-site/S1/dirs/D1", R"({"id": "D1", "name": "docs"})");
    PutObject("web-site/S1/dirs/D2", R"({"id": "D2", "name": "pics"})");
    PutObject("web-site/S1/dirs/D2/dirs/D3", R"({"id": "D3", "name": "sub"})");
    PutObject("web-site/S1/dirs/D2/files/F1", R"({"id": "F1", "name": "a.txt"})");
    PutBinary("web-site/S1/dirs/D2/files/F1/content", "hello");
    Commit();
  }

  // Every blob of a download of `paths`. Like the naming step, carries out
  // the rule list's deferred cut after each blob.
  std::vector<Blob> Download(const std::vector<std::string>& paths, std::shared_ptr<ArchiveScheme> scheme = nullptr,
                             const Json::Value& downloadScheme = LoadDownloadScheme()) {
    auto iterator = MakeIterator(paths, std::move(scheme), downloadScheme);
    std::vector<Blob> blobs;
    for (;;) {
      DownloadBlob blob;
      if (!iterator->GetNextBlob(blob)) break;
      EXPECT_TRUE(blob.namingRules);
      if (!blob.namingRules) break;
      std::vector<std::string> rules;
      for (const NamingRule& rule : blob.namingRules->rules) {
        rules.push_back(std::to_string(rule.level) + ":" + rule.rule + "@" + rule.itemPath);
      }
      blobs.push_back({blob.itemPath, blob.zipPath, blob.isFolder, blob.stream ? ReadAll(*blob.stream) : kNoStream,
                       rules});
      if (blob.stream) {
        EXPECT_EQ(blob.stream->GetSize(), blobs.back().content.size());
      }
      blob.namingRules->ApplyDeferredCut();
    }
    // Finished iterators stay finished.
    DownloadBlob blob;
    EXPECT_FALSE(iterator->GetNextBlob(blob));
    return blobs;
  }

  std::unique_ptr<BlobIterator> MakeIterator(const std::vector<std::string>& paths,
                                             std::shared_ptr<ArchiveScheme> scheme = nullptr,
                                             const Json::Value& downloadScheme = LoadDownloadScheme()) {
    reader_ = OpenReader();
    const std::uint64_t slice = LastSlice(*reader_);
    if (!scheme) scheme = reader_->GetScheme(slice);
    auto cursor = CreateDownloadBlobCursor(std::make_shared<const Json::Value>(scheme->GetJson()),
                                           std::make_shared<const Json::Value>(downloadScheme));
    return CreateItemsListBlobIterator({scheme, reader_, slice, false},
                                       std::make_shared<const std::vector<std::string>>(paths), cursor, recorder_);
  }

  Common::Error DownloadError(const std::vector<std::string>& paths) {
    return Caught([&] { Download(paths); });
  }

  std::shared_ptr<ReadArchiver> reader_;
  std::shared_ptr<RecordingTracer> recorder_ = std::make_shared<RecordingTracer>();
};

const Blob kContact{"contacts/C1/contacts/K1",
                    "mobile/contacts/K1",
                    false,
                    "BEGIN:VCARD",
                    {"3:field:displayName,const:.vcf@contacts/C1/contacts/K1"}};

Blob Asset(const std::string& id, const std::string& folder, const std::string& content) {
  return {"photos/P1/assets/" + id,
          "mobile/" + folder + "/" + id,
          false,
          content,
          {"3:field:displayName,kind@photos/P1/assets/" + id}};
}

const Blob kEmptyFolderD1{"web-site/S1/dirs/D1", "S1/D1", true, "", {"2:field:name@web-site/S1/dirs/D1"}};
const Blob kEmptyFolderD3{"web-site/S1/dirs/D2/dirs/D3",
                          "S1/D2/D3",
                          true,
                          "",
                          {"2:field:name@web-site/S1/dirs/D2", "3:field:name@web-site/S1/dirs/D2/dirs/D3"}};
const Blob kFileF1{"web-site/S1/dirs/D2/files/F1",
                   "S1/D2/content",
                   false,
                   "hello",
                   {"2:field:name@web-site/S1/dirs/D2", "3:field:name@web-site/S1/dirs/D2/files/F1"}};

TEST_F(BlobIteratorTest, RequestedPathsYieldTheBlobsOfTheDownloadScheme) {
  try {
    WriteFixture();
  } catch (const Common::Error& e) {
    FAIL() << Text(e) << " " << e.GetLocation().function << ":" << e.GetLocation().line;
  }
  struct Case {
    std::vector<std::string> paths;
    std::vector<Blob> expected;
  };
  const Case cases[] = {
      // A contact gives its vCard only, never its image.
      {{"data/mobile/contacts/C1/contacts/K1"}, {kContact}},
      // The kind filter: "photos" takes kind 1 and no kind, "videos" kind 2
      // and no kind, under a folder named "videos".
      {{"data/mobile/photos"}, {Asset("A1", "photos", "JPEG"), Asset("A3", "photos", "RAW")}},
      {{"data/mobile/videos"}, {Asset("A2", "videos", "MP4"), Asset("A3", "videos", "RAW")}},
      // The filter is chosen by the last collection segment: an object id
      // behind "photos" ends the path with an empty one, which clears it.
      {{"data/mobile/photos/P1"},
       {Asset("A1", "photos", "JPEG"), Asset("A2", "photos", "MP4"), Asset("A3", "photos", "RAW"),
        Asset("A4", "photos", "TEXT"), Asset("A5", "photos", "ARRAY"), Asset("A6", "photos", "NEGATIVE"),
        Asset("A7", "photos", "OBJECT")}},
      // A requested object is taken whatever its kind; a sub-object behind it
      // gives what the object gives.
      {{"data/mobile/photos/P1/assets/A4"}, {Asset("A4", "photos", "TEXT")}},
      {{"data/mobile/photos/P1/assets/A2/content/body"}, {Asset("A2", "photos", "MP4")}},
      // An empty web-site folder is one folder entry; a folder holding an
      // empty sub-folder and a file yields those two only.
      {{"data/web-site/S1/dirs/D1"}, {kEmptyFolderD1}},
      {{"data/web-site/S1/dirs/D2"}, {kEmptyFolderD3, kFileF1}},
      {{"data/web-site/S1"},
       {{"web-site/S1/dbs/B1", "S1/dbs/content", false, "DB", {"3:field:name@web-site/S1/dbs/B1"}},
        kEmptyFolderD1,
        kEmptyFolderD3,
        kFileF1}},
      // Paths that yield nothing (a collection with nothing stored, a device
      // node) are
      // passed over; a collection of contacts yields its contacts; repeated
      // paths repeat their blobs.
      {{"data/mobile/contacts/C9/contacts", "data/mobile/device", "data/mobile/contacts/C1/contacts",
        "data/mobile/contacts/C1/contacts/K1", "data/mobile/contacts/C1/contacts/K1"},
       {kContact, kContact, kContact}},
      {{"data/web-site/S1/dirs/D1", "data/mobile/contacts/C1/contacts/K1", "data/web-site/S1/dirs/D2"},
       {kEmptyFolderD1, kContact, kEmptyFolderD3, kFileF1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string request;
    for (const std::string& path : c.paths) request += path + " ";
    EXPECT_EQ(Download(c.paths), c.expected) << request;
  }
}

TEST_F(BlobIteratorTest, TheBlobsRulesNameEntriesAfterTheItemsJson) {
  WriteFixture();
  const auto prefixes = ReadExcludedPrefixes(LoadDownloadScheme());
  // The entry names the naming step makes of each blob (a folder's with a
  // trailing "/").
  auto names = [&](const std::vector<std::string>& paths) {
    auto iterator = MakeIterator(paths);
    const std::uint64_t slice = LastSlice(*reader_);
    std::vector<std::string> out;
    DownloadBlob blob;
    while (iterator->GetNextBlob(blob)) {
      out.push_back(ApplyPathNamingRules(*reader_, slice, false, *blob.namingRules, blob.zipPath, *prefixes) +
                    (blob.isFolder ? "/" : ""));
      blob = DownloadBlob();
    }
    return out;
  };
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"data/mobile/contacts/C1/contacts/K1"}, {"mobile/contacts/Ann.vcf"}},
      {{"data/mobile/photos"}, {"mobile/photos/Beach.jpg", "mobile/photos/Plain.jpg"}},
      {{"data/mobile/videos"}, {"mobile/videos/Clip.mp4", "mobile/videos/Plain.jpg"}},
      {{"data/web-site/S1"}, {"S1/dbs/db.sqlite", "S1/docs/", "S1/pics/sub/", "S1/pics/a.txt"}},
      // Each requested path starts with the rules of its own walk.
      {{"data/web-site/S1/dirs/D2", "data/mobile/contacts/C1/contacts/K1", "data/web-site/S1/dirs/D1"},
       {"S1/pics/sub/", "S1/pics/a.txt", "mobile/contacts/Ann.vcf", "S1/docs/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(c.paths), c.expected) << c.paths.front();
  }
}

TEST_F(BlobIteratorTest, SubobjectsComeInNameOrderEachWithItsOwnRule) {
  WriteFixture();
  // A download scheme in which a contact's image is downloadable too.
  Json::Value download = LoadDownloadScheme();
  Json::Value& subobjects =
      download["subitems"]["mobile"]["subitems"]["contacts"]["subitems"]["contacts"]["object"]["subobjects"];
  subobjects["image/body"]["download_supported"] = true;
  subobjects["image/body"]["naming_rule"] = "field:displayName,const:.png";
  subobjects["image/body"]["skip_directory_creation"] = true;
  Blob image = kContact;
  image.content = "PNG";
  image.rules = {"3:field:displayName,const:.png@contacts/C1/contacts/K1"};
  // The image's rule goes once its blob is named, so the vCard has only its
  // own.
  EXPECT_EQ(Download({"data/mobile/contacts/C1/contacts/K1", "data/mobile/contacts/C1/contacts"}, nullptr, download),
            (std::vector<Blob>{image, kContact, image, kContact}));
}

TEST_F(BlobIteratorTest, AnEmptyFolderHasNoBytesToTake) {
  WriteFixture();
  auto iterator = MakeIterator({"data/web-site/S1/dirs/D1"});
  DownloadBlob blob;
  ASSERT_TRUE(iterator->GetNextBlob(blob));
  ASSERT_TRUE(blob.isFolder);
  EXPECT_EQ(blob.stream->GetSize(), 0u);
  auto buffer = blob.stream->Read(100);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->GetDataSize(), 0u);
  const Common::Error error = Caught([&] { buffer->GetData(); });
  EXPECT_EQ(error.GetCode(), kErrorUnsafeStub);
  EXPECT_EQ(Text(error), "Logic error. Execution flow has reached unsafe stub endpoint");
}

TEST_F(BlobIteratorTest, TracesItsLifeAndEachRequestedPath) {
  WriteFixture();
  {
    auto iterator = MakeIterator({"data/mobile/contacts/C1/contacts/K1", "data/mobile/photos", "data/mobile/device"});
    DownloadBlob blob;
    while (iterator->GetNextBlob(blob)) {
    }
  }
  ASSERT_FALSE(recorder_->lines.empty());
  const std::string& first = recorder_->lines.front();
  const std::string prefix = "ItemsListBlobIterator @";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string address = first.substr(prefix.size(), first.find(':') - prefix.size());
  const std::string self = prefix + address + ": ";
  EXPECT_EQ(recorder_->lines, (std::vector<std::string>{
                                  self + "constructed",
                                  self + "GetNextBlob item url='contacts/C1/contacts/K1' type=json",
                                  self + "GetNextBlob item url='photos' type=collection",
                                  self + "destroyed",
                              }));
}

// A binary the backup holds no bytes of (never uploaded, or of an object the
// backup does not hold) comes without a stream: the ZIP stream leaves it out,
// as the binary route answers 404 for it.
TEST_F(BlobIteratorTest, BinariesWithoutBytesComeWithoutAStream) {
  WriteFixture();
  // A contact stored without its vCard.
  PutObject("mobile/contacts/C1/contacts/K2", R"({"id": "K2", "displayName": "Bob", "vcard": {"size": 5}})");
  Commit();
  struct Case {
    std::string path;
    std::vector<std::string> contents;
  };
  const Case cases[] = {
      {"data/mobile/contacts/C1/contacts/K2", {kNoStream}},
      {"data/mobile/contacts/C1/contacts/K9", {kNoStream}},
      {"data/mobile/contacts/C1/contacts/K9/vcard/body", {kNoStream}},
      {"data/mobile/contacts/C1/contacts/K1", {"BEGIN:VCARD"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> contents;
    for (const Blob& blob : Download({c.path})) contents.push_back(blob.content);
    EXPECT_EQ(contents, c.contents) << c.path;
  }
}

TEST_F(BlobIteratorTest, MalformedSchemeJsonGivesAnErrorOfOurs) {
  WriteFixture();
  auto reader = OpenReader();
  Json::Value document = reader->GetScheme(LastSlice(*reader))->GetJson();
  document["subitems"]["web-site"]["subitems"]["dirs"]["link_name"] = Json::Value(Json::arrayValue);
  document["subitems"]["web-site"]["subitems"]["dirs"]["link_name"].append(Json::Value(Json::objectValue));
  const Common::Error error = Caught([&] { Download({"data/web-site/S1"}, CreateJsonArchiveScheme(document)); });
  EXPECT_EQ(error.GetCode(), kErrorInvalidData);
}

TEST_F(BlobIteratorTest, FolderNestingIsBounded) {
  // Folders N0/N1/.../Nk, each inside the one before, with a file in the
  // innermost one.
  auto nest = [&](int depth) {
    std::string path = "web-site/S1/dirs/N0";
    PutObject(path, R"({"id": "N0", "name": "n0"})");
    for (int i = 1; i <= depth; ++i) {
      path += "/dirs/N" + std::to_string(i);
      PutObject(path, R"({"id": "N)" + std::to_string(i) + R"(", "name": "n)" + std::to_string(i) + R"("})");
    }
    PutObject(path + "/files/F", R"({"id": "F", "name": "f.txt"})");
    PutBinary(path + "/files/F/content", "deep");
    Commit();
  };

  nest(kMaxDownloadNestingDepth - 1);
  const std::vector<Blob> blobs = Download({"data/web-site/S1/dirs/N0"});
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].content, "deep");
  EXPECT_EQ(blobs[0].rules.size(), static_cast<std::size_t>(kMaxDownloadNestingDepth + 1));

  nest(kMaxDownloadNestingDepth);
  const Common::Error error = DownloadError({"data/web-site/S1/dirs/N0"});
  EXPECT_EQ(error.GetCode(), kErrorDownloadNestingTooDeep);
}

}  // namespace
}  // namespace ArchiveServer
