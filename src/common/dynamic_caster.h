// Finding an object's derived part by type name. An object derived from
// DynamicCasterImpl registers the pointer types it can be seen as, after its
// construction; DynamicCast asks for one by the run-time name of the pointer
// type and gets none for an unregistered name.
#pragma once

#include <map>
#include <string>
#include <typeinfo>

namespace Common {

class DynamicCaster {
 public:
  // The object as the type named `typeName` (typeid(T*).name()), or null.
  virtual void* CastTo(const char* typeName) = 0;

 protected:
  ~DynamicCaster() = default;
};

class DynamicCasterImpl : public DynamicCaster {
 public:
  void* CastTo(const char* typeName) override;

 protected:
  DynamicCasterImpl() = default;
  ~DynamicCasterImpl() = default;

  template <typename T>
  void RegisterCast(T* self) {
    casts_[typeid(T*).name()] = self;
  }

 private:
  std::map<std::string, void*> casts_;
};

template <typename T>
T* DynamicCast(DynamicCaster& object) {
  return static_cast<T*>(object.CastTo(typeid(T*).name()));
}

}  // namespace Common
