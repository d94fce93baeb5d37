/*
 * Lets an object's cleanup run once however many callers ask for it, and raises the errors for a
 * zero word and a failed assertion.
 */
#include "common/disposable.h"

#include <new>

#include "common/message_catalog.h"
#include "common/trace.h"

namespace AppBackup {
namespace {

const Common::ErrorFieldKind kAssertionKind("Expression,$module", {{"Expression", Common::ErrorFieldType::Text}});

}  // namespace

std::intptr_t Disposable::Dispose() {
  std::intptr_t expected = 1;
  // Only the caller that changes 1 to 0 goes on, even with several threads; the others get 0. The
  // flag stays 0 if the cleanup throws, so it is not repeated.
  if (!alive_.compare_exchange_strong(expected, 0)) return 0;
  return OnDispose();
}

void Disposable::DisposeNoThrow() {
  try {
    Dispose();
  } catch (const Common::Error& error) {
    // Tracing can itself fail or run out of memory, and neither may replace the error already
    // being handled.
    try {
      Common::TraceError(Common::kTraceDebug, error);
    } catch (const Common::Error&) {
    } catch (const std::bad_alloc&) {
    }
  }
}

std::intptr_t EnsureValidity(std::intptr_t word, Common::ErrorLocation location) {
  if (word == 0) {
    Common::ThrowError(
        Common::Error(kErrorObjectInvalid, Common::GetMessageText(Common::Msg::ObjectInvalid), location));
  }
  return word;
}

Common::Error MakeAssertionError(Common::ErrorLocation location, const char* expression) {
  return Common::Error(kErrorAssertion, Common::GetMessageText(Common::Msg::ExpressionTestFailed), kAssertionKind,
                       {expression}, location);
}

void ThrowAssertionError(Common::ErrorLocation location, const char* expression) {
  Common::ThrowError(MakeAssertionError(location, expression));
}

}  // namespace AppBackup
