/*
 * Checks the trace formatting from the bounded stream up to finished lines and dumps. Pure
 * formatting is compared as strings, while whole lines are caught by Capture, which is registered
 * with the common trace for as long as it lives. The last test sends lines through the logging
 * library into a file in a temporary folder and reads the file after the binding has ended.
 */
#include "http/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "common/trace.h"
#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "http/logging_bind.h"
#include "http/method.h"
#include "platform/logging/logging.h"

namespace Http {
namespace {

TEST(BufferedStringStreamTest, CutsAtItsSizeAndKeepsTheText) {
  BufferedStringStream<128> stream;
  // 127 characters and the terminator fill the 128 bytes, so the next two calls add nothing and
  // still return 127.
  EXPECT_EQ(stream.Printf("%s", std::string(127, 'x').c_str()), 127u);
  EXPECT_EQ(stream.Printf("more"), 127u);
  EXPECT_EQ(stream.Printf("%d", 5), 127u);
  EXPECT_EQ(stream.Str(), std::string(127, 'x'));

  BufferedStringStream<128> cut;
  EXPECT_EQ(cut.Printf("%s", "head "), 5u);
  // With 5 characters already in, 122 of the 300 fit: 5 + 122 = 127.
  EXPECT_EQ(cut.Printf("%s", std::string(300, 'y').c_str()), 127u);
  EXPECT_EQ(cut.Str(), "head " + std::string(122, 'y'));

  // The separator also goes before the first piece: ", a" is 3 characters long and ", 2" makes it
  // 6.
  BufferedStringStream<1024> separated(", ");
  separated.Printf("a");
  EXPECT_EQ(separated.Printf("%d", 2), 6u);
  EXPECT_EQ(separated.Str(), ", a, 2");
}

TEST(TracePrefixTest, Forms) {
  // FormatTracePrefix is not told the size and assumes this one, so a smaller buffer could be
  // overrun.
  char buffer[kTraceBufferSize];
  // The number 42 is passed in every case but shows only with a kind: kind 0, "name" and ':' give
  // "name::".
  const struct {
    char kind;
    const char* name;
    char last;
    const char* text;
  } cases[] = {
      {'S', "name", ' ', "S+42 name: "}, {0, "name", ':', "name::"}, {'S', nullptr, ' ', "S+42: "},
      {'S', "", '\n', "S+42:\n"},        {0, nullptr, 'L', "L"},
  };
  for (const auto& c : cases) {
    const int count = FormatTracePrefix(buffer, c.kind, 42, c.name, c.last);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), c.text);
  }
  EXPECT_EQ(FormatTracePrefix(nullptr, 0, 0, nullptr, 'L'), 0);
}

// Keeps every trace record as "level facility:number module text".
class Capture final : public Common::TraceLogic {
 public:
  Capture() { Common::AddTraceLogic(this); }
  // Undoes the constructor's registration, so a test's capturing ends with its scope.
  ~Capture() override { Common::RemoveTraceLogic(this); }
  void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
             const Common::UChar* text) override {
    std::string narrow;
    // The callback gets no length, hence the -1.
    Common::TryConvertToUtf8(narrow, text, -1);
    // The lock guards only the list, as the conversion above works on a local string. The tests
    // read the list without it, after their trace calls have returned.
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(std::to_string(level) + " " + std::to_string(facility) + ":" + std::to_string(number) + " " +
                    (module ? module : "-") + " " + narrow);
  }
  void TraceWithArguments(const char*, std::int32_t, std::uint32_t, std::uint32_t, const Common::UChar*,
                          const Common::NamedTraceArgument*, std::size_t) override {}
  // Nothing is lost for the tests by ignoring this: Http::TraceError formats the error itself and
  // sends the text through the plain Trace.
  void TraceError(const char*, std::int32_t, const Common::Error&) override {}
  bool ReceivesAllLevels() const override { return true; }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

TEST(HttpTraceTest, LinesCarryThePrefixModuleAndFacility) {
  Capture capture;
  // The facility 0x2A0 is 672 in decimal, the form in which Capture keeps it.
  Trace(2, kServerFacility, 'S', 0, nullptr, "Server started, version=%s.", "1.0.0.122");
  Trace(1, kServerFacility, 'S', 0, nullptr, "Request:\n%s", "GET /");
  Trace(2, kServerFacility, 'S', 0, nullptr, nullptr);
  TraceError(4, 'S', 0, nullptr, Common::Error(), nullptr);
  // The code 0x2A00005 splits into facility 0x2A0, which is 672, and number 5.
  TraceError(4, 'S', 0, nullptr, Common::Error(0x2A00005, "broken", ERROR_LOCATION), "Failed %d", 3);
  ASSERT_EQ(capture.lines.size(), 5u);
  EXPECT_EQ(capture.lines[0], "2 672:0 http S+0: Server started, version=1.0.0.122.");
  EXPECT_EQ(capture.lines[1], "1 672:0 http S+0: Request:\nGET /");
  EXPECT_EQ(capture.lines[2], "2 672:0 http S+0: ");
  EXPECT_EQ(capture.lines[3], "4 0:0 http S+0:\nSuccess");
  // rfind with position 0 matches only at the start, so the rest of the error's text is left open
  // and just searched for "broken".
  EXPECT_EQ(capture.lines[4].rfind("4 672:5 http S+0: Failed 3\nError", 0), 0u) << capture.lines[4];
  EXPECT_NE(capture.lines[4].find("broken"), std::string::npos);
}

