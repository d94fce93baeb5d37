// For tests: checks a ZIP file with three independent readers (Info-ZIP's
// "unzip -t", Python's zipfile and libarchive's "bsdtar -tf") and reads back
// little-endian fields of ZIP bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace ArchiveServer::Testing {

// Runs a shell command; answers its exit status and, in `output`, what it
// wrote to stdout and stderr.
inline int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = ::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Python's zipfile: opens the file, tests every entry's CRC (testzip) unless
// `testData` is false, and prints the names, one a line.
inline constexpr const char* kPythonZipCheck = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if sys.argv[2] == "1":
        bad = z.testzip()
        if bad is not None:
            sys.exit("bad entry: " + bad)
    sys.stdout.buffer.write(b"".join(i.filename.encode("utf-8") + b"\n" for i in z.infolist()))
)";

// Expects all three readers to accept the file and (Python and bsdtar) to
// list exactly `names` in order. With `testData`, unzip and Python check
// every entry's data against its CRC; without, unzip tests only the entries
// named in `testOnly` (all when empty) and Python only lists.
inline void ExpectZipAcceptedByReaders(const std::string& path, const std::vector<std::string>& names,
                                       bool testData = true, const std::vector<std::string>& testOnly = {}) {
  std::string output;
  std::string unzip = "unzip -tqq " + ShellQuote(path);
  if (!testData) {
    for (const std::string& name : testOnly) unzip += " " + ShellQuote(name);
  }
  EXPECT_EQ(RunCommand(unzip, output), 0) << unzip << "\n" << output.substr(0, 2000);

  const std::string python =
      "python3 -c " + ShellQuote(kPythonZipCheck) + " " + ShellQuote(path) + (testData ? " 1" : " 0");
  ASSERT_EQ(RunCommand(python, output), 0) << "zipfile: " << output.substr(0, 2000);
  EXPECT_EQ(SplitLines(output), names) << "zipfile";

  ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 bsdtar -tf " + ShellQuote(path), output), 0)
      << "bsdtar: " << output.substr(0, 2000);
  EXPECT_EQ(SplitLines(output), names) << "bsdtar";
}

inline std::uint64_t ReadLittleEndian(const std::string& bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
  }
  return value;
}

}  // namespace ArchiveServer::Testing
