#pragma once
// Reference counting in the VST3 manner: objects the host makes start with one reference and free
// themselves when the last one is released; Ref holds one reference to any interface.

#include <atomic>
#include <cstring>
#include <utility>

#include "engine/plugins/vst3/vst3_abi.h"

namespace native_engine::plugins::vst3 {

// One counted reference to an interface; null when empty.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref adopt(T* pointer) {
    Ref ref;
    ref.pointer_ = pointer;
    return ref;
  }
  // Adds a reference of its own.
  static Ref share(T* pointer) {
    if (pointer != nullptr) pointer->addRef();
    return adopt(pointer);
  }
  Ref(const Ref& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->addRef();
  }
  Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* old = std::exchange(pointer_, nullptr); old != nullptr) old->release();
  }
  // Forgets the pointer without releasing it: its reference is kept for good.
  T* detach() { return std::exchange(pointer_, nullptr); }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// Asks an object for another of its interfaces; empty unless it answers OK with a pointer.
template <class T, class From>
Ref<T> query(From* object, const abi::Tuid& iid) {
  if (object == nullptr) return {};
  void* found = nullptr;
  if (object->queryInterface(iid.data(), &found) != abi::OK || found == nullptr) return {};
  return Ref<T>::adopt(static_cast<T*>(found));
}

// A host object implementing one interface: it answers that interface's id and FUnknown's.
template <class Interface, abi::Tuid IID>
class Counted : public Interface {
 public:
  Counted() = default;
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  virtual ~Counted() = default;

  abi::tresult queryInterface(const char* iid, void** object) override {
    if (!abi::same_id(iid, IID) && !abi::same_id(iid, abi::FUNKNOWN_IID)) return abi::NO_INTERFACE;
    addRef();
    *object = static_cast<Interface*>(this);
    return abi::OK;
  }
  std::uint32_t addRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t release() override {
    // Acquire-release, so every use before the last release happens before the delete.
    const std::uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<std::uint32_t> count_{1};
};

// Makes a host object with its one reference in a Ref.
template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace native_engine::plugins::vst3
