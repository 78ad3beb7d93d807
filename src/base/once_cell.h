// A value built at most once, on first use, shared read-only afterwards.
//
//   constinit base::OnceCell<Config> g_config;
//   const Config& config = g_config.get_or_init([] { return load_config(); });
//
// Concurrent first callers wait for the one build. A build that throws poisons the cell:
// the exception reaches the caller that ran it, and every later call stops with a Panic.
// get_or_try_init builds what may fail for now (threads or memory refused) and be had later:
// a build that gives nothing or throws leaves the cell empty, and the next call builds again.
// After the build, either costs one acquire load. A build must not use its own cell.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/panic.h"

namespace base {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() noexcept : unbuilt_() {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    if (state_.load(std::memory_order_acquire) == kReady) value_.~T();
  }

  // The value, built by `build` (a callable returning T) if no call has built it yet.
  template <class F>
  const T& get_or_init(F&& build) {
    if (state_.load(std::memory_order_acquire) == kReady) [[likely]]
      return value_;
    return init_slow(std::forward<F>(build));
  }

  // The value, built by `build` (a callable returning std::optional<T>) if no call has built
  // it yet; nullptr when that build gave none. An exception of the build reaches its caller.
  // Both leave the cell empty for the next call (a waiting one builds at once).
  template <class F>
  const T* get_or_try_init(F&& build) {
    if (state_.load(std::memory_order_acquire) == kReady) [[likely]]
      return &value_;
    return try_init_slow(std::forward<F>(build));
  }

  // The value when built, else nullptr (also while a build runs or after it failed).
  const T* get() const noexcept { return state_.load(std::memory_order_acquire) == kReady ? &value_ : nullptr; }

  bool is_poisoned() const noexcept { return state_.load(std::memory_order_acquire) == kPoisoned; }

 private:
  enum State : uint8_t { kEmpty, kRunning, kReady, kPoisoned };

  template <class F>
  [[gnu::noinline]] const T& init_slow(F&& build) {
    uint8_t state = kEmpty;
    if (state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
      try {
        ::new (static_cast<void*>(&value_)) T(std::forward<F>(build)());
      } catch (...) {
        publish(kPoisoned);
        throw;
      }
      publish(kReady);
      return value_;
    }
    while (state == kRunning) {
      state_.wait(kRunning, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    if (state == kPoisoned) throw Panic("Once instance has previously been poisoned");
    return value_;
  }

  template <class F>
  [[gnu::noinline]] const T* try_init_slow(F&& build) {
    for (;;) {
      uint8_t state = kEmpty;
      if (state_.compare_exchange_strong(state, kRunning, std::memory_order_acquire)) {
        std::optional<T> built;
        try {
          built = std::forward<F>(build)();
        } catch (...) {
          publish(kEmpty);
          throw;
        }
        if (!built) {
          publish(kEmpty);
          return nullptr;
        }
        ::new (static_cast<void*>(&value_)) T(std::move(*built));
        publish(kReady);
        return &value_;
      }
      while (state == kRunning) {
        state_.wait(kRunning, std::memory_order_acquire);
        state = state_.load(std::memory_order_acquire);
      }
      if (state == kReady) return &value_;
      if (state == kPoisoned) throw Panic("Once instance has previously been poisoned");
    }
  }

  void publish(State state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  std::atomic<uint8_t> state_{kEmpty};
  // `unbuilt_` is the active member until the build; it makes the cell constant-initialisable.
  union {
    char unbuilt_;
    T value_;
  };
};

}  // namespace base
