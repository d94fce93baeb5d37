/*
 * Keeps named objects in a map under the session's mutex and hands out shared references to them.
 * PutObject wraps each object in a shared_ptr whose deleter closes it, so an object is closed when
 * its last reference goes, be it the map's or a caller's. Close empties the map and sets closed_
 * for good: from then on GetObject returns null, and PutObject and DeleteObject return errors.
 */
#include "concurrency/simple_session.h"

#include <mutex>
#include <new>

#include "common/message_catalog.h"
#include "common/text_format.h"
#include "common/trace.h"
#include "common/utf8.h"

namespace Core::SessionsImpl {
namespace {

const Common::ErrorFieldKind kSessionErrorKind("TraceLevel,$module", {{"TraceLevel", Common::ErrorFieldType::Number}});

Common::Error SessionError(std::uint32_t code, const Common::UString& text, Common::ErrorLocation location) {
  return Common::Error(code, text.c_str(), kSessionErrorKind, {1}, location);
}

Common::Error NamedSessionError(std::uint32_t code, Common::MessageId message, const std::string& name,
                                Common::ErrorLocation location) {
  return SessionError(code, Common::FormatPlaceholders(Common::GetMessageText(message), {Common::AsciiToWide(name)}),
                      location);
}

// Closes, then deletes; a failing Close is traced.
void CloseAndDelete(Sessions::SessionObject* object) {
  try {
    object->Close();
  } catch (const Common::Error& error) {
    // Tracing may throw as well; swallowing that keeps the delete below reachable and the error
    // inside the deleter.
    try {
      Common::TraceError(Common::kTraceDebug, error);
    } catch (...) {
    }
  } catch (const std::bad_alloc&) {
  }
  delete object;
}

}  // namespace

SimpleSession::~SimpleSession() = default;

std::shared_ptr<Sessions::SessionObject> SimpleSession::GetObject(const std::string& name) {
  Common::MutexLock lock(mutex_);
  if (closed_) return nullptr;
  auto found = objects_.find(name);
  return found == objects_.end() ? nullptr : found->second;
}

Common::Error SimpleSession::PutObject(const std::string& name, std::unique_ptr<Sessions::SessionObject> object) {
  if (!object) {
    return SessionError(kErrorSessionNullObject, Common::GetMessageText(Common::Msg::SessionNullObject),
                        ERROR_LOCATION_AT("PutObject", 64));
  }
  // Ownership moves before any check, so a refused object is closed too, not just deleted. If
  // allocating the control block fails, shared_ptr still runs the deleter on the pointer.
  std::shared_ptr<Sessions::SessionObject> owner(object.release(), CloseAndDelete);
  Common::MutexLock lock(mutex_);
  if (closed_) {
    return SessionError(kErrorSessionClosed, Common::GetMessageText(Common::Msg::SessionClosed),
                        ERROR_LOCATION_AT("PutObject", 71));
  }
  if (objects_.count(name) != 0) {
    return NamedSessionError(kErrorSessionObjectExists, Common::Msg::SessionObjectExists, name,
                             ERROR_LOCATION_AT("PutObject", 76));
  }
  objects_.emplace(name, std::move(owner));
  return Common::Error();
  // A refused object goes with `owner`, after the lock.
}

Common::Error SimpleSession::DeleteObject(const std::string& name) {
  std::shared_ptr<Sessions::SessionObject> removed;  // released after the lock
  Common::MutexLock lock(mutex_);
  if (closed_) {
    return SessionError(kErrorSessionClosed, Common::GetMessageText(Common::Msg::SessionClosed),
                        ERROR_LOCATION_AT("DeleteObject", 86));
  }
  auto found = objects_.find(name);
  if (found == objects_.end()) {
    return NamedSessionError(kErrorSessionObjectMissing, Common::Msg::SessionObjectMissing, name,
                             ERROR_LOCATION_AT("DeleteObject", 90));
  }
  // The map's reference moves out under the lock. The object is closed on return if this was the
  // last one, otherwise when the last holder of a GetObject result lets go.
  removed = std::move(found->second);
  objects_.erase(found);
  return Common::Error();
}

void SimpleSession::Close() {
  Objects closing;
  {
    Common::MutexLock lock(mutex_);
    closed_ = true;
    // Swapping leaves the map empty while the lock is held; the references go with `closing` at
    // the end of the function, after the unlock. A second call swaps two empty maps.
    closing.swap(objects_);
  }
}

}  // namespace Core::SessionsImpl
