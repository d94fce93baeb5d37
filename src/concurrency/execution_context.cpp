/*
 * Implements the workers' execution context out of services that do nothing, plus one working
 * canceller. The context owns its event handler and progress callback and lends them by reference,
 * while null progress objects are created on request. Cancellation through the control interface
 * and through GetCanceller reaches the same object, so either side sees what the other did.
 */
#include "concurrency/execution_context.h"

namespace ArchiveManagement {
namespace {

class EventHandlerDummy : public RVT::EventHandler {
 public:
  void OnOperationStarted(const Common::UString&) override {}
  void OnOperationFinished(const Common::UString&, const Common::Error&) override {}
  void OnItemStarted(const Common::UString&) override {}
  void OnItemFinished(const Common::UString&, const Common::Error&) override {}
  void OnWarning(const Common::Error&) override {}
};

}  // namespace
}  // namespace ArchiveManagement

namespace Vunt::Backup {
namespace {

class DummyProgressCallback : public ProgressCallback {
 public:
  void OnStageChanged(const Common::UString&) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  void OnMessage(const Common::UString&) override {}
};

}  // namespace
}  // namespace Vunt::Backup

namespace AppBackup {
namespace {

// The two bases are unrelated, so a holder of one reaches the other by a dynamic cast, which keeps
// sharing ownership of the same object.
class WorkersExecutionContext : public GenericExecutionContext, public Core::OperationalHandler {
 public:
  explicit WorkersExecutionContext(ComponentManagement::ComponentManager* component_manager)
      : component_manager_(component_manager), canceller_(CreateStandardCanceller()) {}

  // Each tree gets a null root handler of its own: finalizing a root disposes
  // its handler, so a shared one would refuse every later tree.
  std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(std::uint32_t scale) override {
    // The qualification is needed: inside the class the plain name finds this one-argument member,
    // which hides the two-argument function of the namespace.
    return AppBackup::CreateRootProgressUnit(CreateNullRootProgressHandler(), scale);
  }
  std::shared_ptr<DataTransferProgress> GetDataTransferProgress() override { return CreateNullDataTransferProgress(); }
  std::shared_ptr<Canceller> GetCanceller() override { return canceller_; }
  void GetOperationStatus(std::uint32_t, std::int32_t& status,
                          std::map<std::string, Common::UString>& details) override {
    // Both outputs are overwritten whatever they held, so a map reused from an earlier query keeps
    // no stale entries.
    status = 1;
    details.clear();
  }
  // Refers to a member, so the reference is valid only while the context lives; the same holds for
  // the progress callback.
  RVT::EventHandler& GetEventHandler() override { return event_handler_; }
  Vunt::Backup::ProgressCallback& GetProgressCallback() override { return progress_callback_; }
  ComponentManagement::ComponentManager* GetComponentRegistry() override { return component_manager_; }
  InterfaceVersion GetInterfaceVersion() override { return {1, 0}; }

  Common::Error Cancel() override {
    // Turns a thrown Common::Error into the return value that the interface promises; other
    // exceptions pass through.
    try {
      canceller_->Cancel();
    } catch (const Common::Error& error) {
      return error;
    }
    return Common::Error();
  }
  Common::Error Refresh() override { return Common::Error(); }

 private:
  // Borrowed and never deleted here.
  ComponentManagement::ComponentManager* const component_manager_;
  // Const, so the canceller cannot be replaced and handles given out earlier stay connected to
  // Cancel. Such a handle may outlive the context.
  const std::shared_ptr<Canceller> canceller_;
  ArchiveManagement::EventHandlerDummy event_handler_;
  Vunt::Backup::DummyProgressCallback progress_callback_;
};

}  // namespace

std::shared_ptr<GenericExecutionContext> CreateWorkersExecutionContext(
    ComponentManagement::ComponentManager* component_manager) {
  return std::make_shared<WorkersExecutionContext>(component_manager);
}

}  // namespace AppBackup
