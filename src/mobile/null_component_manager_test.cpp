/*
 * Runs the null manager through the calls of a run mode, from Configure to Deactivate, with one
 * registration between them. The count and the list must stay empty, before and after the
 * component is unregistered.
 */
#include "mobile/null_component_manager.h"

#include <gtest/gtest.h>

namespace ArchiveServer {
namespace {

TEST(NullComponentManagerTest, ARegisteredComponentIsNeverListed) {
  NullComponentManager manager;
  manager.Configure();
  manager.Activate();
  ComponentManagement::ComponentRegistry& registry = manager;
  registry.RegisterComponent("archive-engine", std::make_shared<int>(1));
  manager.Refresh();
  EXPECT_EQ(manager.GetComponentCount(), 0u);
  EXPECT_TRUE(manager.ListComponents().empty());
  registry.UnregisterComponent("archive-engine");
  manager.Deactivate();
  EXPECT_EQ(manager.GetComponentCount(), 0u);
}

}  // namespace
}  // namespace ArchiveServer
