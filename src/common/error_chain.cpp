/*
 * Joins two error chains without altering either, and turns the exception being handled into an
 * error value by rethrowing it and catching it by type.
 */
#include "common/error_chain.h"

#include <exception>
#include <new>
#include <vector>

#include "common/error_record.h"

namespace Common {

Error ChainErrors(const Error& context, const Error& given) {
  // Links run only from head to reason, so the records are gathered first to be walked backwards:
  // context A, B over given C builds B, C and then A, B, C.
  std::vector<const ErrorRecord*> records;
  for (const ErrorRecord* r = context.GetRecord(); r; r = r->reason) records.push_back(r);
  if (records.empty()) return given;
  // Clone from the innermost context record outwards, each linked to the next.
  Error chain = given;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    ErrorRecord* clone = (*it)->operations->Clone(*it);
    if (!clone) return OutOfMemoryError();
    Error link = Error::Adopt(clone);
    // A fresh clone has one reference, so this links in place.
    link.AddReason(chain);
    chain = std::move(link);
  }
  return chain;
}

Error CurrentExceptionToError(const Error& context) {
  try {
    throw;
  } catch (const Error& error) {
    return ChainErrors(context, error);
  } catch (const std::bad_alloc&) {
    return ChainErrors(context, OutOfMemoryError());
  }
}

Error CurrentExceptionToError() { return CurrentExceptionToError(Error()); }

Error AnyCurrentExceptionToError() noexcept {
  try {
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  } catch (const std::exception& exception) {
    return Error(1, exception.what(), ERROR_LOCATION);
  } catch (...) {
    return Error(1, "Unknown failure.", ERROR_LOCATION);
  }
}

}  // namespace Common
