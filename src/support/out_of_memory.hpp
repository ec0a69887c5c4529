// An allocation that failed. It travels as the std::bad_alloc it was thrown
// as: the places that turn other exceptions into an operation's error let it
// pass, so it reaches the boundary of the call (a one-shot call's entry, a
// task of serve), which reports it as kOutOfMemory. It is a fault of this
// host and never the state of an asset: nothing reads it as a failed
// evaluation or sync.
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include <boost/asio/multiple_exceptions.hpp>

namespace vesk {

// The text an allocation that failed is reported with (short enough that a
// std::string of it needs no allocation of its own).
inline constexpr std::string_view kOutOfMemory = "out of memory";

// True when `error` is an allocation that failed, also as the first of the
// failures of operations awaited side by side.
inline bool is_out_of_memory(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const boost::asio::multiple_exceptions& e) {
    return is_out_of_memory(e.first_exception());
  } catch (...) {
    return false;
  }
}

// Rethrows the exception being handled when it is an allocation that failed;
// for the places that turn any other exception into an error value.
inline void pass_out_of_memory() {
  if (is_out_of_memory(std::current_exception())) throw;
}

}  // namespace vesk
