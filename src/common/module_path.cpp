/*
 * Finds the program file's path and keeps it in a static buffer whose first byte doubles as the
 * "found" flag. GetModulePath asks dladdr first, makes a relative name absolute with the working
 * directory, and falls back to the /proc/self/exe link.
 */
#include "common/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::size_t kBufferSize = 4096;
char g_modulePath[kBufferSize];

// Copies `text` into the buffer when it fits; leaves the buffer empty otherwise.
void Store(const std::string& text) {
  // The strict comparison leaves room for the terminator: 4095 characters fit, 4096 do not.
  if (text.size() < kBufferSize) {
    std::memcpy(g_modulePath, text.c_str(), text.size() + 1);
  } else {
    g_modulePath[0] = 0;
  }
}

}  // namespace

void AppendNormalizedPath(std::string& base, const char* path) {
  if (*path == '/') {
    base = "/";
    ++path;
  }
  while (*path) {
    const char* slash = std::strchr(path, '/');
    const std::size_t length = slash ? static_cast<std::size_t>(slash - path) : std::strlen(path);
    const std::string_view component(path, length);
    path += length;
    if (*path == '/') ++path;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      const std::size_t last = base.rfind('/');
      base.resize(last == std::string::npos || last == 0 ? std::min<std::size_t>(base.size(), 1) : last);
      continue;
    }
    // An empty base or a bare "/" takes no separator, so "/" plus "usr" gives "/usr" and not
    // "//usr".
    if (base.size() > 1) base.push_back('/');
    base.append(component);
  }
}

const char* GetModulePath() {
  if (g_modulePath[0]) return g_modulePath;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&GetModulePath), &info) && info.dli_fname && std::strchr(info.dli_fname, '/')) {
    const std::string name = info.dli_fname;
    std::string text;
    bool ok = true;
    if (name[0] != '/') {
      char cwd[kBufferSize];
      // The first test keeps the size passed to getcwd above zero; the reduced size leaves room in
      // the result for the joining slash, the name and the terminator.
      ok = name.size() < kBufferSize - 2 && ::getcwd(cwd, kBufferSize - 2 - name.size()) != nullptr;
      if (ok) text = cwd;
    }
    if (ok) {
      AppendNormalizedPath(text, name.c_str());
      Store(text);
    }
  }
  if (!g_modulePath[0]) {
    char link[kBufferSize];
    const ssize_t n = ::readlink("/proc/self/exe", link, kBufferSize - 1);
    if (n > 0) {
      // readlink does not terminate its result, which is why it was given one byte less than the
      // buffer.
      link[n] = 0;
      Store(link);
    }
  }
  return g_modulePath;
}

Common::UString GetModulePathW() {
  Common::UString out;
  // Reading through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xC3 becomes
  // 0x00C3.
  for (auto* p = reinterpret_cast<const unsigned char*>(GetModulePath()); *p; ++p) out.push_back(*p);
  return out;
}
