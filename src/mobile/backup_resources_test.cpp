/*
 * Checks the helpers shared by the backup routes, mostly with tables of input texts. A row holds
 * the expected values or marks a refusal, and the loops check that mark both after a normal return
 * and in the catch block, so a wrongly accepted text fails as surely as a wrongly refused one.
 * Errors are caught per row, which lets the remaining rows run. The last test builds one backup
 * resource and compares its JSON in the flat and the wrapped layout.
 */
#include "mobile/backup_resources.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/utf8.h"
#include "http/fetch_request.h"
#include "http/hypermedia_serializer.h"
#include "http/json_text.h"
#include "http/method.h"
#include "http/request.h"

namespace Http {
namespace {

std::string ErrorText(const Common::Error& error) { return Common::ConvertToUtf8(error.Describe()); }

// The size is compared first, because the subtraction would wrap around for a text shorter than
// the ending.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(BackupIdentifierTest, OnlyPlainDecimalSliceNumbersFromOneTo32BitsNameABackup) {
  struct Case {
    std::string text;
    std::string archive;  // empty: refused
    std::uint64_t slice;
    std::string error;  // the end of the refusal's text
  };
  // Two rows sit just past a limit: 4294967296 is one above 32 bits, and 18446744073709551617
  // would wrap to 1 in 64 bits and so name the first slice. Leading zeros do no harm: "007" is 7.
  const Case cases[] = {
      {"ab", "", 0, "Provided string is too small"},
      {"abc", "", 0, "'.' not found"},
      {"t1.0", "", 0, "Bad slice number format or zero"},
      {".55", "", 0, "archive name not found"},
      {"a.b.3", "", 0, "Bad slice number format or zero"},
      {"a..5", "", 0, "Bad slice number format or zero"},
      {"ab.", "", 0, "Bad slice number format or zero"},
      // Hexadecimal, signed, blank-padded or cut-off numbers would name
      // another backup than the client meant.
      {"a.0x10", "", 0, "Bad slice number format or zero"},
      {"a.10h", "", 0, "Bad slice number format or zero"},
      {"a. 5", "", 0, "Bad slice number format or zero"},
      {"a.+5", "", 0, "Bad slice number format or zero"},
      {"a.-1", "", 0, "Bad slice number format or zero"},
      {"a.5x", "", 0, "Bad slice number format or zero"},
      {"a.4294967296", "", 0, "Bad slice number format or zero"},
      {"a.18446744073709551617", "", 0, "Bad slice number format or zero"},
      {"a.7", "a", 7, ""},
      {"t1.007", "t1", 7, ""},
      {"archive.4294967295", "archive", 0xFFFFFFFF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const BackupIdentifier id = ParseBackupIdentifier(c.text);
      EXPECT_EQ(id.archiveId, c.archive);
      EXPECT_EQ(id.sliceId, c.slice);
      // Fails when a text was accepted although its row names an error; the last check in the
      // catch block covers the reverse.
      EXPECT_TRUE(c.error.empty()) << "accepted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorBackupIdentifier);
      // Only the ending is compared, since some of the messages start with a hint about the proper
      // format.
      EXPECT_TRUE(EndsWith(ErrorText(error), c.error)) << ErrorText(error);
      EXPECT_FALSE(c.error.empty()) << "refused";
    }
  }
}

TEST(ArchiveIdTest, OnlySinglePathComponentsNameArchives) {
  // "a.b" is a valid archive id, although ParseBackupIdentifier splits at the first point and
  // cannot return it. The id with a zero byte is given its length, or the string would end after
  // "a".
  const std::pair<std::string, bool> cases[] = {
      {"t1", true},     {"my archive", true}, {"a.b", true},   {"", false},     {".", false},
      {"..", false},    {"a/b", false},       {"a\\b", false}, {"a\tb", false}, {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(IsValidArchiveId(id), valid);
  }
}

TEST(BackupListQueryTest, NumbersAreUnsignedDecimalsThatFitTheirWidth) {
  struct Case {
    std::string text;
    std::uint64_t value32;  // UINT64_MAX: refused
    std::uint64_t value64;
    std::string error;  // the text of the 32-bit refusal
  };
  // Marks a refusal in either column, so the largest 64-bit number itself cannot stand in this
  // table as an accepted value.
  constexpr std::uint64_t kRefused = UINT64_MAX;
  // 4294967296 is the row where the widths part: too large for 32 bits, accepted for 64. The error
  // repeats the text with its blanks, hence the two spaces before "-0".
  const Case cases[] = {
      {"0", 0, 0, ""},
      {"10", 10, 10, ""},
      {"  +7", 7, 7, ""},
      {"4294967295", 4294967295u, 4294967295u, ""},
      {"4294967296", kRefused, 4294967296u, "Numeric query value out of range: 4294967296"},
      {"-1", kRefused, kRefused, "Numeric query value out of range: -1"},
      {" -0", kRefused, kRefused, "Numeric query value out of range:  -0"},
      {"18446744073709551616", kRefused, kRefused, "Numeric query value out of range: 18446744073709551616"},
      {"10x", kRefused, kRefused, "Unexpected non-numeric value in query string: 10x"},
      {"x", kRefused, kRefused, "Unexpected non-numeric value in query string: x"},
      {"+", kRefused, kRefused, "Unexpected non-numeric value in query string: +"},
      {"1 ", kRefused, kRefused, "Unexpected non-numeric value in query string: 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // A text accepted against its row also fails here, as no 32-bit result equals UINT64_MAX.
      EXPECT_EQ(ParseQueryUInt32(c.text), c.value32);
    } catch (const Common::Error& error) {
      EXPECT_EQ(c.value32, kRefused);
      EXPECT_EQ(error.GetCode(), kErrorInvalidQuery);
      EXPECT_EQ(ErrorText(error), c.error);
    }
    // A try of its own, so that a 32-bit refusal does not skip the 64-bit parse. The error text is
    // not compared, because that column belongs to the 32-bit call.
    try {
      EXPECT_EQ(ParseQueryUInt64(c.text), c.value64);
    } catch (const Common::Error& error) {
      EXPECT_EQ(c.value64, kRefused);
      EXPECT_EQ(error.GetCode(), kErrorInvalidQuery);
    }
  }
}

TEST(BackupListQueryTest, OrderIsByIdAscendingOrDescending) {
  struct Case {
    std::string query;
    std::uint32_t limit;
    std::uint64_t start;
    bool descending;
    std::string error;
  };
  // Absent and empty values give the same defaults: limit 0, start 0, ascending. Fields after a
  // leading "id" are ignored, but "id" behind another field does not help.
  const Case cases[] = {
      {"", 0, 0, false, ""},
      {"limit=2&start=3", 2, 3, false, ""},
      {"limit=&start=", 0, 0, false, ""},
      {"order_by=id", 0, 0, false, ""},
      {"order_by=id(desc)", 0, 0, true, ""},
      {"order_by=id(asc),name(desc)", 0, 0, false, ""},
      {"order_by=name", 0, 0, false, "BackupListHandler does not support provided ordering field"},
      {"order_by=name,id", 0, 0, false, "BackupListHandler does not support provided ordering field"},
      {"limit=-1", 0, 0, false, "Numeric query value out of range: -1"},
      {"start=5y", 0, 0, false, "Unexpected non-numeric value in query string: 5y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // ParseListBackupsQuery takes the query fields of a URI, so each row travels inside a request
    // and is read back from it.
    SimpleRequest original(kHttp11, kMethodGet, "/backups/a/?" + c.query, {}, nullptr);
    const std::unique_ptr<Request> request = Mobile::FetchRequest(original);
    try {
      const ArchiveServer::SliceQuery query = ParseListBackupsQuery(request->GetUri().GetQueryFields());
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(query.limit, c.limit);
      EXPECT_EQ(query.start, c.start);
      EXPECT_EQ(query.descending, c.descending);
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorInvalidQuery);
      EXPECT_EQ(ErrorText(error), c.error);
    }
  }
}

TEST(BackupResourceTest, SliceFieldsAndBackupLinksInBothLayouts) {
  ArchiveServer::SliceInfo slice;
  slice.id = 12;
  // 86400 seconds are one day, so the time reads 1970-01-02T00:00:00.000Z. The user data size is
  // chosen above 32 bits.
  slice.creationTime = 86400;
  slice.userDataSize = 5000000000u;
  slice.compressedSize = 7;
  Hypermedia::Resource resource;
  AddSliceFields(slice, resource.data);
  AddBackupLinks("../t1.12/", "t1", 12, resource);

  Json::Value flat;
  Hypermedia::SerializeResource(2, resource, flat);
  // The members come out sorted by name, whatever the order in which they were set. "commitTime"
  // is absent, as the slice has none yet.
  EXPECT_EQ(WriteCompactJson(flat),
            "{\"archive\":{\"id\":\"t1\"},\"backup\":{\"id\":\"t1.12\"},\"committed\":false,\"compressedSize\":7,"
            "\"creationTime\":\"1970-01-02T00:00:00.000Z\",\"id\":12,\"link\":\"../t1.12/\",\"links\":{"
            "\"device\":\"../t1.12/data/mobile/device/\",\"downloads\":\"../t1.12/../../downloads/"
            "?archive=t1&slice=12\",\"social-fb\":\"../t1.12/data/social-fb/\",\"social-insta\":\"../t1.12/data/"
            "social-insta/\",\"web-site\":\"../t1.12/data/web-site/\"},\"userDataSize\":5000000000}\n");

  // A committed slice also tells when.
  slice.committed = true;
  // One second after the creation, which shows as 00:00:01 below.
  slice.commitTime = 86401;
  Json::Value fields;
  AddSliceFields(slice, fields);
  EXPECT_EQ(fields["commitTime"].asString(), "1970-01-02T00:00:01.000Z");
  EXPECT_TRUE(fields["committed"].asBool());

  Json::Value wrapped;
  // Version 3 writes the links as an array in the order in which AddBackupLinks added them, so
  // "downloads" comes first and "device" second.
  Hypermedia::SerializeResource(3, resource, wrapped);
  ASSERT_EQ(wrapped["links"].size(), 5u);
  EXPECT_EQ(wrapped["links"][0]["name"].asString(), "downloads");
  EXPECT_EQ(wrapped["links"][1]["href"].asString(), "../t1.12/data/mobile/device/");
}

}  // namespace
}  // namespace Http
