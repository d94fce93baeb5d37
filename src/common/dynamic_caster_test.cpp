/*
 * Checks that a cast through a base reference finds the type registered in the constructor, and
 * that an unregistered type or a null name gives null.
 */
#include "common/dynamic_caster.h"

#include <gtest/gtest.h>

namespace Common {
namespace {

class Base : public DynamicCasterImpl {
 public:
  virtual ~Base() = default;
};

class Derived : public Base {
 public:
  Derived() { RegisterCast(this); }
  int value = 42;
};

class Other {};

TEST(DynamicCasterTest, FindsRegisteredTypesOnly) {
  Derived derived;
  Base& base = derived;
  Derived* found = DynamicCast<Derived>(base);
  ASSERT_EQ(found, &derived);
  EXPECT_EQ(found->value, 42);
  EXPECT_EQ(DynamicCast<Other>(base), nullptr);
  EXPECT_EQ(base.CastTo(nullptr), nullptr);
}

}  // namespace
}  // namespace Common
