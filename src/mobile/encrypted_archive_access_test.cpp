/*
 * Runs each outcome through the function once and checks the return value, the response slot, the
 * trace records and the body. A recording tracer stands in for the real one, and the slot starts
 * with a response whose status no answer uses. That makes a kept response and a replaced one easy
 * to tell apart.
 */
#include "mobile/encrypted_archive_access.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "http/archive_tracer.h"
#include "http/request.h"

namespace Http {
namespace {

// Records what is traced: (level, error code), code 0 for plain lines.
class RecordingTracer final : public ArchiveServer::Tracer {
 public:
  void Trace(Common::TraceLevel level, int, const char*, ...) override { records.push_back({level, 0}); }
  // Keeps the code of the error itself, so the test can tell a traced error from a plain line,
  // which is recorded as 0.
  void TraceError(Common::TraceLevel level, const Common::Error& error, const char*, ...) override {
    records.push_back({level, error.GetCode()});
  }
  std::vector<std::pair<int, std::uint32_t>> records;
};

// Parses the response body as JSON. A body that does not parse fails the test and shows its text,
// and the value returned is then of no use.
Json::Value BodyJson(Response& response) {
  Body* body = response.GetBody();
  const std::string text(reinterpret_cast<const char*>(body->GetData(UINT64_MAX)), body->GetSize());
  Json::Value value;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

TEST(EncryptedArchiveAccessTest, EachOutcomeGetsItsAnswer) {
  struct Case {
    EncryptedArchiveAccessResult result;
    std::string archiveId;
    bool answered;
    std::uint16_t status;  // of the slot afterwards
    std::vector<std::pair<int, std::uint32_t>> traced;
  };
  // The last id holds a space, a slash and quotes, so its body parses only if the id was escaped,
  // and must give back the same id.
  const std::vector<Case> cases = {
      {EncryptedArchiveAccessResult::Success, "a1", false, 299, {}},
      {EncryptedArchiveAccessResult::NotEncrypted, "a1", true, 422, {{4, 0x2A00003u}}},
      {EncryptedArchiveAccessResult::PasswordRefused, "My Archive/\"x\"", true, 403, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    RecordingTracer tracer;
    // A response already in the slot: kept on success, replaced otherwise.
    std::unique_ptr<Response> slot = std::make_unique<SimpleResponse>(299);
    EXPECT_EQ(HandleEncryptedArchiveAccessResult(c.result, c.archiveId, tracer, slot), c.answered);
    // Fatal, because the lines below dereference the slot.
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetStatus(), c.status);
    EXPECT_EQ(tracer.records, c.traced);
    // On success the slot still holds the plain 299 response, so there is no JSON body to look at.
    if (!c.answered) continue;
    const Json::Value body = BodyJson(*slot);
    if (c.result == EncryptedArchiveAccessResult::PasswordRefused) {
      EXPECT_EQ(body["reason"].asString(), "ArchiveEncrypted");
      EXPECT_EQ(body["archiveID"].asString(), c.archiveId);
      EXPECT_EQ(body["domain"].asString(), "access");
    } else {
      EXPECT_EQ(body["origin"]["text"].asString(), "Archive is not encrypted.");
      // The body splits the 32-bit code in two: 0x2A00003 has 0x2A0 in its upper 16 bits, the
      // module, and 3 in its lower 16 bits, the code.
      EXPECT_EQ(body["origin"]["code"].asUInt(), 3u);
      EXPECT_EQ(body["origin"]["module"].asUInt(), 0x2A0u);
    }
  }
}

}  // namespace
}  // namespace Http
