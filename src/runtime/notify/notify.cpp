/*
 * Turns notification events and errors into the text that is posted or logged: each kind fills a
 * fixed template with the asset name and the event's text, or with the error's detail.
 */
#include "runtime/notify/notify.hpp"

#include <fmt/format.h>

namespace vesk::runtime::notify {

std::string NotifyEvent::display() const {
  switch (kind) {
    case Kind::EvaluationFailed:
      return fmt::format("[vesk] Asset `{}` evaluation failed: {}", asset, text);
    case Kind::Suspended:
      return fmt::format("[vesk] Asset `{}` suspended: {}", asset, text);
    case Kind::LockSkipped:
      return fmt::format("[vesk] Asset `{}` sync skipped: lock for ref `{}` unavailable after retries", asset, text);
  }
  // Reached only when kind holds a value outside its enumerators, such as one cast from an
  // integer; the bare text is returned then.
  return text;
}

std::string NotifyError::display() const {
  switch (kind) {
    case Kind::Http:
      return fmt::format("http error: {}", detail);
    case Kind::MissingToken:
      return "SLACK_BOT_TOKEN environment variable not set";
    case Kind::SlackApi:
      return fmt::format("slack api error: {}", detail);
    case Kind::Dropped:
      return "notification dropped";
  }
  return detail;
}

}  // namespace vesk::runtime::notify