TEST(HttpTraceTest, OverlongMessagesAreCut) {
  Capture capture;
  const std::string huge(100000, 'z');
  Trace(2, kServerFacility, 'S', 0, nullptr, "%s", huge.c_str());
  ASSERT_EQ(capture.lines.size(), 1u);
  // The prefix "S+0: " is part of the 65535 characters that remain; only what Capture puts in
  // front comes on top.
  EXPECT_EQ(capture.lines[0].size(), std::string("2 672:0 http ").size() + kTraceBufferSize - 1);
}

TEST(DumpTest, RequestLinesAndDumps) {
  SimpleUri uri;
  uri.SetScheme("http");
  uri.SetAuthority({"", "", "host%d", 0});
  uri.SetPath({"/p", "", "", "", ""});
  EXPECT_EQ(FormatRequestLine(kMethodGet, uri), "GET http://host%d/p");
  uri.SetAuthority({"", "", "h", 8080});
  uri.SetQuery("a=1");
  uri.SetFragment("f");
  EXPECT_EQ(FormatRequestLine(kMethodPut, uri), "PUT http://h:8080/p?a=1#f");
  SimpleUri noHost;
  noHost.SetScheme("https");
  noHost.SetPath({"/only", "", "", "", ""});
  EXPECT_EQ(FormatRequestLine(kMethodDelete, noHost), "DELETE /only");

  StdMapHeaders headers;
  EXPECT_EQ(DumpResponse(204, headers, ""), "204");
  // Set in the order B, A but expected as A, B, since these headers are visited in name order.
  headers.Set("B", "2");
  headers.Set("A", "1");
  EXPECT_EQ(DumpResponse(200, headers, "body"), "200\nA: 1\nB: 2\nbody");
  EXPECT_EQ(DumpRequest("GET / HTTP/1.1", "", "x"), "GET / HTTP/1.1\nx");
  EXPECT_EQ(DumpRequest("GET / HTTP/1.1", "H: v", ""), "GET / HTTP/1.1\nH: v");
}

TEST(DumpTest, DumpsShowCookiesMaskedUnlessAskedForTheAnswerItself) {
  StdMapHeaders headers;
  headers.Set("Set-Cookie", "archive-access-token=0A1B2C3D-0000-4000-8000-00000000000A; Path=/");
  headers.Set("Cookie", "qvj-session-id=0A1B2C3D-0000-4000-8000-00000000000B");
  std::string text;
  HeaderDumper dumper(text);
  headers.Visit(dumper);
  // Masking keeps the cookie's name, the first four characters of its value and the attributes
  // behind it, so "; Path=/" is still there.
  EXPECT_EQ(text, "Cookie: qvj-session-id=0A1B***\nSet-Cookie: archive-access-token=0A1B***; Path=/");
  EXPECT_EQ(DumpResponse(204, headers, ""), "204\n" + text);
  EXPECT_EQ(DumpResponse(204, headers, "", true),
            "204\nCookie: qvj-session-id=0A1B2C3D-0000-4000-8000-00000000000B\n"
            "Set-Cookie: archive-access-token=0A1B2C3D-0000-4000-8000-00000000000A; Path=/");
}

TEST(LoggingBindTest, ForwardsTheCommonTraceToTheLibrary) {
  TestTempDir dir;
  const std::string& folder = dir.Path();
  {
    // Must end with the inner block: the trace after the block is expected to miss the file.
    Logging::Initialize logging;
    ASSERT_TRUE(logging.IsRegistered());
    logging.SetHandle(Logging_Initialize());
    _log_logscope_config record{
        {72, kLogChannelLogScope, 1, 1, 0xF4, ""}, folder.c_str(), "lumvarin.log", "log", 104857600, 100, 1, 0};
    Logging_TuneChannel("file", &record);
    Logging_LinkChannel("file", nullptr);
    Logging::Bind second;
    EXPECT_FALSE(second.IsRegistered());  // only the first one made registers

    Trace(1, kServerFacility, 'S', 0, nullptr, "below the threshold: %d", 1);
    Common::TraceWithArguments("http", 2, 0x2A0, 1, u"with arguments", nullptr, 0);
  }
  Trace(2, kServerFacility, 'S', 0, nullptr, "after unbinding");
  const std::string text = ReadWholeFile(dir / "lumvarin.log");
  // The file shows facility and number as four hex digits each, so 0x2A0 and 0 become 02A0:0000.
  EXPECT_NE(text.find("http 02A0:0000 S+0: below the threshold: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("http 02A0:0001 with arguments"), std::string::npos);
  EXPECT_EQ(text.find("after unbinding"), std::string::npos);
}

}  // namespace
}  // namespace Http
