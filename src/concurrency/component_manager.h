// The component manager of the process, as the archive work's execution
// context hands it out: what components exist (ComponentInfo) and where they
// are registered (ComponentRegistry). This layer only passes a pointer to it
// along; the manager is implemented above (the server's is empty).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"

namespace ComponentManagement {

class ComponentInfo : public Common::NonCopyable {
 public:
  virtual ~ComponentInfo() = default;
  virtual std::uint32_t GetComponentCount() = 0;
  virtual std::vector<std::string> ListComponents() = 0;
  virtual void Refresh() = 0;
};

class ComponentRegistry : public Common::NonCopyable {
 public:
  virtual ~ComponentRegistry() = default;
  virtual void RegisterComponent(const std::string& name, std::shared_ptr<void> component) = 0;
  virtual void UnregisterComponent(const std::string& name) = 0;
};

class ComponentManager : public ComponentInfo, public ComponentRegistry {};

}  // namespace ComponentManagement
