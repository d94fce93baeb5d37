// The link from the common trace to the logging library. The first
// Logging::Bind made in the process registers itself as a trace logic that
// receives every level (the library's channels filter by their own levels)
// and forwards each record to the library's tracer; destroying it unregisters
// it. Logging::Initialize also holds the library's initialisation handle and
// gives it back when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/trace.h"

namespace Logging {

class Bind : public Common::TraceLogic {
 public:
  Bind();
  ~Bind() override;

  void Trace(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
             const Common::UChar* text) override;
  void TraceWithArguments(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                          const Common::UChar* text, const Common::NamedTraceArgument* arguments,
                          std::size_t count) override;
  void TraceError(const char* module, std::int32_t level, const Common::Error& error) override;
  // Hands the 8-bit text to the library as it is (Logging_TraceBytes).
  void TraceBytes(const char* module, std::int32_t level, std::uint32_t facility, std::uint32_t number,
                  const char* text, std::size_t length) override;
  bool ReceivesAllLevels() const override { return true; }
  // Whether a channel of the library takes the record.
  bool Takes(const char* module, std::int32_t level) const override;

  bool IsRegistered() const { return registered_; }

 private:
  bool registered_ = false;
};

// The callbacks the logging library calls back; the set-up installs them.
class ErrorFormatter {};
class FieldFormatter {};

class Initialize : public ErrorFormatter, public FieldFormatter, public Bind {
 public:
  Initialize() = default;
  // Gives back the handle (Logging_Deinitialize; a refusal is reported as a
  // failed assertion), then unbinds.
  ~Initialize() override;

  void SetHandle(std::uint32_t handle) { handle_ = handle; }
  std::uint32_t GetHandle() const { return handle_; }

 private:
  std::uint32_t handle_ = 0;
};

}  // namespace Logging
