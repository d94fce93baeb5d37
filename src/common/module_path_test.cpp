/*
 * Checks the textual path joining on a table of cases, then compares the module path with the
 * kernel's own link to the running program.
 */
#include "common/module_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace {

TEST(AppendNormalizedPathTest, ResolvesOnTheText) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  // The first case goes from "/home/u" to "/home" at "..", adds "x", skips ".", adds "y", skips
  // the empty component and adds "z".
  for (const Case& c :
       {Case{"/home/u", "../x/./y//z", "/home/x/y/z"}, Case{"/", "..", "/"}, Case{"/anything", "/etc/", "/etc"},
        Case{"/", "usr", "/usr"}, Case{"/usr", "bin", "/usr/bin"}, Case{"/a/b", "../../..", "/"},
        Case{"", "rel/./x", "rel/x"}, Case{"/x", "a/./b//../c", "/x/a/c"}}) {
    std::string base = c.base;
    AppendNormalizedPath(base, c.path);
    EXPECT_EQ(base, c.expected) << c.base << " + " << c.path;
  }
}

TEST(ModulePathTest, IsTheAbsolutePathOfThisProgram) {
  const std::string path = GetModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  char real[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
  char mine[PATH_MAX];
  // Both sides go through realpath because GetModulePath may keep symbolic links in its text.
  ASSERT_NE(realpath(path.c_str(), mine), nullptr);
  EXPECT_STREQ(real, mine);
  EXPECT_EQ(GetModulePathW().size(), path.size());
}

}  // namespace
