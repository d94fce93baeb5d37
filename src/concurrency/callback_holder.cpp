#include "concurrency/callback_holder.h"

#include "common/trace.h"

namespace AppBackup::Detail {

void TraceDroppedError(const Common::Error& error) noexcept {
  if (error.IsSuccess()) return;
  try {
    Common::TraceError(Common::kTraceDebug, error);
  } catch (...) {
    // A failing trace must not stop the caller.
  }
}

}  // namespace AppBackup::Detail
