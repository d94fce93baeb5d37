/*
 * Runs records through the logging library's public functions and checks what reaches the log
 * file, stderr and the file system. The library's channels and formatters are shared by the whole
 * process, so the fixture takes a handle and a folder for each of its tests and gives both back
 * afterwards. A typical test tunes a channel, links it, sends records through the tracer and then
 * reads the file. Lines wait in a buffer, so how a test reads matters: ReadLog flushes first,
 * ReadUnflushed shows what the library has written out by itself.
 */
#include "platform/logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart runs that share a temporary folder.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("logging_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    handle_ = Logging_Initialize();
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    // This is the last handle, so giving it back also drops the channels and closes their files;
    // the next test starts with no outputs. It comes before the folder is removed.
    EXPECT_TRUE(Logging_Deinitialize(handle_));
    // The formatters are kept apart from the channels and outlive the last handle, so they are
    // cleared by hand.
    Logging_SetErrorFormatter(nullptr);
    Logging_SetFieldFormatter(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Tunes and links a log scope "file" writing `name` in the test folder.
  void LinkFile(std::uint32_t level, const char* name = "lumvarin.log") {
    const std::string folder = dir_.string();
    // The size 72 is what makes the library read the folder, name and limits after the common
    // part. The limit of 104857600 bytes is far above what these tests write, so the file does not
    // rotate. The record only points into `folder`, which must live until the tune call has copied
    // it.
    _log_logscope_config record{
        {72, kLogChannelLogScope, 1, level, 0xF4, ""}, folder.c_str(), name, "log", 104857600, 100, 1, 0};
    // Tuning comes first because linking opens the output with the settings the channel has by
    // then; an untuned channel would be linked as a console.
    Logging_TuneChannel("file", &record);
    Logging_LinkChannel("file", nullptr);
  }

  // The file as it stands once the outputs were flushed.
  std::string ReadLog(const char* name = "lumvarin.log") {
    Logging_Flush();
    return ReadUnflushed(name);
  }

  // Reads without a flush, so a line still held in the library's buffer is absent from the result.
  std::string ReadUnflushed(const char* name = "lumvarin.log") {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void Trace(const char* module, std::int32_t level, const char16_t* text) {
    // The codes 0x2A0 and 7 appear in the line as "02A0:0007".
    Logging_Tracer* tracer = Logging_GetTracer();
    tracer->Trace(tracer, module, level, 0x2A0, 7, text);
  }

  std::filesystem::path dir_;
  std::uint32_t handle_ = 0;
};

TEST_F(LoggingTest, LinkedChannelsFilterByLevelAndRedirectedModulesByTheirs) {
  LinkFile(2);
  // "http" is tuned and redirected but not linked, so it writes nothing itself; its level 4 only
  // decides which records of module "http" go on to the file.
  _log_console_channel_config http{32, kLogChannelConsole, 1, 4, 0x8F4, ""};
  Logging_TuneChannel("http", &http);
  Logging_RedirectChannel("http", nullptr);

  Trace(nullptr, 1, u"debug line");  // below the file's level
  Trace(nullptr, 2, u"information line");
  Trace("http", 3, u"http warning");             // below the http channel's level
  Trace("http", 4, u"http error \u00e9\u20ac");  // passes both, UTF-8 in the file
  // No channel is named "archive", so the file's own level 2 is the only test this record meets.
  Trace("archive", 2, u"other module");

  const std::string log = ReadLog();
  EXPECT_EQ(log.find("debug line"), std::string::npos) << log;
  EXPECT_NE(log.find("02A0:0007 information line"), std::string::npos) << log;
  EXPECT_EQ(log.find("http warning"), std::string::npos);
  EXPECT_NE(log.find("http 02A0:0007 http error \xc3\xa9\xe2\x82\xac"), std::string::npos) << log;
  EXPECT_NE(log.find("archive 02A0:0007 other module"), std::string::npos);
}

// The text of a line after its time, thread and level: the module, the
// facility and number in hexadecimal, and the text in UTF-8.
TEST_F(LoggingTest, ALineHoldsTheModuleTheCodesAndTheTextInUtf8) {
  LinkFile(1);
  // Each case pairs a record with its line. The pair U+1F600 is the units D83D DE00: 0x10000 +
  // (0x3D << 10) + 0x200. After "1234567" its high half is the eighth unit of the first block, so
  // the block copy must stop at seven and leave both halves to the decoder.
  const struct {
    const char* module;
    std::uint16_t facility;
    std::uint16_t number;
    const char16_t* text;
    std::string line;
  } cases[] = {
      {nullptr, 0x2A0, 7, u"plain", "02A0:0007 plain"},
      {"http", 0xABCD, 0xABCD, u"same codes", "http ABCD:ABCD same codes"},
      {"archive", 0, 0xFFFF, u"", "archive 0000:FFFF "},
      {nullptr, 0xF, 0x10, u"\u00e9\u07ff\u0800\u20ac\uffff",
       "000F:0010 \xc3\xa9\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {nullptr, 1, 2, u"pair \U0001F600 end", "0001:0002 pair \xf0\x9f\x98\x80 end"},
      {nullptr, 1, 3, u"lone \xD800 high", "0001:0003 lone \xef\xbf\xbd high"},
      {nullptr, 1, 4, u"lone \xDC00 low", "0001:0004 lone \xef\xbf\xbd low"},
      {nullptr, 1, 5, u"high at end \xDBFF", "0001:0005 high at end \xef\xbf\xbd"},
      // ASCII runs are copied eight units at a time: other units at and
      // around a run's edges, and a pair that straddles one.
      {nullptr, 2, 1, u"1234567\u00e9", "0002:0001 1234567\xc3\xa9"},
      {nullptr, 2, 2, u"12345678\u00e9", "0002:0002 12345678\xc3\xa9"},
      {nullptr, 2, 3, u"123456789\u20ac", "0002:0003 123456789\xe2\x82\xac"},
      {nullptr, 2, 4, u"1234567\U0001F600abcdefgh",
       "0002:0004 1234567\xf0\x9f\x98\x80"
       "abcdefgh"},
      {nullptr, 2, 5, u"abcdefghijklmno\x7f\x80", "0002:0005 abcdefghijklmno\x7f\xc2\x80"},
      {nullptr, 2, 6,
       u"abcdefgh\xD800"
       u"abcdefgh",
       "0002:0006 abcdefgh\xef\xbf\xbd"
       "abcdefgh"},
  };
  Logging_Tracer* tracer = Logging_GetTracer();
  for (const auto& c : cases) tracer->Trace(tracer, c.module, 2, c.facility, c.number, c.text);
  // At three bytes reserved per unit, 3000 units ask for 9000 bytes, well past the 512 held on the
  // stack.
  const std::string long_text(3000, 'x');  // longer than a line's first buffer
  const std::u16string wide_long(long_text.begin(), long_text.end());
  tracer->Trace(tracer, nullptr, 2, 9, 9, wide_long.c_str());

  std::stringstream log(ReadLog());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    // The tag is eight characters long, so the part compared starts right after it and leaves out
    // the time and thread, which vary.
    const std::size_t level = line.find(" [info] ");
    ASSERT_NE(level, std::string::npos) << line;
    lines.push_back(line.substr(level + 8));
  }
  // One more than the cases, for the long line sent last.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
  EXPECT_EQ(lines.back(), "0009:0009 " + long_text);
}

// An 8-bit text handed over as it is makes the line its byte-by-byte widening
// makes through the tracer.
TEST_F(LoggingTest, BytesMakeTheLineOfTheirWideningByteByByte) {
  LinkFile(1);
  // No text holds a zero byte: Logging_TraceBytes is given a length, but the tracer stops at the
  // first zero unit, and the two lines would differ.
  const std::string texts[] = {
      "plain",
      "",
      "\x80",
      "caf\xe9 au lait",
      "\x7f\x80\xbf\xc0\xff",
      "1234567\xe9",
      "12345678\xe9",
      "ends high \xff",
      "123456789012345\xe9",  // a high byte at the end of the first sixteen, and after them
      "1234567890123456\xe9",
      "12345678901234567\xe9 and on \x80\x81 to the next sixteen",
      std::string(3000, 'x') + "\xe9" + std::string(10, 'y'),  // longer than a line's first buffer
  };
  Logging_Tracer* tracer = Logging_GetTracer();
  for (const std::string& text : texts) {
    Logging_TraceBytes("bytes", 2, 3, 4, text.data(), text.size());
    std::u16string widened;  // each byte a code unit of its value
    // The step through unsigned char matters where char is signed: 0xE9 would otherwise widen to
    // 0xFFE9 instead of 0x00E9.
    for (const char c : text) widened.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    tracer->Trace(tracer, "bytes", 2, 3, 4, widened.c_str());
  }

  std::stringstream log(ReadLog());
  std::vector<std::string> lines;
  // Cutting at the tag drops the time, which may differ between the two lines of a pair.
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find(" [info] ")));
  ASSERT_EQ(lines.size(), 2 * std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(lines[2 * i], lines[2 * i + 1]) << i;
  EXPECT_EQ(lines[6], " [info] bytes 0003:0004 caf\xc3\xa9 au lait");
}

