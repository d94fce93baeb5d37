// The in-memory tree of one opened registry: shared nodes, one per key or
// value in use, each owning the Item that reaches its storage.
//
// A node lives while a handle, an iterator or a child holds it; a child keeps
// its parent chain alive. When the last reference goes, the node destroys its
// item, which for a registry file writes the file when it changed. Deleting an
// entry invalidates its node and every live node below it (their items are
// destroyed without writing). Each node's recursive lock guards its item and
// its child map; locks are taken parent before child.
#pragma once

#include <memory>

#include "config/registry_item.h"
#include "config/registry_key.h"

namespace Common::Registry {

// The key of a new tree whose root node ("root") owns `rootItem`.
std::unique_ptr<RegKey> MakeRootKey(std::unique_ptr<Item> rootItem);

// Upper-cases both names and compares them unit by unit.
bool NamesMatch(const UString& a, const UString& b);

}  // namespace Common::Registry
