// Errors as values: every fallible step returns a Result<T, E>, and one
// macro per shape keeps each step to a single line at the call site.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk {

template <class T, class E>
class Result;

namespace detail {
template <class U>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<Result<T, E>> = true;
}  // namespace detail

// The result of every fallible step: a std::expected that may not be dropped
// unread. clang ignores [[nodiscard]] on an alias template, so each component's
// alias names this class instead of std::expected itself.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;

  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(other)) {}

  // The comparisons are the base's. They are restated here because the base's,
  // reached through a derived-to-base conversion, would tie with their own
  // reversed forms (which convert the other side into an expected).
  template <class T2, class E2>
  friend constexpr bool operator==(const Result& x, const Result<T2, E2>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<T2, E2>&>(y);
  }
  template <class U>
    requires(!detail::is_result<U>)
  friend constexpr bool operator==(const Result& x, const U& other) {
    return static_cast<const Base&>(x) == other;
  }
};

// A plain text error, for components whose failures are just a message.
struct TextError {
  std::string text;
  const std::string& display() const { return text; }
};

template <class T>
using TextResult = Result<T, TextError>;

namespace detail {

struct Identity {
  template <class E>
  E&& operator()(E&& e) const {
    return std::forward<E>(e);
  }
};

template <class E, class Conv = Identity>
auto convert_error(E&& e, Conv&& conv = Conv{}) {
  return std::unexpected(std::forward<Conv>(conv)(std::forward<E>(e)));
}

}  // namespace detail
}  // namespace vesk

#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)

// VESK_TRY(decl, expr[, conv]): evaluate `expr` (a Result or std::expected); on error return
// the error, passed through `conv` when given; otherwise bind the value to `decl`.
#define VESK_TRY_IMPL(tmp, decl, expr, ...)                                        \
  auto tmp = (expr);                                                               \
  if (!tmp.has_value())                                                            \
    return ::vesk::detail::convert_error(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  decl = std::move(tmp).value()
#define VESK_TRY(decl, expr, ...) \
  VESK_TRY_IMPL(VESK_CONCAT(vesk_try_, __COUNTER__), decl, expr __VA_OPT__(, ) __VA_ARGS__)

// VESK_CHECK(expr[, conv]): the same for a step whose value is not needed.
#define VESK_CHECK_IMPL(tmp, expr, ...)                                            \
  do {                                                                             \
    auto tmp = (expr);                                                             \
    if (!tmp.has_value())                                                          \
      return ::vesk::detail::convert_error(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
#define VESK_CHECK(expr, ...) \
  VESK_CHECK_IMPL(VESK_CONCAT(vesk_check_, __COUNTER__), expr __VA_OPT__(, ) __VA_ARGS__)

// Coroutine forms: the same with co_return.
#define VESK_CO_TRY_IMPL(tmp, decl, expr, ...)                                     \
  auto tmp = (expr);                                                               \
  if (!tmp.has_value())                                                            \
    co_return ::vesk::detail::convert_error(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  decl = std::move(tmp).value()
#define VESK_CO_TRY(decl, expr, ...) \
  VESK_CO_TRY_IMPL(VESK_CONCAT(vesk_cotry_, __COUNTER__), decl, expr __VA_OPT__(, ) __VA_ARGS__)

#define VESK_CO_CHECK_IMPL(tmp, expr, ...)                                         \
  do {                                                                             \
    auto tmp = (expr);                                                             \
    if (!tmp.has_value())                                                          \
      co_return ::vesk::detail::convert_error(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
#define VESK_CO_CHECK(expr, ...) \
  VESK_CO_CHECK_IMPL(VESK_CONCAT(vesk_cocheck_, __COUNTER__), expr __VA_OPT__(, ) __VA_ARGS__)
