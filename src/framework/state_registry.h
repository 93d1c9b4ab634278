#pragma once
// One state object per type. Commands look their states up by type; a type that was never
// registered is the framework's "state not managed" error, a second registration is fatal.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace tovra {

// A state type names itself the way users of the program see it in fatal messages:
//   static constexpr std::string_view kTypeName = "tovra_maps_macos::routing::RoutingState";
template <class T>
concept NamedState = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  // Registers `state`. A second registration of the same type writes
  // "state for type '{}' is already being managed" to standard error and ends the process.
  template <NamedState T>
  void manage(std::shared_ptr<T> state) {
    if (!try_manage(std::type_index(typeid(T)), std::any(std::move(state)))) already_managed(T::kTypeName);
  }

  // Registers unless present; answers whether it did.
  template <NamedState T>
  bool try_manage(std::shared_ptr<T> state) {
    return try_manage(std::type_index(typeid(T)), std::any(std::move(state)));
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  bool try_manage(std::type_index type, std::any state);
  [[noreturn]] static void already_managed(std::string_view type_name);

  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace tovra
