/*
 * Exercises Result, which these tests use like a std::expected with its own propagation macros.
 * Plain functions and coroutines chain parse into doubled, checked and their co_ forms. The TRY
 * forms bind the value or return the error, mapped through a converter such as OuterError::from
 * when one is given. run drives each coroutine to completion on its own io_context so its result
 * can be checked synchronously. Further tests and static_asserts pin down conversion to and from
 * std::expected, mixed comparisons and which constructions compile.
 */
#include "support/result.hpp"

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace asio = boost::asio;

struct InnerError {
  int code;
};
struct OuterError {
  std::string text;
  // Maps an inner failure to text, so code 3 becomes "inner 3", which the tests match exactly.
  static OuterError from(InnerError e) { return {"inner " + std::to_string(e.code)}; }
};

// Yields 7 or error code 3; the functions below build on it, so a good call doubles to 14.
Result<int, InnerError> parse(bool good) {
  if (good) return 7;
  return std::unexpected(InnerError{3});
}

// A plain std::expected still converts into a Result.
std::expected<std::string, InnerError> plain(bool good) {
  if (good) return std::string("text");
  return std::unexpected(InnerError{4});
}
// Returns the std::expected as is, relying on the implicit conversion that a static_assert below
// also checks.
Result<std::string, InnerError> via_plain(bool good) { return plain(good); }

Result<int, OuterError> doubled(bool good) {
  // On failure InnerError{3} goes through OuterError::from and is returned at once; on success
  // value is 7 and 14 is returned.
  VESK_TRY(int value, parse(good), OuterError::from);
  return value * 2;
}

Result<void, InnerError> checked(bool good) {
  // Both functions share InnerError, so a failure passes back unchanged; a success value is
  // dropped and execution continues.
  VESK_CHECK(parse(good));
  return {};
}

Result<std::unique_ptr<int>, InnerError> owned(bool good) {
  if (!good) return std::unexpected(InnerError{5});
  return std::make_unique<int>(11);
}

Result<int, InnerError> move_only_step(bool good) {
  // With no converter the InnerError leaves untouched, code 5 for a bad call; the unique_ptr is
  // moved into p because this Result cannot be copied.
  VESK_TRY(auto p, owned(good));
  return *p;
}

asio::awaitable<Result<int, OuterError>> co_doubled(bool good) {
  VESK_CO_TRY(int value, parse(good), OuterError::from);
  co_return value * 2;
}

asio::awaitable<Result<void, InnerError>> co_checked(bool good) {
  VESK_CO_CHECK(parse(good));
  co_return Result<void, InnerError>{};
}

template <class T>
T run(asio::awaitable<T> work) {
  // A fresh io_context per call keeps each coroutine apart, and once run returns the spawned work
  // has finished, so the future is ready for get.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return done.get();
}

// Helpers written against std::expected deduce T and E through the base class.
template <class T, class E>
std::pair<bool, E> taken(std::expected<T, E>&& r) {
  // The error is moved out only when one is held; a success pairs true with a default-constructed
  // E.
  return {r.has_value(), r.has_value() ? E{} : std::move(r).error()};
}

TEST(Result, TryBindsTheValueOrConvertsTheError) {
  EXPECT_EQ(doubled(true).value(), 14);
  auto failed = doubled(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "inner 3");

  EXPECT_TRUE(checked(true).has_value());
  ASSERT_FALSE(checked(false).has_value());
  EXPECT_EQ(checked(false).error().code, 3);

  EXPECT_EQ(move_only_step(true).value(), 11);
  EXPECT_EQ(move_only_step(false).error().code, 5);
}

TEST(Result, CoroutineFormsPropagateTheSameWay) {
  EXPECT_EQ(run(co_doubled(true)).value(), 14);
  EXPECT_EQ(run(co_doubled(false)).error().text, "inner 3");
  EXPECT_TRUE(run(co_checked(true)).has_value());
  EXPECT_EQ(run(co_checked(false)).error().code, 3);
}

TEST(Result, PlainExpectedConvertsBothWays) {
  EXPECT_EQ(via_plain(true).value(), "text");
  EXPECT_EQ(via_plain(false).error().code, 4);
  std::expected<int, InnerError> back = parse(true);
  EXPECT_EQ(back.value(), 7);
  Result<int, InnerError> assigned = parse(true);
  // Assigning an unexpected and then a plain value switches the held alternative each way.
  assigned = std::unexpected(InnerError{9});
  EXPECT_EQ(assigned.error().code, 9);
  assigned = 1;
  EXPECT_EQ(assigned.value(), 1);
}

TEST(Result, DeducesThroughTheBaseClass) {
  auto [ok, error] = taken(parse(false));
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.code, 3);
  EXPECT_TRUE(taken(parse(true)).first);
}

// A value compares equal to a bare value or to another expected whose value type converts, such as
// long; an error compares only against unexpected or another error.
TEST(Result, ComparesLikeExpected) {
  using R = Result<int, int>;
  const R seven = 7;
  const R failed = std::unexpected(7);
  EXPECT_TRUE(seven == 7);
  EXPECT_TRUE(7 == seven);
  EXPECT_FALSE(seven != 7);
  EXPECT_FALSE(failed == 7);
  EXPECT_TRUE(failed == std::unexpected(7));
  EXPECT_FALSE(seven == std::unexpected(7));
  EXPECT_TRUE(seven == R(7));
  EXPECT_FALSE(seven == failed);
  EXPECT_TRUE(failed == R(std::unexpected(7)));
  EXPECT_TRUE(seven == (std::expected<long, int>(7)));
  EXPECT_TRUE(seven == (Result<long, long>(7L)));
  EXPECT_EQ(seven, 7);
}

static_assert(std::is_default_constructible_v<Result<int, InnerError>>);
static_assert(std::is_default_constructible_v<Result<void, InnerError>>);
struct NoDefault {
  explicit NoDefault(int) {}
};
// Default construction is allowed only when the value type allows it, and NoDefault has only an
// explicit int constructor.
static_assert(!std::is_default_constructible_v<Result<NoDefault, int>>);
static_assert(std::is_convertible_v<std::expected<int, InnerError>, Result<int, InnerError>>);
static_assert(std::is_convertible_v<Result<int, InnerError>, std::expected<int, InnerError>>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, InnerError>>);

}  // namespace
}  // namespace vesk