TEST_F(LoggingTest, IsEnabledTellsWhetherAnOutputTakesTheRecord) {
  // With no output the lowest level taken is INT_MAX, so even a critical record is refused.
  EXPECT_FALSE(Logging_IsEnabled(nullptr, 5));  // no output yet
  LinkFile(2);
  _log_console_channel_config http{32, kLogChannelConsole, 1, 4, 0x8F4, ""};
  Logging_TuneChannel("http", &http);
  Logging_RedirectChannel("http", nullptr);
  const struct {
    const char* module;
    std::int32_t level;
    bool taken;
  } cases[] = {
      {nullptr, 1, false}, {nullptr, 2, true}, {"archive", 2, true}, {"http", 3, false}, {"http", 4, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logging_IsEnabled(c.module, c.level), c.taken) << (c.module ? c.module : "-") << " " << c.level;
  }
  _log_logscope_config off{
      {72, kLogChannelLogScope, 0, 1, 0xF4, ""}, dir_.c_str(), "lumvarin.log", "log", 1 << 20, 1, 1, 0};
  // Tuning a linked channel replaces its output at once, without linking again. Level 1 would
  // admit the record, so the refusal comes from the disabled flag alone.
  Logging_TuneChannel("file", &off);
  EXPECT_FALSE(Logging_IsEnabled(nullptr, 5));  // the one output is disabled
}

