// For tests: the error a call throws, and an error's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/utf8.h"

namespace Common::Testing {

// The error `call` throws; a test failure and an empty error when it throws none.
template <typename F>
Error Caught(F call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error was thrown";
  return Error();
}

// The error's description as UTF-8.
inline std::string ErrorText(const Error& error) { return ConvertToUtf8(error.Describe()); }

}  // namespace Common::Testing
