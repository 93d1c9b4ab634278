#pragma once
// Data shared between threads, reachable only with its lock held: the compiler, not a comment,
// keeps every access under the lock.
//
//   Guarded<std::set<std::string>> seen;
//   seen.with([&](auto& ids) { ids.insert(id); });
//   auto copy = seen.read([](const auto& ids) { return ids; });
//   { auto locked = seen.lock(); locked->insert(id); }
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace tovra {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value with the lock held for as long as this handle lives.
  template <class V, class Lock>
  class Locked {
   public:
    Locked(V& value, Mutex& mutex) : lock_(mutex), value_(&value) {}
    Locked(V& value, Lock&& held) : lock_(std::move(held)), value_(&value) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    Lock lock_;
    V* value_;
  };

  Locked<T, std::unique_lock<Mutex>> lock() { return {value_, mutex_}; }

  // The value with the lock held, or none when another holder has it now.
  std::optional<Locked<T, std::unique_lock<Mutex>>> try_lock() {
    std::unique_lock<Mutex> held(mutex_, std::try_to_lock);
    if (!held) return std::nullopt;
    return Locked<T, std::unique_lock<Mutex>>(value_, std::move(held));
  }

  // Shared (reader) access; with a plain mutex it is exclusive like lock().
  auto lock_shared() const {
    if constexpr (requires(Mutex & m) { m.lock_shared(); }) {
      return Locked<const T, std::shared_lock<Mutex>>{value_, mutex_};
    } else {
      return Locked<const T, std::unique_lock<Mutex>>{value_, mutex_};
    }
  }

  // Runs `fn` on the value under the lock and answers what it answers.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock<Mutex> held(mutex_);
    return std::forward<F>(fn)(value_);
  }

  template <class F>
  decltype(auto) read(F&& fn) const {
    auto held = lock_shared();
    return std::forward<F>(fn)(*held);
  }

  // A copy of the value taken under the lock.
  T copy() const {
    return read([](const T& value) { return value; });
  }

  void replace(T value) {
    std::unique_lock<Mutex> held(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mutex_;
  T value_;
};

template <class T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace tovra
