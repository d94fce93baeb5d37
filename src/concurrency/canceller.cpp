/*
 * Builds cancellation on a once-signalling holder: cancelling latches a signal without arguments,
 * and the cancelled state is simply whether that latch is set. Callbacks registered before the
 * latch are told by the cancelling thread, later ones by the thread that registers them.
 */
#include "concurrency/canceller.h"

#include "common/message_catalog.h"

namespace AppBackup {
namespace {

// The holder is a private base, so users of the canceller cannot reach its Reset, and nothing here
// calls it. Cancellation is therefore final.
class StandardCanceller : public Canceller, OnceSignallingCallbackHolder<CancelCallback, &CancelCallback::OnCancel> {
  using Holder = OnceSignallingCallbackHolder<CancelCallback, &CancelCallback::OnCancel>;

 public:
  bool IsCancelled() override { return Holder::IsSignalled(); }

  void ThrowIfCancelled(Common::ErrorLocation location) override {
    if (IsCancelled()) {
      Common::ThrowError(MakeCanceledError(location));
    }
  }

  CallbackRegistrationPtr RegisterCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    return Holder::Register(std::move(callback));
  }

  void Cancel() override { Holder::Signal(); }
};

}  // namespace

Common::Error MakeCanceledError(Common::ErrorLocation location) {
  return Common::Error(kErrorCanceled, Common::GetMessageText(Common::Msg::Canceled), location);
}

std::unique_ptr<Canceller> CreateStandardCanceller() { return std::make_unique<StandardCanceller>(); }

}  // namespace AppBackup
