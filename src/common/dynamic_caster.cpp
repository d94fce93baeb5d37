/*
 * Looks up registered object pointers by type name, giving null for unknown names.
 */
#include "common/dynamic_caster.h"

namespace Common {

void* DynamicCasterImpl::CastTo(const char* typeName) {
  if (typeName == nullptr) return nullptr;
  auto found = casts_.find(typeName);
  return found == casts_.end() ? nullptr : found->second;
}

}  // namespace Common
