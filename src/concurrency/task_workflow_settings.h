// The settings of a task workflow: its workers pool and its queue.
#pragma once

#include <cstdint>

#include "common/optional.h"

namespace AppBackup::Concurrency {

struct SimpleTaskWorkflowSettings {
  // The most workers at a time; null: the number of online processors.
  Core::Optional<std::uint64_t> WorkersCount;
  // Hire workers when tasks wait and let a worker go after an idle wait.
  bool RetireIdleWorkers = false;
  // How long an idle worker waits for work before it leaves.
  std::uint32_t IdleWaitMilliseconds = 10000;
  bool UnlimitedQueue = true;
  // The limit of a limited queue.
  std::uint64_t QueueLimit = 0;
};

}  // namespace AppBackup::Concurrency
