// Recoverable failures as values. `Result<T, E>` has the interface of C++23 `std::expected`
// so that it can become one; `VL_TRY` and `VL_CO_TRY` propagate an error and keep the happy path straight.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

// The value or the error in one union with a flag, not a std::variant: a variant's copy, move,
// destruction and comparison go through its visitation tables, which every translation unit
// that touches a result instantiated again for each of its hundreds of instantiations. The
// special members here are a branch each, and trivial where both types are.
template <class T, class E>
class [[nodiscard]] Result {
  static constexpr bool kTriviallyCopyable =
      std::is_trivially_copy_constructible_v<T> && std::is_trivially_copy_constructible_v<E>;
  static constexpr bool kTriviallyMovable =
      std::is_trivially_move_constructible_v<T> && std::is_trivially_move_constructible_v<E>;
  static constexpr bool kTriviallyCopyAssignable = kTriviallyCopyable &&
                                                   std::is_trivially_copy_assignable_v<T> &&
                                                   std::is_trivially_copy_assignable_v<E> &&
                                                   std::is_trivially_destructible_v<T> &&
                                                   std::is_trivially_destructible_v<E>;
  static constexpr bool kTriviallyMoveAssignable = kTriviallyMovable &&
                                                   std::is_trivially_move_assignable_v<T> &&
                                                   std::is_trivially_move_assignable_v<E> &&
                                                   std::is_trivially_destructible_v<T> &&
                                                   std::is_trivially_destructible_v<E>;
  static constexpr bool kTriviallyDestructible =
      std::is_trivially_destructible_v<T> && std::is_trivially_destructible_v<E>;

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;

  constexpr Result()
    requires std::default_initializable<T>
      : value_(), has_value_(true) {}
  template <class U = T>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, std::in_place_t> && !detail::IsResult<std::remove_cvref_t<U>>::value)
  constexpr Result(U&& value) : value_(std::forward<U>(value)), has_value_(true) {}
  template <class G>
    requires std::constructible_from<E, const G&>
  constexpr Result(const Unexpected<G>& error) : error_(error.error()), has_value_(false) {}
  template <class G>
    requires std::constructible_from<E, G&&>
  constexpr Result(Unexpected<G>&& error) : error_(std::move(error).error()), has_value_(false) {}
  template <class... Args>
  constexpr explicit Result(std::in_place_t, Args&&... args)
      : value_(std::forward<Args>(args)...), has_value_(true) {}

  constexpr Result(const Result& other)
    requires kTriviallyCopyable
  = default;
  constexpr Result(const Result& other)
    requires(!kTriviallyCopyable && std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (has_value_) {
      std::construct_at(std::addressof(value_), other.value_);
    } else {
      std::construct_at(std::addressof(error_), other.error_);
    }
  }
  constexpr Result(Result&& other)
    requires kTriviallyMovable
  = default;
  constexpr Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                            std::is_nothrow_move_constructible_v<E>)
    requires(!kTriviallyMovable && std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
      : has_value_(other.has_value_) {
    if (has_value_) {
      std::construct_at(std::addressof(value_), std::move(other.value_));
    } else {
      std::construct_at(std::addressof(error_), std::move(other.error_));
    }
  }
  constexpr Result& operator=(const Result& other)
    requires kTriviallyCopyAssignable
  = default;
  constexpr Result& operator=(const Result& other)
    requires(!kTriviallyCopyAssignable && std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> &&
             std::is_copy_assignable_v<T> && std::is_copy_assignable_v<E>)
  {
    if (has_value_ && other.has_value_) {
      value_ = other.value_;
    } else if (!has_value_ && !other.has_value_) {
      error_ = other.error_;
    } else if (other.has_value_) {
      T copy(other.value_);
      replace_with_value(std::move(copy));
    } else {
      E copy(other.error_);
      replace_with_error(std::move(copy));
    }
    return *this;
  }
  constexpr Result& operator=(Result&& other)
    requires kTriviallyMoveAssignable
  = default;
  constexpr Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                                       std::is_nothrow_move_constructible_v<E> &&
                                                       std::is_nothrow_move_assignable_v<T> &&
                                                       std::is_nothrow_move_assignable_v<E>)
    requires(!kTriviallyMoveAssignable && std::is_move_constructible_v<T> && std::is_move_constructible_v<E> &&
             std::is_move_assignable_v<T> && std::is_move_assignable_v<E>)
  {
    if (has_value_ && other.has_value_) {
      value_ = std::move(other.value_);
    } else if (!has_value_ && !other.has_value_) {
      error_ = std::move(other.error_);
    } else if (other.has_value_) {
      replace_with_value(std::move(other.value_));
    } else {
      replace_with_error(std::move(other.error_));
    }
    return *this;
  }
  constexpr ~Result()
    requires kTriviallyDestructible
  = default;
  constexpr ~Result() {
    if (has_value_) {
      std::destroy_at(std::addressof(value_));
    } else {
      std::destroy_at(std::addressof(error_));
    }
  }

  constexpr bool has_value() const noexcept { return has_value_; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T& value() const& {
    check_value();
    return value_;
  }
  constexpr T& value() & {
    check_value();
    return value_;
  }
  constexpr T&& value() && {
    check_value();
    return std::move(value_);
  }
  constexpr const T& operator*() const& noexcept { return value_; }
  constexpr T& operator*() & noexcept { return value_; }
  constexpr T&& operator*() && noexcept { return std::move(value_); }
  constexpr const T* operator->() const noexcept { return std::addressof(value_); }
  constexpr T* operator->() noexcept { return std::addressof(value_); }

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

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

  // Equal when both hold values that are equal or both hold errors that are equal. Neither
  // constexpr nor constrained, like the comparison of a std::variant: its body is compiled
  // only where results are compared, so an error enumeration whose variants have no equality
  // stays usable in every other place (a constraint or a constexpr body is checked wherever a
  // comparison is merely considered, as in optional's mixed comparisons).
  friend bool operator==(const Result& a, const Result& b) {
    if (a.has_value_ != b.has_value_) return false;
    return a.has_value_ ? bool(a.value_ == b.value_) : bool(a.error_ == b.error_);
  }

 private:
  constexpr void check_value() const {
    if (!has_value()) panic_unwrap_err_of(error());
  }
  // Switches to the other alternative, moved in (the copy assignment copies before it switches,
  // so that a throwing copy leaves the result as it was).
  constexpr void replace_with_value(T&& value) {
    std::destroy_at(std::addressof(error_));
    std::construct_at(std::addressof(value_), std::move(value));
    has_value_ = true;
  }
  constexpr void replace_with_error(E&& error) {
    std::destroy_at(std::addressof(value_));
    std::construct_at(std::addressof(error_), std::move(error));
    has_value_ = false;
  }

  union {
    T value_;
    E error_;
  };
  bool has_value_;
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
#define VL_TRY(...) VL_DETAIL_TRY(return, __VA_ARGS__)

// VL_TRY for coroutines: on error co_returns that error (converted to the coroutine's error
// type), otherwise yields the value. The expression must not await: name the awaited result
// first (see "Note: awaited temporaries" in base/async/task.h).
#define VL_CO_TRY(...) VL_DETAIL_TRY(co_return, __VA_ARGS__)

#define VL_DETAIL_TRY(RETURN, ...)                                  \
  ({                                                                \
    auto&& vl_try_result_ = (__VA_ARGS__);                          \
    if (!vl_try_result_.has_value()) [[unlikely]]                   \
      RETURN ::base::Unexpected(std::move(vl_try_result_).error()); \
    *std::move(vl_try_result_);                                     \
  })