// Lines are not flushed one by one: a warning flushes at once, with the lines
// before it, and the others reach the file by the periodic flush.
TEST_F(LoggingTest, AWarningIsFlushedAtOnceAndOtherLinesSoonAfter) {
  LinkFile(1);
  Trace(nullptr, 2, u"information before");
  Trace(nullptr, 3, u"a warning");
  // Read without a flush, as ReadLog would hide whether the warning caused one. The information
  // line shares the file's buffer and so goes out with it.
  std::string log = ReadUnflushed();
  EXPECT_NE(log.find("information before"), std::string::npos) << log;
  EXPECT_NE(log.find("a warning"), std::string::npos) << log;

  Trace(nullptr, 1, u"debug after");
  // Waits up to 100 times 100 ms, ten seconds against a flush interval of one, and stops as soon
  // as the line is there.
  for (int i = 0; i < 100 && ReadUnflushed().find("debug after") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log = ReadUnflushed();
  EXPECT_NE(log.find("debug after"), std::string::npos) << log;
}

TEST_F(LoggingTest, ConsoleWritesToStderrOnly) {
  _log_console_channel_config console{32, kLogChannelConsole, 1, 3, 0x8F4, ""};
  Logging_TuneChannel("console", &console);
  Logging_LinkChannel("console", nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Trace(nullptr, 3, u"to the console");
  // Level 2 is below the console channel's 3.
  Trace(nullptr, 2, u"too low");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("to the console"), std::string::npos) << err;
  EXPECT_EQ(err.find("too low"), std::string::npos);
  EXPECT_EQ(out, "");
}

// Test formatters: they answer in Logging_Malloc blocks, as the contract says.
char* Copy(const std::string& text) {
  // One byte more for the terminator: the library reads the block as a C string, then frees it.
  auto* block = static_cast<char*>(Logging_Malloc(text.size() + 1));
  std::memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

void FormatFields(const char16_t*, const Logging_Field* fields, std::size_t count, char** text) {
  std::string out = "fields:";
  for (std::size_t i = 0; i < count; ++i) {
    out += std::string(" ") + fields[i].name + "=" + std::to_string(fields[i].type);
    // Only type 7 holds a pointer to narrow text here; the field without a value carries 0, which
    // must not be read as a string.
    if (fields[i].type == 7) out += ":" + std::string(reinterpret_cast<const char*>(fields[i].value));
  }
  *text = Copy(out);
}

// `error` arrives untouched from TraceError, so the cast holds only because the test passes a C
// string. `channel` is the output being written to, not the record's module.
void FormatError(const char* channel, std::int32_t level, const void* error, char** text, bool, std::uint16_t* facility,
                 std::uint16_t* number) {
  *text = Copy(std::string("error ") + static_cast<const char*>(error) + " for " + channel + " at " +
               std::to_string(level));
  *facility = 0x15D;
  *number = 0x1F;
}

TEST_F(LoggingTest, FormattersShapeArgumentsAndErrors) {
  LinkFile(1);
  Logging_SetFieldFormatter(FormatFields);
  Logging_SetErrorFormatter(FormatError);
  Logging_Tracer* tracer = Logging_GetTracer();

  char path[] = "/tmp/x";
  Logging_ArgumentValue text{7, path, 0}, none{9, nullptr, 0};
  const Logging_Argument arguments[] = {{"path", &text}, {"empty", &none}};
  tracer->TraceWithArguments(tracer, nullptr, 2, 1, 2, u"with arguments", arguments, 2);
  // The module "http" goes into the prefix while the formatter is told "file", the linked channel;
  // the codes 015D:001F come from the formatter.
  tracer->TraceError(tracer, "http", 4, "E42");

  const std::string log = ReadLog();
  EXPECT_NE(log.find("0001:0002 fields: path=7:/tmp/x empty=9"), std::string::npos) << log;
  EXPECT_NE(log.find("http 015D:001F error E42 for file at 4"), std::string::npos) << log;
}

TEST_F(LoggingTest, FileRotatesAtItsSizeLimitAndAcceptsConcurrentRecords) {
  const std::string folder = dir_.string();
  _log_logscope_config record{{72, kLogChannelLogScope, 1, 1, 0xF4, ""}, folder.c_str(), "small", "log", 4096, 3, 1, 0};
  Logging_TuneChannel("file", &record);
  Logging_LinkChannel("file", nullptr);
  std::vector<std::thread> threads;
  // 800 records of at least 61 bytes make over 48000, more than the current file and three rotated
  // ones of 4096 can hold. The oldest are therefore dropped, and small.4.log must not appear.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) Trace(nullptr, 2, u"a record long enough to fill the small file quickly");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "small.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "small.1.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "small.4.log"));
  EXPECT_LE(std::filesystem::file_size(dir_ / "small.log"), 4096u);
}

// Keeps the permission bits and drops the file type. If stat fails, the zeroed status gives 0,
// which matches none of the expected modes.
mode_t PermissionsOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(LoggingTest, LogFolderAndFilesAreKeptFromOtherUsers) {
  const mode_t mask = ::umask(0);  // the modes must not depend on the umask
  // Neither "made" nor "Lumvarin" exists yet, so linking creates both; only the last one gets the
  // narrow mode.
  const std::filesystem::path folder = dir_ / "made" / "Lumvarin";
  const std::string text = folder.string();
  _log_logscope_config record{{72, kLogChannelLogScope, 1, 1, 0xF4, ""}, text.c_str(), "small", "log", 4096, 3, 1, 0};
  Logging_TuneChannel("file", &record);
  Logging_LinkChannel("file", nullptr);
  ::umask(mask);
  // 200 records of at least 61 bytes make 12200, enough to fill two files of 4096 and begin a
  // third. The rotated files are opened after the umask is restored and still must have the exact
  // mode.
  for (int i = 0; i < 200; ++i) Trace(nullptr, 2, u"a record long enough to fill the small file quickly");
  EXPECT_EQ(PermissionsOf(folder), 0750u);
  for (const char* name : {"small.log", "small.1.log", "small.2.log"}) {
    EXPECT_EQ(PermissionsOf(folder / name), 0640u) << name;
  }
}

TEST_F(LoggingTest, AFileFromAnEarlierRunIsNarrowed) {
  std::ofstream(dir_ / "lumvarin.log") << "earlier\n";
  // Set explicitly, since the umask would otherwise decide the mode the file starts with.
  std::filesystem::permissions(dir_ / "lumvarin.log", std::filesystem::perms(0666));
  LinkFile(1);
  Trace(nullptr, 2, u"later");
  // A creation mode has no effect on an existing file, so this shows that the mode is also set
  // once the file is open.
  EXPECT_EQ(PermissionsOf(dir_ / "lumvarin.log"), 0640u);
  // The old text must survive: the file is appended to, not truncated or rotated on opening.
  EXPECT_NE(ReadLog().find("earlier\n"), std::string::npos);
}

// Works without the fixture, so the handle taken here is the only one held.
TEST(LoggingHandles, DeinitializeRefusesUnknownHandles) {
  EXPECT_FALSE(Logging_Deinitialize(0));
  const std::uint32_t handle = Logging_Initialize();
  ASSERT_NE(handle, 0u);
  EXPECT_FALSE(Logging_Deinitialize(handle + 1000));
  EXPECT_TRUE(Logging_Deinitialize(handle));
  // A handle is good for one return; the second finds it gone from the list.
  EXPECT_FALSE(Logging_Deinitialize(handle));
}

}  // namespace
