// For tests of file modes: the process's umask for one scope, and the modes
// of every entry below a folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace KelvetTest {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  const mode_t old_;
};

// Every entry below `root` (path relative to it -> permission bits); links
// are not followed.
inline std::map<std::string, mode_t> ModesBelow(const std::string& root) {
  std::map<std::string, mode_t> modes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    modes[std::filesystem::relative(entry.path(), root).string()] = st.st_mode & 07777;
  }
  return modes;
}

// The umasks the mode tests run under: none, and the usual one.
inline auto TestedUmasks() { return ::testing::Values(mode_t{0}, mode_t{022}); }
inline std::string UmaskTestName(const ::testing::TestParamInfo<mode_t>& info) {
  char name[16];
  std::snprintf(name, sizeof name, "Umask%03o", static_cast<unsigned>(info.param));
  return name;
}

}  // namespace KelvetTest
