/*
 * Checks how a binary's REST path and its owner's JSON become a content type and download name,
 * and how that name becomes a header value. The fixture writes one backup of contacts and assets;
 * the tests then open readers on it and ask for attributes by path. Two tests commit further
 * backups with changed or deleted owners, so the order of commit, reader and query matters in
 * them. The header test is a plain table of strings and touches no archive.
 */
#include "mobile/blob_attributes.h"

#include <gtest/gtest.h>

#include "mobile/data_test_util.h"

namespace ArchiveServer::Handlers {
namespace {

// GoogleTest constructs a new fixture for each TEST_F, so the constructor's objects are written
// again before every test body runs.
class BlobAttributesTest : public Testing::DataTest {
 protected:
  BlobAttributesTest() {
    auto archiver = Archiver();
    // K2 has no display name and K3 has a number for one, which is read as text: 7 becomes
    // "7.vcf", while K2 is left with the bare ".vcf".
    PutObjects(*archiver, "mobile/contacts/C1/contacts",
               R"([{"id": "K1", "displayName": "Ann", "vcard": {}}, {"id": "K2", "vcard": {}},
                   {"id": "K3", "displayName": 7, "vcard": {}}])");
    // Each asset takes a different way through the naming. A2 has no "." in its creation time, so
    // the whole time is used; A3 has a display name, but its kind is neither 1 nor 2, so that name
    // is never looked at; A6 has neither name nor time, which leaves "-UTC.jpg".
    PutObjects(*archiver, "mobile/photos/P1/assets", R"([
        {"id": "A1", "kind": 1, "displayName": "IMG_0001.JPG", "creationTime": "2017-03-04T05:06:07.890Z", "content": {}},
        {"id": "A2", "kind": 2, "creationTime": "2016-01-02T03:04:05", "content": {}},
        {"id": "A3", "kind": 3, "displayName": "x.bin", "content": {}},
        {"id": "A4", "kind": 1, "creationTime": "2017-03-04T05:06:07.890Z", "content": {}},
        {"id": "A5", "content": {}},
        {"id": "A6", "kind": 1, "content": {}},
        {"id": "A7", "kind": "1", "content": {}}])");
    archiver->Close(true);
  }
};

TEST_F(BlobAttributesTest, ThePathAndTheOwnerGiveTypeAndName) {
  const struct {
    const char* path;
    const char* type;
    const char* name;
  } cases[] = {
      {"mobile/contacts/C1/contacts/K1/vcard/body", "text/x-vcard", "Ann.vcf"},
      {"mobile/contacts/C1/contacts/K2/vcard/body", "text/x-vcard", ".vcf"},
      {"mobile/contacts/C1/contacts/K3/vcard/body", "text/x-vcard", "7.vcf"},
      // Read from the path alone: the contact need not exist.
      {"mobile/contacts/C1/contacts/missing/image/body", "image/jpeg", ""},
      {"mobile/contacts/C1/contacts/K1/other/body", "application/octet-stream", ""},
      {"mobile/photos/P1/assets/missing/thumbnail/body", "image/jpeg", ""},
      {"mobile/photos/P1/assets/A1/content/body", "image/jpeg", "IMG_0001.JPG"},
      {"mobile/photos/P1/assets/A2/content/body", "video/mp4", "2016-01-02-03-04-05-UTC.mp4"},
      {"mobile/photos/P1/assets/A3/content/body", "application/octet-stream", ""},
      {"mobile/photos/P1/assets/A4/content/body", "image/jpeg", "2017-03-04-05-06-07-UTC.jpg"},
      {"mobile/photos/P1/assets/A5/content/body", "application/octet-stream", ""},
      {"mobile/photos/P1/assets/A6/content/body", "image/jpeg", "-UTC.jpg"},
      // A "kind" that is no number counts as none.
      {"mobile/photos/P1/assets/A7/content/body", "application/octet-stream", ""},
      {"social-fb/u/albums/a/photos/F1/content", "image/jpeg", "F1.jpg"},
      {"social-fb/u/tagged_videos/V1/content", "video/mp4", "V1.mp4"},
      {"social-fb/u/posts/p/comments/c/attachment/content", "application/octet-stream", "attachment"},
      {"social-fb/content", "application/octet-stream", "social-fb"},
      {"social-fb/u/photos/F1/picture", "application/octet-stream", ""},
      {"web-site/s/files/f/content/body", "application/octet-stream", ""},
      {"mobile/messages/T1/messages/M1/content/body", "application/octet-stream", ""},
  };
  auto reader = Reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const BlobAttributes attributes = GetBlobAttributes(reader, c.path, false, -1);
    EXPECT_EQ(attributes.contentType, c.type);
    EXPECT_EQ(attributes.fileName, c.name);
  }
}

