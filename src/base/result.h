// Recoverable failures as values. `Result<T, E>` has the interface of C++23 `std::expected`
// so that it can become one; `VL_TRY` propagates an error and keeps the happy path straight.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/panic.h"

namespace base {

template <class E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Stops with "called `Result::unwrap()` on an `Err` value: " and the error's rendering. Only
// declared here, so that results stay light: the renderer (base/debug.h) defines it, and a
// translation unit that unwraps a result includes the rendering of its error type.
template <class E>
[[noreturn]] void panic_unwrap_err_of(const E& error);

namespace detail {
template <class T>
struct IsResult : std::false_type {};
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Result()
    requires std::default_initializable<T>
      : state_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, std::in_place_t> && !detail::IsResult<std::remove_cvref_t<U>>::value)
  constexpr Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::constructible_from<E, const G&>
  constexpr Result(const Unexpected<G>& error) : state_(std::in_place_index<1>, error.error()) {}
  template <class G>
    requires std::constructible_from<E, G&&>
  constexpr Result(Unexpected<G>&& error) : state_(std::in_place_index<1>, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T& value() const& {
    check_value();
    return *std::get_if<0>(&state_);
  }
  constexpr T& value() & {
    check_value();
    return *std::get_if<0>(&state_);
  }
  constexpr T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&state_));
  }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&state_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  constexpr auto transform(F&& f) && {
    using U = std::remove_cv_t<std::invoke_result_t<F, T&&>>;
    if (!has_value()) return Result<U, E>(Unexpected<E>(std::move(*this).error()));
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(std::move(**this));
      return Result<U, E>();
    } else {
      return Result<U, E>(std::forward<F>(f)(std::move(**this)));
    }
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!has_value()) return R(Unexpected<E>(std::move(*this).error()));
    return std::forward<F>(f)(std::move(**this));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cv_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return Result<T, G>(std::move(**this));
    return Result<T, G>(Unexpected<G>(std::forward<F>(f)(std::move(*this).error())));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return R(std::move(**this));
    return std::forward<F>(f)(std::move(*this).error());
  }

  friend constexpr bool operator==(const Result&, const Result&) = default;

 private:
  constexpr void check_value() const {
    if (!has_value()) panic_unwrap_err_of(error());
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Result() noexcept = default;
  template <class G>
    requires std::constructible_from<E, const G&>
  constexpr Result(const Unexpected<G>& error) : error_(std::in_place, error.error()) {}
  template <class G>
    requires std::constructible_from<E, G&&>
  constexpr Result(Unexpected<G>&& error) : error_(std::in_place, std::move(error).error()) {}

  constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (!has_value()) panic_unwrap_err_of(*error_);
  }
  constexpr void operator*() const noexcept {}

  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!has_value()) return R(Unexpected<E>(std::move(*this).error()));
    return std::forward<F>(f)();
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = std::remove_cv_t<std::invoke_result_t<F, E&&>>;
    if (has_value()) return Result<void, G>();
    return Result<void, G>(Unexpected<G>(std::forward<F>(f)(std::move(*this).error())));
  }

  friend constexpr bool operator==(const Result&, const Result&) = default;

 private:
  std::optional<E> error_;
};

namespace detail {
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};
}  // namespace detail

}  // namespace base

// Evaluates a Result expression; on error returns that error from the enclosing function
// (converted to the function's error type), otherwise yields the value.
#define VL_TRY(...)                                                 \
  ({                                                                \
    auto&& vl_try_result_ = (__VA_ARGS__);                          \
    if (!vl_try_result_.has_value()) [[unlikely]]                   \
      return ::base::Unexpected(std::move(vl_try_result_).error()); \
    *std::move(vl_try_result_);                                     \
  })
