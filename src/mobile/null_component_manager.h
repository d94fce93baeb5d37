// The component manager both run modes hand to the archive work's execution
// context: this server registers no components, so nothing is listed and a
// registration is ignored. Configure, Activate and Deactivate do nothing; the
// run modes still call them around the execution context's life.
#pragma once

#include "concurrency/component_manager.h"

namespace ArchiveServer {

class NullComponentManager final : public ComponentManagement::ComponentManager {
 public:
  std::uint32_t GetComponentCount() override { return 0; }
  std::vector<std::string> ListComponents() override { return {}; }
  void Refresh() override {}
  void RegisterComponent(const std::string& name, std::shared_ptr<void> component) override;
  void UnregisterComponent(const std::string& name) override;

  void Configure() {}
  void Activate() {}
  void Deactivate() {}
};

// A run mode's component manager: configured and activated when made,
// deactivated when the run mode ends.
class RunModeComponents {
 public:
  RunModeComponents() {
    manager_.Configure();
    manager_.Activate();
  }
  RunModeComponents(const RunModeComponents&) = delete;
  RunModeComponents& operator=(const RunModeComponents&) = delete;
  ~RunModeComponents() { manager_.Deactivate(); }

  ComponentManagement::ComponentManager& Registry() { return manager_; }

 private:
  NullComponentManager manager_;
};

}  // namespace ArchiveServer