TEST_F(BlobAttributesTest, AMissingOwnerIsReportedBeforeAnythingElse) {
  auto reader = Reader();
  // One path for each branch that reads an owner. Image and thumbnail paths would not do here,
  // since they are answered without a read.
  for (const char* path : {"mobile/contacts/C1/contacts/K9/vcard/body", "mobile/photos/P1/assets/A9/content/body"}) {
    SCOPED_TRACE(path);
    const Common::Error error = Caught([&] { (void)GetBlobAttributes(reader, path, false, -1); });
    EXPECT_EQ(error.GetCode(), Scheme::kErrorObjectNotFound);
  }
  // A deleted owner is read only with show_deleted.
  auto archiver = Archiver();
  // The path given to Delete starts below "mobile/", unlike the REST paths given to PutObjects and
  // GetBlobAttributes.
  archiver->Delete(u"contacts/C1/contacts/K1");
  archiver->Close(true);
  reader = Reader();
  EXPECT_EQ(Caught([&] {
              (void)GetBlobAttributes(reader, "mobile/contacts/C1/contacts/K1/vcard/body", false, -1);
            }).GetCode(),
            Scheme::kErrorObjectNotFound);
  EXPECT_EQ(GetBlobAttributes(reader, "mobile/contacts/C1/contacts/K1/vcard/body", true, -1).fileName, "Ann.vcf");
}

// A photo's attributes are read again, not kept, once a backup changed or
// removed it: a reader that stays open sees each commit.
TEST_F(BlobAttributesTest, APhotoAskedAgainShowsEveryCommit) {
  const std::string path = "mobile/photos/P1/assets/A1/content/body";
  auto reader = Reader();
  // Repeated so that a value kept by the first call may answer the later ones; the name has to be
  // the same either way.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetBlobAttributes(reader, path, false, -1).fileName, "IMG_0001.JPG");
  // Taken before the second commit, while the fixture's backup is still the last one; its number
  // is needed below to ask for the old state.
  SliceInfo first;
  ASSERT_TRUE(reader->FindLastSlice(first));

  auto archiver = Archiver();
  PutObjects(*archiver, "mobile/photos/P1/assets",
             R"([{"id": "A1", "kind": 2, "displayName": "v.mp4", "content": {}}])");
  archiver->Close(true);
  // The memo key is the same as before the commit, "-1-" and the path, so only the content version
  // tells the old "IMG_0001.JPG" from the new "v.mp4".
  const BlobAttributes changed = GetBlobAttributes(reader, path, false, -1);
  EXPECT_EQ(changed.contentType, "video/mp4");
  EXPECT_EQ(changed.fileName, "v.mp4");
  // An explicit backup number gives a key of its own, so the value for the latest backup cannot
  // answer for it.
  EXPECT_EQ(GetBlobAttributes(reader, path, false, static_cast<std::int64_t>(first.id)).fileName, "IMG_0001.JPG")
      << "the first backup as it was";

  archiver = Archiver();
  archiver->Delete(u"photos/P1/assets/A1");
  archiver->Close(true);
  // "v.mp4" was derived under this same key before the deletion; the changed version forces a new
  // read of the owner, and that read throws.
  EXPECT_EQ(Caught([&] { (void)GetBlobAttributes(reader, path, false, -1); }).GetCode(), Scheme::kErrorObjectNotFound);
  // With showDeleted the key has "+" in place of "-", so the two views of a deleted asset stay
  // apart.
  EXPECT_EQ(GetBlobAttributes(reader, path, true, -1).fileName, "v.mp4") << "with show_deleted";
}

// Control characters are dropped before the name is judged printable, so the names with a line
// break or 0x7F get no "filename*". That form encodes the unescaped name: a quote is \" in
// "filename" but %22 in "filename*".
TEST(ContentDispositionTest, NamesFromClientsCannotBreakTheHeader) {
  const struct {
    // A std::string, not a char pointer, because one name holds a zero byte and is built with its
    // length of 10.
    std::string name;
    std::string value;
  } cases[] = {
      {"", "attachment"},
      {"Ann.vcf", "attachment; filename=\"Ann.vcf\""},
      {"my photo (1).jpg", "attachment; filename=\"my photo (1).jpg\""},
      {"a\"b\\c.jpg", "attachment; filename=\"a\\\"b\\\\c.jpg\""},
      {"x\r\nSet-Cookie: a=b.vcf", "attachment; filename=\"xSet-Cookie: a=b.vcf\""},
      {std::string("a\0b\tc\x7F.jpg", 10), "attachment; filename=\"abc.jpg\""},
      {"J\xC3\xBCrgen.vcf", "attachment; filename=\"J\xC3\xBCrgen.vcf\"; filename*=UTF-8''J%C3%BCrgen.vcf"},
      {"\xC3\xA9 \"q\".vcf", "attachment; filename=\"\xC3\xA9 \\\"q\\\".vcf\"; filename*=UTF-8''%C3%A9%20%22q%22.vcf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeContentDisposition(c.name), c.value);
  }
}

}  // namespace
}  // namespace ArchiveServer::Handlers
