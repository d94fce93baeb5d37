// The engine under the console service loop. Http::ConsoleService runs a
// ServiceInstance in the main thread's signal loop (start on entry, stop on
// SIGINT or SIGTERM, stop once more when the loop has ended);
// InstanceAdapter makes the engine's server such an instance, serving one
// handler registry; InstanceStub is the handle of the process's one engine
// server, uninitialised when the stub goes.
#pragma once

#include <memory>
#include <string>

#include "common/console_base_service.h"
#include "common/error.h"
#include "common/non_copyable.h"
#include "http/handler_store.h"

namespace Http {

class ServiceInstance : public Common::NonCopyable {
 public:
  virtual ~ServiceInstance() = default;
  virtual Common::Error Start() = 0;
  virtual Common::Error Stop() = 0;
};

namespace Server {

class Instance : public Common::NonCopyable {
 public:
  virtual ~Instance() = default;
  virtual Common::Error Run(HandlerRegistry& registry) = 0;
  virtual Common::Error Stop() = 0;
};

// The engine's server; made after HTTP_Server_Initialize.
class InstanceStub final : public Instance {
 public:
  InstanceStub() = default;
  ~InstanceStub() override;
  Common::Error Run(HandlerRegistry& registry) override;
  Common::Error Stop() override;
};

}  // namespace Server

class InstanceAdapter final : public ServiceInstance {
 public:
  // Neither is owned; both outlive the adapter.
  InstanceAdapter(Server::Instance& instance, Server::HandlerRegistry& registry)
      : instance_(&instance), registry_(&registry) {}
  Common::Error Start() override { return instance_->Run(*registry_); }
  Common::Error Stop() override { return instance_->Stop(); }

 private:
  Server::Instance* instance_;
  Server::HandlerRegistry* registry_;
};

class ConsoleService : public ServiceInstance {
 public:
  explicit ConsoleService(std::unique_ptr<ServiceInstance> instance);

  // Runs the signal loop until SIGINT or SIGTERM, then stops the instance
  // once more (an error of that stop is traced and dropped); the loop's result.
  Common::Error Start() override;
  // Asks the loop to end (the process signals itself); always succeeds.
  Common::Error Stop() override;

 private:
  // The signal loop; its hooks start and stop the instance.
  class Loop final : public BaseSvc::ConsoleBaseService {
   public:
    explicit Loop(ConsoleService& owner) : owner_(owner) {}
    // Starts the instance (the loop reports readiness only when it succeeds).
    Common::Error Start(int, void*) override;
    Common::Error Stop() override { return owner_.instance_->Stop(); }
    const char* GetServiceName() override { return owner_.name_.c_str(); }

   private:
    ConsoleService& owner_;
  };

  std::unique_ptr<ServiceInstance> instance_;
  std::string name_ = "HTTP Service Instance";
  Loop loop_{*this};
};

// The console service around `instance`; `service` (run as a system service)
// is accepted and not used.
std::unique_ptr<ConsoleService> CreateServiceInstance(std::unique_ptr<ServiceInstance> instance, bool service);

}  // namespace Http
