// The engine's error handles: one record each (code, text, where it arose),
// kept until HTTP_DeleteError, and written in the version-1 error byte form.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http_engine/http_engine.h"

struct HTTP_ErrorData {
  std::uint32_t code;
  std::string text;
  const char* file;
  const char* function;
  std::uint32_t line;
};

namespace HttpEngine {

// Codes of the engine's facility.
inline constexpr std::uint32_t kEngineFacility = 0x2A2;
enum EngineErrorNumber : std::uint32_t {
  kErrorState = 1,      // called out of order
  kErrorListen = 2,     // the address cannot be listened on
  kErrorTls = 3,        // the key or certificate cannot be used
  kErrorWrite = 4,      // a write failed or the connection went away
  kErrorCancelled = 5,  // the answer was abandoned
  kErrorBusy = 6,       // a write was started while another one runs
  kErrorLength = 7,     // the body is longer than its Content-Length
  kErrorThreads = 8,    // the worker threads cannot be started
};

HTTP_Error MakeError(std::uint32_t number, std::string text, const char* function, std::uint32_t line);

}  // namespace HttpEngine

#define HTTP_ENGINE_ERROR(number, text) ::HttpEngine::MakeError((number), (text), __func__, __LINE__)
