/*
 * Renders an InspectError as its kind's fixed prefix followed by the detail text.
 */
#include "runtime/inspect/error.hpp"

namespace vesk::runtime::inspect {

std::string InspectError::display() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Json: return "JSON serialization error: " + detail;
    case Kind::InvalidAssetName: return "invalid asset name for path: " + detail;
    case Kind::Connection: return "connection error: " + detail;
    case Kind::InvalidTimestamp: return "invalid timestamp: " + detail;
  }
  // A kind value outside the enumerators falls through to the bare detail.
  return detail;
}

}  // namespace vesk::runtime::inspect
