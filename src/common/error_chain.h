// Chaining a caught error under a context error.
#pragma once

#include "common/error.h"

namespace Common {

// The context's records (cloned, in order) with `given`'s chain attached after
// the last of them; neither input changes. An empty context gives `given`.
Error ChainErrors(const Error& context, const Error& given);

// Inside an exception handler only: a caught Common::Error becomes
// ChainErrors(context, error), an out-of-memory exception the out-of-memory
// error under the context; any other exception propagates.
Error CurrentExceptionToError(const Error& context);
Error CurrentExceptionToError();

// Inside an exception handler only: any caught exception as an error, for
// code that must turn every failure into an answer. A Common::Error stays as
// it is, an out-of-memory exception gives the out-of-memory error, another
// standard exception code 1 with its text, anything else code 1 "Unknown
// failure.".
Error AnyCurrentExceptionToError() noexcept;

}  // namespace Common
