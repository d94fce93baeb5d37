/*
 * Writes small backups, downloads chosen items as a ZIP and compares the result with what was
 * stored. A test puts objects and bodies, commits them, and then calls Download, which reads the
 * last slice and collects the stream in a string. The larger test writes that string to a
 * temporary file and lets ZIP readers and the unzip command judge it, so names and contents are
 * not checked by the code that made them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/archive_scheme.h"
#include "archive/scheme_storage.h"
#include "download/download_backup_test_util.h"
#include "download/download_blob_cursor.h"
#include "download/excluded_prefixes.h"
#include "download/multi_item_zip_stream.h"
#include "download/zip_test_util.h"
#include "file/temp_dir_test_util.h"

namespace ArchiveServer {
namespace {

// A backup written through the program's data scheme and downloaded as a ZIP
// through the program's download scheme: the whole chain from requested item
// paths to a file that the readers accept.
class ZipDownloadOfBackupTest : public Testing::DownloadBackupTest {
 protected:
  std::string Download(const std::vector<std::string>& items) {
    auto reader = OpenReader();
    const std::uint64_t slice = LastSlice(*reader);
    const Json::Value downloadScheme = LoadDownloadScheme();
    auto cursor = CreateDownloadBlobCursor(std::make_shared<const Json::Value>(reader->GetScheme(slice)->GetJson()),
                                           std::make_shared<const Json::Value>(downloadScheme));
    // Declared before the stream because the callback holds a reference to it; the stream is
    // destroyed first.
    int prolongs = 0;
    MultiItemZipStream stream(reader, std::make_shared<const std::vector<std::string>>(items), false, nullptr, slice,
                              ReadExcludedPrefixes(downloadScheme), cursor, tracer_, [&prolongs] { ++prolongs; });
    // The one call comes from the constructor, as nothing has been read yet.
    EXPECT_EQ(prolongs, 1);
    std::string zip;
    for (;;) {
      std::unique_ptr<AppBackup::Buffer> buffer = stream.Read(0x40000);
      // A null buffer means the stream broke off, while an empty one is its normal end. The added
      // text makes a broken download differ from any expected ZIP.
      if (!buffer) return zip + "<aborted>";
      if (buffer->GetDataSize() == 0) return zip;
      zip.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetDataSize());
    }
  }

  TestTempDir dir_;
};

TEST_F(ZipDownloadOfBackupTest, EntriesTakeTheNamesOfTheDownloadScheme) {
  PutObject("mobile/contacts/C1", R"({"id": "C1"})");
  PutObject("mobile/contacts/C1/contacts/K1",
            R"({"id": "K1", "displayName": "Ann", "vcard": {"size": 11}, "image": {"size": 3}})");
  // K1 has two bodies, but the names expected below include one for the vCard and none for the
  // image.
  PutBinary("mobile/contacts/C1/contacts/K1/vcard/body", "BEGIN:VCARD");
  PutBinary("mobile/contacts/C1/contacts/K1/image/body", "PNG");
  PutObject("mobile/contacts/C1/contacts/K2", R"({"id": "K2", "displayName": "../../etc/passwd", "vcard": {}})");
  PutBinary("mobile/contacts/C1/contacts/K2/vcard/body", "BEGIN:VCARD");
  PutObject("mobile/photos/P1", R"({"id": "P1"})");
  // Kind 1 leads to ".jpg" and kind 2 to ".mp4". The "/" in the name of A3 must become "_" and not
  // start an absolute path.
  const struct {
    const char* id;
    const char* json;
  } assets[] = {
      {"A1", R"({"id": "A1", "displayName": "Beach", "kind": 1, "content": {}})"},
      {"A2", R"({"id": "A2", "displayName": "Clip", "kind": 2, "content": {}})"},
      {"A3", R"({"id": "A3", "displayName": "/abs", "kind": 1, "content": {}})"},
  };
  for (const auto& asset : assets) {
    const std::string path = std::string("mobile/photos/P1/assets/") + asset.id;
    PutObject(path, asset.json);
    PutBinary(path + "/content/body", std::string("bytes of ") + asset.id);
  }
  PutObject("web-site/S1", R"({"id": "S1"})");
  PutObject("web-site/S1/dirs/D1", R"({"id": "D1", "name": "docs"})");
  Commit();

  // Requested paths begin with "data/", which the paths given to PutObject leave out.
  const std::string zip = Download({
      "data/mobile/contacts/C1/contacts/K1",
      "data/mobile/photos/P1/assets/A1",
      "data/mobile/photos/P1/assets/A2",
      "data/web-site/S1/dirs/D1",
      "data/mobile/contacts/C1/contacts/K2",
      "data/mobile/photos/P1/assets/A3",
  });
  // The names stand in the order of the request. The folder D1 has no body and appears as a name
  // with a final "/"; its "web-site/" is gone from the front.
  Testing::ExpectZipAcceptedByReaders(dir_.Write("backup.zip", zip),
                                      {"mobile/contacts/Ann.vcf", "mobile/photos/Beach.jpg", "mobile/photos/Clip.mp4",
                                       "S1/docs/", "mobile/contacts/.._.._etc_passwd.vcf", "mobile/photos/_abs.jpg"});
  const struct {
    const char* name;
    const char* content;
  } contents[] = {
      {"mobile/contacts/Ann.vcf", "BEGIN:VCARD"},
      {"mobile/photos/Beach.jpg", "bytes of A1"},
      {"mobile/photos/Clip.mp4", "bytes of A2"},
      {"mobile/photos/_abs.jpg", "bytes of A3"},
  };
  for (const auto& entry : contents) {
    std::string output;
    // The option -p prints just the bytes of the entry, so the output can be compared directly
    // with the stored body.
    EXPECT_EQ(
        Testing::RunCommand(
            "unzip -p " + Testing::ShellQuote(dir_ / "backup.zip") + " " + Testing::ShellQuote(entry.name), output),
        0);
    EXPECT_EQ(output, entry.content) << entry.name;
  }
}

TEST_F(ZipDownloadOfBackupTest, NothingRequestedGivesTheEmptyZip) {
  PutObject("mobile/photos/P1", R"({"id": "P1"})");
  Commit();
  // An empty ZIP is the end record alone: 4 signature bytes and 18 zero bytes. The length is given
  // because the text would otherwise stop at the first zero.
  EXPECT_EQ(Download({}), std::string("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22));
}

}  // namespace
}  // namespace ArchiveServer
