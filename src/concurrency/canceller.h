// Cancellation of an archive operation. The work asks IsCancelled, throws
// 0x4000F "Canceled." at its check points (ThrowIfCancelled) or registers a
// CancelCallback to be told at once; whoever controls the work calls Cancel.
// The first Cancel latches for good and tells every callback once; a callback
// registered afterwards is told inside its registration.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "concurrency/callback_holder.h"

namespace AppBackup {

inline constexpr std::uint32_t kErrorCanceled = 0x0004000F;

// 0x4000F with the catalog's "Canceled.", made at `location`: work that
// was cancelled, or dropped unrun.
Common::Error MakeCanceledError(Common::ErrorLocation location);

class CancelCallback {
 public:
  virtual void OnCancel() = 0;
  virtual ~CancelCallback() = default;
};

// The side given to the work that may be cancelled.
class SelfCanceller {
 public:
  virtual bool IsCancelled() = 0;
  // Throws 0x4000F "Canceled." located at the caller when cancelled.
  virtual void ThrowIfCancelled(Common::ErrorLocation location) = 0;
  virtual CallbackRegistrationPtr RegisterCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual ~SelfCanceller() = default;
};

// The side given to whoever cancels.
class Cancelable {
 public:
  virtual ~Cancelable() = default;
  virtual void Cancel() = 0;
};

class Canceller : public SelfCanceller, public Cancelable {};

std::unique_ptr<Canceller> CreateStandardCanceller();

}  // namespace AppBackup
