#pragma once
// Shared services looked up by type. Each type is registered once for the
// whole run; a second registration of the same type is ignored so that the
// first object stays the one every holder shares.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace quorvane::app {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers value under its type. False (and value dropped) when the type
  // is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered object, or null when the type was never registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  // The registered object. Asking for a type nobody registered is a defect of
  // the start-up code, not a run-time condition: the process ends.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    auto found = try_get<T>();
    if (!found) missing(typeid(T));
    return found;
  }

  template <class T>
  [[nodiscard]] bool contains() const {
    return find(std::type_index(typeid(T))) != nullptr;
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> find(std::type_index type) const;
  [[noreturn]] static void missing(const std::type_info& type);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// Readable name of a type for messages ("quorvane::db::DbPool").
[[nodiscard]] std::string type_display_name(const std::type_info& type);

}  // namespace quorvane::app
