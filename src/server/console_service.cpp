/*
 * Connects service start and stop to the engine and to the signal loop. ConsoleService::Start
 * blocks in the loop, whose hooks start and stop the owned instance, and then stops that instance
 * again; Stop only asks the loop to end.
 */
#include "server/console_service.h"

#include "common/trace.h"
#include "http/engine_bridge.h"
#include "platform/http_engine/http_engine.h"

namespace Http {

Server::InstanceStub::~InstanceStub() { HTTP_Server_Uninitialize(); }

Common::Error Server::InstanceStub::Run(HandlerRegistry& registry) {
  return ConvertEngineError(HTTP_Server_Run(registry));
}

Common::Error Server::InstanceStub::Stop() { return ConvertEngineError(HTTP_Server_Stop()); }

Common::Error ConsoleService::Loop::Start(int, void*) { return owner_.instance_->Start(); }

ConsoleService::ConsoleService(std::unique_ptr<ServiceInstance> instance) : instance_(std::move(instance)) {}

Common::Error ConsoleService::Start() {
  Common::Error result = loop_.StartService(0, nullptr);
  // Also stops an engine whose start failed.
  const Common::Error stopped = instance_->Stop();
  // Only traced, so that a failing second stop does not replace the loop's result.
  if (stopped.IsFailure()) Common::TraceError(Common::kTraceError, stopped);
  return result;
}

Common::Error ConsoleService::Stop() {
  loop_.RequestStop();
  return Common::Error();
}

std::unique_ptr<ConsoleService> CreateServiceInstance(std::unique_ptr<ServiceInstance> instance, bool /*service*/) {
  return std::make_unique<ConsoleService>(std::move(instance));
}

}  // namespace Http
