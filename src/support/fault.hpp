// An internal fault: a broken invariant, or a failure the caller cannot act on
// (the shared runtime could not be created). It reaches Python as its own
// exception class, outside the ordinary `Exception` hierarchy.
#pragma once

#include <string>

namespace vesk {

struct InternalFault {
  std::string message;
  const std::string& display() const { return message; }
};

}  // namespace vesk
