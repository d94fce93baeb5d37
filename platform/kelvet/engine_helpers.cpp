// Helpers of every engine call: the guard that locks an archive and turns
// failures into statuses, the clock, and key and path checks.
#include <chrono>
#include <exception>
#include <new>

#include "platform/kelvet/engine.h"

namespace Kelvet {

int Guarded(Archive* archive, bool needOpen, const std::function<int()>& body) {
  if (!archive) return AR_ERR_INVALID;
  Platform::MutexLock lock(archive->mutex);
  if (needOpen && !archive->IsOpen()) return AR_ERR_STATE;
  if (archive->IsOpen()) {
    // A snapshot another thread holds is not this call's.
    archive->db().LeaveOthersRead();
    archive->FitCache();
  }
  return GuardedNoLock(body);
}

int GuardedNoLock(const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return f.status;
  } catch (const std::bad_alloc&) {
    return AR_ERR_NO_MEMORY;
  } catch (const std::exception& e) {
    vqn_log(VQN_LOG_ERROR, "Archive engine failure: %s", e.what());
    return AR_ERR_IO;
  }
}

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string_view KeyOf(const ar_key* key) {
  if (!key || (!key->data && key->size) || key->size == 0) Fail(AR_ERR_INVALID);
  return {key->data, key->size};
}

std::string_view ParentOf(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsPlainFileName(const char* name) {
  if (!name || !*name) return false;
  std::string_view n(name);
  return n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

}  // namespace Kelvet
