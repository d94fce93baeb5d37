// The bundle of services that an archive operation receives: a factory for its
// root progress unit, a data-transfer progress sink, a canceller, an event
// handler, a progress callback and the component manager of the process.
//
// The workers' context (CreateWorkersExecutionContext) answers with inert
// services (null progress, handlers without effect) except the canceller,
// which is real and shared by every caller. Each progress tree it makes has a
// null root handler of its own, so finishing one tree never blocks the next. The context is also the
// Core::OperationalHandler of its operation (reached with
// std::dynamic_pointer_cast), whose Cancel cancels that canceller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "concurrency/canceller.h"
#include "concurrency/component_manager.h"
#include "concurrency/progress_handler.h"
#include "concurrency/progress_unit.h"

namespace RVT {

// Events of an archive operation.
class EventHandler : public Common::NonCopyable {
 public:
  virtual ~EventHandler() = default;
  virtual void OnOperationStarted(const Common::UString& operation) = 0;
  virtual void OnOperationFinished(const Common::UString& operation, const Common::Error& error) = 0;
  virtual void OnItemStarted(const Common::UString& path) = 0;
  virtual void OnItemFinished(const Common::UString& path, const Common::Error& error) = 0;
  virtual void OnWarning(const Common::Error& warning) = 0;
};

}  // namespace RVT

namespace Vunt::Backup {

// Stages and amounts of a backup as the user would see them.
class ProgressCallback : public Common::NonCopyable {
 public:
  virtual ~ProgressCallback() = default;
  virtual void OnStageChanged(const Common::UString& stage) = 0;
  virtual void OnProgress(std::uint64_t done, std::uint64_t total) = 0;
  virtual void OnMessage(const Common::UString& text) = 0;
};

}  // namespace Vunt::Backup

namespace Core {

// The control side of a running operation.
class OperationalHandler {
 public:
  // Cancels the operation; returns the failure of the cancellation itself.
  virtual Common::Error Cancel() = 0;
  // Asks the operation to refresh what it reports.
  virtual Common::Error Refresh() = 0;
  virtual ~OperationalHandler() = default;
};

}  // namespace Core

namespace AppBackup {

class GenericExecutionContext {
 public:
  virtual ~GenericExecutionContext() = default;

  // A new progress tree whose root reports in steps out of `scale`.
  virtual std::shared_ptr<ProgressCompositeUnit> CreateRootProgressUnit(std::uint32_t scale) = 0;
  virtual std::shared_ptr<DataTransferProgress> GetDataTransferProgress() = 0;
  virtual std::shared_ptr<Canceller> GetCanceller() = 0;
  // The state of the operation: a status and named details.
  virtual void GetOperationStatus(std::uint32_t reserved, std::int32_t& status,
                                  std::map<std::string, Common::UString>& details) = 0;
  virtual RVT::EventHandler& GetEventHandler() = 0;
  virtual Vunt::Backup::ProgressCallback& GetProgressCallback() = 0;
  virtual ComponentManagement::ComponentManager* GetComponentRegistry() = 0;

  struct InterfaceVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
  };
  virtual InterfaceVersion GetInterfaceVersion() = 0;
};

// The context of the archive workers over `component_manager`, which the
// caller keeps alive longer than the context.
std::shared_ptr<GenericExecutionContext> CreateWorkersExecutionContext(
    ComponentManagement::ComponentManager* component_manager);

}  // namespace AppBackup
